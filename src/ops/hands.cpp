// Hand commands: the builders and operations of every row of the hand table
// (zelto/hand_commands.h), the hand reply readers and the whole-hand morv call.
#include <cstdint>
#include <utility>

#include "codec/reply.h"
#include "codec/request.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "zelto/hand_commands.h"
#include "zelto_api.h"

namespace {

using zelto::codec::OwnedText;
using zelto::codec::service_name;
using zelto::codec::ServiceName;
using zelto::codec::Tree;

// {"service":..,"cmd":[values]}
OwnedText build_channels(const char* service, const uint8_t* values, int count) {
    // A null array gives a null request. On the set path that request is never sent, because
    // send_hand_request tests the same pointer and refuses the call first.
    if (values == nullptr) return nullptr;
    Tree tree = zelto::codec::new_request(service);
    // The null test has to come first, since add_byte_array is given the bare tree. A failed
    // append gives up the whole request, so no message with a missing "cmd" is returned.
    if (tree == nullptr || !zelto::codec::add_byte_array(tree.get(), "cmd", values, count)) return nullptr;
    return zelto::codec::finish_request(std::move(tree));
}

// {"service":..,"cmd":<command>,"<key>":[values]}
OwnedText build_command_and_values(const char* service, int32_t command, const char* key, const uint8_t* values,
                                   int count) {
    Tree tree = zelto::codec::new_request(service);
    // Here "cmd" is one number and the bytes go under the row's own key, unlike build_channels,
    // where "cmd" is the array itself. cJSON appends members, so the order of these calls is their
    // order in the text.
    if (tree == nullptr || cJSON_AddNumberToObject(tree.get(), "cmd", command) == nullptr ||
        !zelto::codec::add_byte_array(tree.get(), key, values, count)) {
        return nullptr;
    }
    return zelto::codec::finish_request(std::move(tree));
}

// {"service":..,"finger":<finger>,"<key>":[values]}
OwnedText build_morv(const char* service, const zelto_morv_series_cmd_t* command, const char* key, int count) {
    // Tested before command->finger is read; the tree would otherwise be built from a null record.
    if (command == nullptr) return nullptr;
    Tree tree = zelto::codec::new_request(service);
    if (tree == nullptr || cJSON_AddNumberToObject(tree.get(), "finger", command->finger) == nullptr ||
        !zelto::codec::add_byte_array(tree.get(), key, command->cmd, count)) {
        return nullptr;
    }
    return zelto::codec::finish_request(std::move(tree));
}

// Serves the other record types. For zelto_morv_series_cmd_t both overloads match equally well and
// the non-template one wins, so that record is sent with "finger" instead of "cmd". A Record used
// here needs a number `cmd` and a byte array `values`.
template <typename Record>
OwnedText build_morv(const char* service, const Record* command, const char* key, int count) {
    if (command == nullptr) return nullptr;
    return build_command_and_values(service, command->cmd, key, command->values, count);
}

// Sends a request built for `name` from the caller's `argument` (null when
// the caller passed none) and reads the generic reply.
bool send_hand_request(zelto_handle_t* handle, const void* argument, OwnedText request, const ServiceName& name) {
    // The caller's pointer is tested rather than the request, because a null request can also mean
    // that building failed. That second case goes on to exchange_for_success, so the two are not
    // reported as the same mistake.
    if (argument == nullptr) return zelto::ops::refuse_null_argument(handle);
    return zelto::ops::exchange_for_success(handle, std::move(request), name.text, ZELTO_HAND_TIMEOUT_MS);
}

bool set_channels(zelto_handle_t* handle, zelto_arm_t arm, const char* base, const uint8_t* values, int count) {
    const ServiceName name = service_name(arm, base);
    // One ServiceName serves both the request body and the exchange, so the two cannot name
    // different services. `values` is passed twice: once to be encoded, once only for its null
    // test.
    return send_hand_request(handle, values, build_channels(name.text, values, count), name);
}

template <typename Record>
bool set_morv(zelto_handle_t* handle, zelto_arm_t arm, const char* base, const Record* command, const char* key,
              int count) {
    const ServiceName name = service_name(arm, base);
    // The overload of build_morv is picked here from Record, so the series record and the others
    // share this path.
    return send_hand_request(handle, command, build_morv(name.text, command, key, count), name);
}

// Hand replies take their reason from the member named by ZELTO_HAND_REASON_FIELD, while the joint
// follow reader in motion.cpp passes "error" to the same function.
bool parse_hand_reply(const char* reply, bool* success, char** error) {
    return zelto::codec::parse_success_and_text(reply, ZELTO_HAND_REASON_FIELD, success, error);
}

}  // namespace

extern "C" {

// The builders and operations of every row of the hand table.
#define ZELTO_DEFINE_CHANNEL_HAND(model, quantity, service, channels)                                               \
    ZELTO_API char* zelto_create_##model##_set_##quantity##_request(zelto_arm_t arm, const uint8_t* values) {       \
        return build_channels(service_name(arm, service).text, values, channels).release();                         \
    }                                                                                                               \
    ZELTO_API bool zelto_##model##_set_##quantity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values) { \
        return set_channels(handle, arm, service, values, channels);                                                \
    }
// Each row becomes a builder and an operation. The functions take no length, so the caller's array
// must hold at least the row's `channels` bytes. The builder's ServiceName is a temporary that
// lives to the end of the return expression, long enough for its text to be used, and release()
// hands the request to the caller.
ZELTO_CHANNEL_HAND_COMMANDS(ZELTO_DEFINE_CHANNEL_HAND)
#undef ZELTO_DEFINE_CHANNEL_HAND

#define ZELTO_DEFINE_MORV_HAND(command, service, Record, key, count)                                         \
    ZELTO_API char* zelto_create_morv_set_##command##_request(zelto_arm_t arm, const Record* record) {       \
        return build_morv(service_name(arm, service).text, record, key, count).release();                    \
    }                                                                                                        \
    ZELTO_API bool zelto_morv_set_##command(zelto_handle_t* handle, zelto_arm_t arm, const Record* record) { \
        return set_morv(handle, arm, service, record, key, count);                                           \
    }
ZELTO_MORV_HAND_COMMANDS(ZELTO_DEFINE_MORV_HAND)
#undef ZELTO_DEFINE_MORV_HAND

// ---- readers ----------------------------------------------------------------

ZELTO_API bool zelto_parse_pava_response(const char* reply, bool* success, char** error) {
    return parse_hand_reply(reply, success, error);
}

ZELTO_API bool zelto_parse_tesk_response(const char* reply, bool* success, char** error) {
    return parse_hand_reply(reply, success, error);
}

// ---- composite operations ---------------------------------------------------

ZELTO_API bool zelto_morv_set_all_position(zelto_handle_t* handle, zelto_arm_t arm, const int32_t* values16) {
    // The array must hold 16 entries: four for finger 0 and three for each of fingers 1 to 4, 4 +
    // 4 * 3 = 16.
    if (values16 == nullptr) return zelto::ops::refuse_null_argument(handle);
    // One record for the whole call: fingers 1 to 4 replace only the first
    // three values, so they carry finger 0's fourth value and a zero fifth.
    zelto_morv_series_cmd_t command{};
    command.finger = 0;
    // There is no range check: 256 is sent as 0 and -1 as 255.
    for (int i = 0; i < 4; ++i) command.cmd[i] = static_cast<uint8_t>(values16[i]);  // low 8 bits
    // Each finger is its own exchange and the first failure ends the call. If finger 2 fails,
    // fingers 0 and 1 have already been commanded and are not put back.
    if (!zelto_morv_set_series_position(handle, arm, &command)) return false;
    for (uint32_t finger = 1; finger <= 4; ++finger) {
        // Skips finger 0's four values, then three for each finger before this one: finger 1
        // starts at 4, finger 2 at 7, finger 4 at 13 and ends at 15.
        const int32_t* values = values16 + 4 + 3 * (finger - 1);
        command.finger = finger;
        for (int i = 0; i < 3; ++i) command.cmd[i] = static_cast<uint8_t>(values[i]);
        if (!zelto_morv_set_series_position(handle, arm, &command)) return false;
    }
    return true;
}

}  // extern "C"
