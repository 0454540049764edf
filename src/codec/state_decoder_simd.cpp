#include "codec/state_decoder_simd.h"

#include <simdjson.h>

#include <cstring>

#include "codec/state_fields.h"

namespace zelto::codec {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

static_assert(kStateTextPadding >= simdjson::SIMDJSON_PADDING, "receive buffers need the parser's padding");

// Longer texts go to cJSON rather than growing the per-thread parser.
constexpr size_t kMaxFastText = 64 * 1024;
constexpr size_t kInitialCapacity = 8192;
// A state message nests four levels deep.  cJSON refuses nesting beyond
// 1000; refusing far earlier here keeps every accepted text within it.
constexpr size_t kMaxFastDepth = 32;

// One parser per thread: the state thread and any application thread may
// decode at the same time, and a parser reuses its buffers between texts.
simdjson::dom::parser* thread_parser() {
    struct Slot {
        simdjson::dom::parser parser{kMaxFastText};
        bool ready = false;
    };
    thread_local Slot slot;
    if (!slot.ready) slot.ready = slot.parser.allocate(kInitialCapacity, kMaxFastDepth) == simdjson::SUCCESS;
    return slot.ready ? &slot.parser : nullptr;
}

// The DOM parser reads an integer -0 as the integer 0, where cJSON keeps the
// sign of the double -0.  (-0.0 and -0e0 are doubles to both; a digit after
// "-0" is an exponent such as e-05, or no JSON at all.)
bool has_integer_negative_zero(const char* text, size_t length) {
    const char* end = text + length;
    for (const char* at = text; at < end;) {
        const char* minus = static_cast<const char*>(std::memchr(at, '-', static_cast<size_t>(end - at)));
        if (minus == nullptr) return false;
        // text[length] is the terminating zero, so minus[2] is readable.
        if (minus + 1 < end && minus[1] == '0') {
            const char next = minus[2];
            if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
        }
        at = minus + 1;
    }
    return false;
}

// Finds the first member of each wanted key, as cJSON's case-sensitive
// lookup does: keys compare as zero-terminated texts (a key with an escaped
// zero byte matches on what comes before it), and a later duplicate never
// replaces an earlier one, whatever its type.
template <size_t N>
struct Members {
    element value[N];
    bool present[N] = {};

    Members(const object& from, const char* const (&keys)[N]) {
        for (auto it = from.begin(); it != from.end(); ++it) {
            const char* key = it.key_c_str();
            for (size_t i = 0; i < N; ++i) {
                if (!present[i] && std::strcmp(key, keys[i]) == 0) {
                    value[i] = it.value();
                    present[i] = true;
                    break;
                }
            }
        }
    }
    bool number(size_t i, double* out) const {
        return present[i] && value[i].get_double().get(*out) == simdjson::SUCCESS;
    }
    bool object_at(size_t i, object* out) const {
        return present[i] && value[i].get_object().get(*out) == simdjson::SUCCESS;
    }
    bool array_at(size_t i, array* out) const {
        return present[i] && value[i].get_array().get(*out) == simdjson::SUCCESS;
    }
    const char* text(size_t i) const {
        const char* out = nullptr;
        if (!present[i] || value[i].get_c_str().get(out) != simdjson::SUCCESS) return nullptr;
        return out;
    }
};

constexpr const char* kXyz[] = {"x", "y", "z"};
constexpr const char* kXyzw[] = {"x", "y", "z", "w"};

// Reads the first `count` numeric members of an x/y/z(/w) object into `out`.
template <size_t N>
void read_axes(const Members<5>& arm, size_t index, const char* const (&keys)[N], double* const (&out)[N]) {
    object from;
    if (!arm.object_at(index, &from)) return;
    const Members<N> axes(from, keys);
    for (size_t i = 0; i < N; ++i) axes.number(i, out[i]);
}

void read_numbers(const Members<5>& joints, size_t index, double* out) {
    array from;
    if (!joints.array_at(index, &from)) return;
    int i = 0;
    for (element item : from) {
        if (i == ZELTO_JOINTS_PER_ARM) break;
        double value;
        if (item.get_double().get(value) == simdjson::SUCCESS) out[i] = value;
        ++i;
    }
}

void read_names(const Members<5>& joints, size_t index, char (*names)[ZELTO_JOINT_NAME_CAPACITY]) {
    array from;
    if (!joints.array_at(index, &from)) return;
    int i = 0;
    for (element item : from) {
        if (i == ZELTO_JOINTS_PER_ARM) break;
        const char* text = nullptr;
        if (item.get_c_str().get(text) == simdjson::SUCCESS) copy_text_field(names[i], ZELTO_JOINT_NAME_CAPACITY, text);
        ++i;
    }
}

void read_header(const Members<5>& arm, zelto_header_t* out) {
    object from;
    if (!arm.object_at(0, &from)) return;
    static constexpr const char* kKeys[] = {"sec", "nanosec", "frame_id"};
    const Members<3> header(from, kKeys);
    double value;
    if (header.number(0, &value)) out->sec = sec_field(value);
    if (header.number(1, &value)) out->nanosec = nanosec_field(value);
    if (const char* text = header.text(2)) copy_text_field(out->frame_id, sizeof out->frame_id, text);
}

void read_joints(const Members<5>& arm, zelto_arm_state_t* out) {
    object from;
    if (!arm.object_at(1, &from)) return;
    static constexpr const char* kKeys[] = {"names", "positions", "temperatures", "velocities", "efforts"};
    const Members<5> joints(from, kKeys);
    read_names(joints, 0, out->names);
    read_numbers(joints, 1, out->positions);
    read_numbers(joints, 2, out->temperatures);
    read_numbers(joints, 3, out->velocities);
    read_numbers(joints, 4, out->efforts);
}

void read_arm(const element& item, zelto_arm_state_t* out) {
    object from;
    if (item.get_object().get(from) != simdjson::SUCCESS) return;
    static constexpr const char* kKeys[] = {"header", "joints", "position", "euler", "orientation"};
    const Members<5> arm(from, kKeys);
    read_header(arm, &out->header);
    read_joints(arm, out);
    read_axes(arm, 2, kXyz, {&out->position.x, &out->position.y, &out->position.z});
    read_axes(arm, 3, kXyz, {&out->euler.x, &out->euler.y, &out->euler.z});
    read_axes(arm, 4, kXyzw, {&out->orientation.x, &out->orientation.y, &out->orientation.z, &out->orientation.w});
}

}  // namespace

bool decode_state_fast(const char* text, size_t length, bool padded, zelto_full_state_t* state) {
    if (length > kMaxFastText || has_integer_negative_zero(text, length)) return false;
    simdjson::dom::parser* parser = thread_parser();
    if (parser == nullptr) return false;
    element root;
    // Any refusal (syntax, UTF-8, depth, number range, allocation) leaves the
    // decision to cJSON, which accepts more than strict JSON.
    if (parser->parse(text, length, !padded).get(root) != simdjson::SUCCESS) return false;
    object top;
    if (root.get_object().get(top) != simdjson::SUCCESS) return true;  // JSON, but carries no member
    static constexpr const char* kKeys[] = {"timestamp", "left", "right"};
    const Members<3> members(top, kKeys);
    double timestamp;
    if (members.number(0, &timestamp)) state->timestamp = timestamp_field(timestamp);
    if (members.present[1]) read_arm(members.value[1], &state->left);
    if (members.present[2]) read_arm(members.value[2], &state->right);
    return true;
}

}  // namespace zelto::codec
