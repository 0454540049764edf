// Hand commands: pava and tesk channel arrays, morv series and parallel forms.
#include <cstdint>
#include <utility>

#include "codec/reply.h"
#include "codec/request.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "zelto_api.h"

namespace {

using zelto::codec::OwnedText;
using zelto::codec::service_name;
using zelto::codec::ServiceName;
using zelto::codec::Tree;

constexpr int kPavaChannels = 6;
constexpr int kTeskChannels = 10;
constexpr int kMorvMotors = 5;
constexpr int kMorvSeriesSent = 5;  // the sixth series value is never sent
constexpr int kMorvFingerValues = 6;

constexpr const char* kPavaPosition = "set_pava_hand_position";
constexpr const char* kPavaVelocity = "set_pava_hand_velocity";
constexpr const char* kPavaEffort = "set_pava_hand_effort";
constexpr const char* kTeskPosition = "set_tesk_hand_position";
constexpr const char* kTeskVelocity = "set_tesk_hand_velocity";
constexpr const char* kTeskEffort = "set_tesk_hand_effort";
// The series position service carries no "series" in its name.
constexpr const char* kMorvSeriesPosition = "set_morv_hand_position";
constexpr const char* kMorvParallelPosition = "set_morv_hand_parallel_position";
constexpr const char* kMorvSeriesVelocity = "set_morv_hand_series_velocity";
constexpr const char* kMorvParallelVelocity = "set_morv_hand_parallel_velocity";
constexpr const char* kMorvSeriesEffort = "set_morv_hand_series_effort";
constexpr const char* kMorvParallelEffort = "set_morv_hand_parallel_effort";

// {"service":..,"cmd":[values]}
OwnedText build_channels(const char* service, const uint8_t* values, int count) {
    if (values == nullptr) return nullptr;
    Tree tree = zelto::codec::new_request(service);
    if (tree == nullptr || !zelto::codec::add_byte_array(tree.get(), "cmd", values, count)) return nullptr;
    return zelto::codec::finish_request(std::move(tree));
}

// {"service":..,"cmd":<command>,"<key>":[values]}
OwnedText build_command_and_values(const char* service, int32_t command, const char* key, const uint8_t* values,
                                   int count) {
    Tree tree = zelto::codec::new_request(service);
    if (tree == nullptr || cJSON_AddNumberToObject(tree.get(), "cmd", command) == nullptr ||
        !zelto::codec::add_byte_array(tree.get(), key, values, count)) {
        return nullptr;
    }
    return zelto::codec::finish_request(std::move(tree));
}

OwnedText build_series_position(const char* service, const zelto_morv_series_cmd_t* command) {
    if (command == nullptr) return nullptr;
    Tree tree = zelto::codec::new_request(service);
    if (tree == nullptr || cJSON_AddNumberToObject(tree.get(), "finger", command->finger) == nullptr ||
        !zelto::codec::add_byte_array(tree.get(), "cmd", command->cmd, kMorvSeriesSent)) {
        return nullptr;
    }
    return zelto::codec::finish_request(std::move(tree));
}

OwnedText build_parallel(const char* service, const zelto_morv_parallel_cmd_t* command, const char* key) {
    if (command == nullptr) return nullptr;
    return build_command_and_values(service, command->cmd, key, command->values, kMorvMotors);
}

OwnedText build_finger(const char* service, const zelto_morv_finger_cmd_t* command, const char* key) {
    if (command == nullptr) return nullptr;
    return build_command_and_values(service, command->cmd, key, command->values, kMorvFingerValues);
}

// Sends a request built for `name` from the caller's `argument` (null when
// the caller passed none) and reads the generic reply.
bool send_hand_request(zelto_handle_t* handle, const void* argument, OwnedText request, const ServiceName& name) {
    if (argument == nullptr) return zelto::ops::refuse_null_argument(handle);
    return zelto::ops::exchange_for_success(handle, std::move(request), name.text, zelto::ops::kHandTimeoutMs);
}

bool set_channels(zelto_handle_t* handle, zelto_arm_t arm, const char* base, const uint8_t* values, int count) {
    const ServiceName name = service_name(arm, base);
    return send_hand_request(handle, values, build_channels(name.text, values, count), name);
}

bool set_parallel(zelto_handle_t* handle, zelto_arm_t arm, const char* base, const char* key,
                  const zelto_morv_parallel_cmd_t* command) {
    const ServiceName name = service_name(arm, base);
    return send_hand_request(handle, command, build_parallel(name.text, command, key), name);
}

bool set_finger(zelto_handle_t* handle, zelto_arm_t arm, const char* base, const char* key,
                const zelto_morv_finger_cmd_t* command) {
    const ServiceName name = service_name(arm, base);
    return send_hand_request(handle, command, build_finger(name.text, command, key), name);
}

// Hand replies name their failure text "error" rather than "message".
bool parse_hand_reply(const char* reply, bool* success, char** error) {
    return zelto::codec::parse_success_and_text(reply, "error", success, error);
}

}  // namespace

extern "C" {

// ---- builders ---------------------------------------------------------------

ZELTO_API char* zelto_create_pava_set_position_request(zelto_arm_t arm, const uint8_t* values6) {
    return build_channels(service_name(arm, kPavaPosition).text, values6, kPavaChannels).release();
}

ZELTO_API char* zelto_create_pava_set_velocity_request(zelto_arm_t arm, const uint8_t* values6) {
    return build_channels(service_name(arm, kPavaVelocity).text, values6, kPavaChannels).release();
}

ZELTO_API char* zelto_create_pava_set_effort_request(zelto_arm_t arm, const uint8_t* values6) {
    return build_channels(service_name(arm, kPavaEffort).text, values6, kPavaChannels).release();
}

ZELTO_API char* zelto_create_tesk_set_position_request(zelto_arm_t arm, const uint8_t* values10) {
    return build_channels(service_name(arm, kTeskPosition).text, values10, kTeskChannels).release();
}

ZELTO_API char* zelto_create_tesk_set_velocity_request(zelto_arm_t arm, const uint8_t* values10) {
    return build_channels(service_name(arm, kTeskVelocity).text, values10, kTeskChannels).release();
}

ZELTO_API char* zelto_create_tesk_set_effort_request(zelto_arm_t arm, const uint8_t* values10) {
    return build_channels(service_name(arm, kTeskEffort).text, values10, kTeskChannels).release();
}

ZELTO_API char* zelto_create_morv_set_series_position_request(zelto_arm_t arm, const zelto_morv_series_cmd_t* command) {
    return build_series_position(service_name(arm, kMorvSeriesPosition).text, command).release();
}

ZELTO_API char* zelto_create_morv_set_parallel_position_request(zelto_arm_t arm,
                                                                const zelto_morv_parallel_cmd_t* command) {
    return build_parallel(service_name(arm, kMorvParallelPosition).text, command, "motor_position").release();
}

ZELTO_API char* zelto_create_morv_set_parallel_velocity_request(zelto_arm_t arm,
                                                                const zelto_morv_parallel_cmd_t* command) {
    return build_parallel(service_name(arm, kMorvParallelVelocity).text, command, "motor_velocity").release();
}

ZELTO_API char* zelto_create_morv_set_parallel_effort_request(zelto_arm_t arm,
                                                              const zelto_morv_parallel_cmd_t* command) {
    return build_parallel(service_name(arm, kMorvParallelEffort).text, command, "motor_effort").release();
}

ZELTO_API char* zelto_create_morv_set_series_velocity_request(zelto_arm_t arm, const zelto_morv_finger_cmd_t* command) {
    return build_finger(service_name(arm, kMorvSeriesVelocity).text, command, "finger_velocity").release();
}

ZELTO_API char* zelto_create_morv_set_series_effort_request(zelto_arm_t arm, const zelto_morv_finger_cmd_t* command) {
    return build_finger(service_name(arm, kMorvSeriesEffort).text, command, "finger_effort").release();
}

// ---- readers ----------------------------------------------------------------

ZELTO_API bool zelto_parse_pava_response(const char* reply, bool* success, char** error) {
    return parse_hand_reply(reply, success, error);
}

ZELTO_API bool zelto_parse_tesk_response(const char* reply, bool* success, char** error) {
    return parse_hand_reply(reply, success, error);
}

// ---- operations -------------------------------------------------------------

ZELTO_API bool zelto_pava_set_position(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6) {
    return set_channels(handle, arm, kPavaPosition, values6, kPavaChannels);
}

ZELTO_API bool zelto_pava_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6) {
    return set_channels(handle, arm, kPavaVelocity, values6, kPavaChannels);
}

ZELTO_API bool zelto_pava_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values6) {
    return set_channels(handle, arm, kPavaEffort, values6, kPavaChannels);
}

ZELTO_API bool zelto_tesk_set_position(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10) {
    return set_channels(handle, arm, kTeskPosition, values10, kTeskChannels);
}

ZELTO_API bool zelto_tesk_set_velocity(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10) {
    return set_channels(handle, arm, kTeskVelocity, values10, kTeskChannels);
}

ZELTO_API bool zelto_tesk_set_effort(zelto_handle_t* handle, zelto_arm_t arm, const uint8_t* values10) {
    return set_channels(handle, arm, kTeskEffort, values10, kTeskChannels);
}

ZELTO_API bool zelto_morv_set_series_position(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_series_cmd_t* command) {
    const ServiceName name = service_name(arm, kMorvSeriesPosition);
    return send_hand_request(handle, command, build_series_position(name.text, command), name);
}

ZELTO_API bool zelto_morv_set_parallel_position(zelto_handle_t* handle, zelto_arm_t arm,
                                                const zelto_morv_parallel_cmd_t* command) {
    return set_parallel(handle, arm, kMorvParallelPosition, "motor_position", command);
}

ZELTO_API bool zelto_morv_set_parallel_velocity(zelto_handle_t* handle, zelto_arm_t arm,
                                                const zelto_morv_parallel_cmd_t* command) {
    return set_parallel(handle, arm, kMorvParallelVelocity, "motor_velocity", command);
}

ZELTO_API bool zelto_morv_set_parallel_effort(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_parallel_cmd_t* command) {
    return set_parallel(handle, arm, kMorvParallelEffort, "motor_effort", command);
}

ZELTO_API bool zelto_morv_set_series_velocity(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_finger_cmd_t* command) {
    return set_finger(handle, arm, kMorvSeriesVelocity, "finger_velocity", command);
}

ZELTO_API bool zelto_morv_set_series_effort(zelto_handle_t* handle, zelto_arm_t arm,
                                            const zelto_morv_finger_cmd_t* command) {
    return set_finger(handle, arm, kMorvSeriesEffort, "finger_effort", command);
}

ZELTO_API bool zelto_morv_set_all_position(zelto_handle_t* handle, zelto_arm_t arm, const int32_t* values16) {
    if (values16 == nullptr) return zelto::ops::refuse_null_argument(handle);
    // One record for the whole call: fingers 1 to 4 replace only the first
    // three values, so they carry finger 0's fourth value and a zero fifth.
    zelto_morv_series_cmd_t command{};
    command.finger = 0;
    for (int i = 0; i < 4; ++i) command.cmd[i] = static_cast<uint8_t>(values16[i]);  // low 8 bits
    if (!zelto_morv_set_series_position(handle, arm, &command)) return false;
    for (uint32_t finger = 1; finger <= 4; ++finger) {
        const int32_t* values = values16 + 4 + 3 * (finger - 1);
        command.finger = finger;
        for (int i = 0; i < 3; ++i) command.cmd[i] = static_cast<uint8_t>(values[i]);
        if (!zelto_morv_set_series_position(handle, arm, &command)) return false;
    }
    return true;
}

}  // extern "C"
