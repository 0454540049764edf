// Decoding of the controller's state datagrams into the public state records.
//
// Every member is optional: a member that is missing or of another JSON type
// leaves its field exactly as it was, so a caller decoding on top of its
// previous record keeps whatever a datagram leaves out.
//
// Integer targets receive numbers truncated toward zero.  Numbers outside a
// target's range have defined results instead of undefined conversions:
//   - NaN stores 0 in every integer field;
//   - "sec" saturates at INT32_MIN / INT32_MAX;
//   - "nanosec" saturates at INT64_MIN / INT64_MAX before its low 32 bits are
//     kept (so -1 stores 4294967295, and anything >= 2^63 stores 4294967295);
//   - "timestamp" stores 0 for anything below 0 after truncation and
//     UINT64_MAX for 2^64 and above.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "codec/reply.h"
#include "zelto_api.h"

namespace {

constexpr double kTwoTo31 = 2147483648.0;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

int32_t to_int32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo31) return INT32_MAX;
    if (value <= -kTwoTo31 - 1.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t low_bits_of_int64(double value) {
    int64_t wide;
    if (std::isnan(value)) {
        wide = 0;
    } else if (value >= kTwoTo63) {
        wide = INT64_MAX;
    } else if (value < -kTwoTo63) {
        wide = INT64_MIN;
    } else {
        wide = static_cast<int64_t>(value);
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(wide));
}

uint64_t to_uint64(double value) {
    if (!(value > -1.0)) return 0;  // NaN, and everything truncating below zero
    if (value >= kTwoTo64) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

// Copies at most capacity - 1 characters and zero-fills the rest of the
// field, so no bytes of an earlier, longer text linger behind the new one.
void copy_bounded(char* out, size_t capacity, const char* text) {
    size_t length = 0;
    while (length + 1 < capacity && text[length] != '\0') ++length;
    std::memcpy(out, text, length);
    std::memset(out + length, 0, capacity - length);
}

const cJSON* string_item(const cJSON* item) {
    return cJSON_IsString(item) && item->valuestring != nullptr ? item : nullptr;
}

void read_header(const cJSON* header, zelto_header_t* out) {
    if (!cJSON_IsObject(header)) return;
    const cJSON* sec = cJSON_GetObjectItemCaseSensitive(header, "sec");
    if (cJSON_IsNumber(sec)) out->sec = to_int32(sec->valuedouble);
    const cJSON* nanosec = cJSON_GetObjectItemCaseSensitive(header, "nanosec");
    if (cJSON_IsNumber(nanosec)) out->nanosec = low_bits_of_int64(nanosec->valuedouble);
    const cJSON* frame_id = string_item(cJSON_GetObjectItemCaseSensitive(header, "frame_id"));
    if (frame_id != nullptr) copy_bounded(out->frame_id, sizeof out->frame_id, frame_id->valuestring);
}

void read_names(const cJSON* array, char (*names)[ZELTO_JOINT_NAME_CAPACITY]) {
    if (!cJSON_IsArray(array)) return;
    int index = 0;
    for (const cJSON* element = array->child; element != nullptr && index < ZELTO_JOINTS_PER_ARM;
         element = element->next, ++index) {
        if (string_item(element) != nullptr) copy_bounded(names[index], ZELTO_JOINT_NAME_CAPACITY, element->valuestring);
    }
}

void read_joints(const cJSON* joints, zelto_arm_state_t* arm) {
    if (!cJSON_IsObject(joints)) return;
    using zelto::codec::read_number_array;
    read_names(cJSON_GetObjectItemCaseSensitive(joints, "names"), arm->names);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "positions"), arm->positions, ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "temperatures"), arm->temperatures,
                      ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "velocities"), arm->velocities, ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "efforts"), arm->efforts, ZELTO_JOINTS_PER_ARM);
}

}  // namespace

extern "C" ZELTO_API bool zelto_parse_arm_state(const cJSON* item, zelto_arm_state_t* arm) {
    if (arm == nullptr || !cJSON_IsObject(item)) return false;
    read_header(cJSON_GetObjectItemCaseSensitive(item, "header"), &arm->header);
    read_joints(cJSON_GetObjectItemCaseSensitive(item, "joints"), arm);
    // The geometry decoders leave their record alone for a non-object.
    zelto_json_to_position(cJSON_GetObjectItemCaseSensitive(item, "position"), &arm->position);
    zelto_json_to_euler(cJSON_GetObjectItemCaseSensitive(item, "euler"), &arm->euler);
    zelto_json_to_orientation(cJSON_GetObjectItemCaseSensitive(item, "orientation"), &arm->orientation);
    return true;
}

extern "C" ZELTO_API bool zelto_parse_state_json(const char* json, zelto_full_state_t* state) {
    if (json == nullptr || state == nullptr) return false;
    cJSON* tree = cJSON_Parse(json);
    if (tree == nullptr) return false;
    const cJSON* timestamp = cJSON_GetObjectItemCaseSensitive(tree, "timestamp");
    if (cJSON_IsNumber(timestamp)) state->timestamp = to_uint64(timestamp->valuedouble);
    // An arm member that is not an object changes nothing and is no failure.
    zelto_parse_arm_state(cJSON_GetObjectItemCaseSensitive(tree, "left"), &state->left);
    zelto_parse_arm_state(cJSON_GetObjectItemCaseSensitive(tree, "right"), &state->right);
    cJSON_Delete(tree);
    return true;
}
