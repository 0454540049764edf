// Switching arms on and off, stopping, zeroing, clearing errors and reading
// what controller is on the other end.
#include <utility>

#include "codec/reply.h"
#include "codec/request.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "zelto_confirmed.h"

namespace {

using zelto::codec::ServiceName;
using zelto::ops::kReplyCapacity;
namespace services = zelto::codec::services;

// The enable and emergency-stop operations send the directly formatted
// name-and-flag text, not the builders' tree (they differ by one space).
bool send_flag_command(zelto_handle_t* handle, zelto_arm_t arm, const char* base, bool flag, int timeout_ms,
                       CallKind kind = CallKind::kOrdinary) {
    // One name serves both as the request's service and as the key the reply is awaited under, so
    // the two cannot drift apart.
    const ServiceName name = zelto::codec::service_name(arm, base);
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_and_flag_request(request, name.text, flag);
    // A reply alone is not enough here: its "success" must be true, otherwise read_recorded()
    // notes why and the result is false.
    return zelto::ops::exchange_for_success(handle, request, name.text, timeout_ms, kind);
}

// The zeroing and error clearing exchanges; `reply` holds kReplyCapacity bytes.
bool send_zero_request(zelto_handle_t* handle, zelto_arm_t arm, char* reply) {
    // The caller supplies the buffer because the plain operation ignores the reply while the
    // confirmed one goes on to read it.
    const ServiceName name = zelto::codec::service_name(arm, services::kSetZero);
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_only_request(request, name.text);
    return zelto::ops::exchange(handle, request, name.text, reply, kReplyCapacity, ZELTO_ARM_CONTROL_TIMEOUT_MS);
}

// Takes no arm: both the request text and the awaited name are constants, so nothing is formatted
// per call.
bool send_clear_errors_request(zelto_handle_t* handle, char* reply) {
    return zelto::ops::exchange(handle, zelto::codec::kClearErrorsRequest, services::kClearErrors, reply,
                                kReplyCapacity, ZELTO_ARM_CONTROL_TIMEOUT_MS);
}

// Builds the text through a cJSON tree and hands it to the caller, who then owns it; null when a
// step fails.
char* build_flag_request(zelto_arm_t arm, const char* base, bool flag) {
    zelto::codec::Tree tree = zelto::codec::new_request(zelto::codec::service_name(arm, base).text);
    // The tree is tested before it is used, and an early return leaves the partly built tree to
    // its owner, Tree.
    if (tree == nullptr || cJSON_AddBoolToObject(tree.get(), "data", flag) == nullptr) return nullptr;
    return zelto::codec::finish_request(std::move(tree)).release();
}

}  // namespace

extern "C" {

ZELTO_API bool zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable) {
    return send_flag_command(handle, arm, services::kEnableArm, enable, ZELTO_ARM_CONTROL_TIMEOUT_MS);
}

ZELTO_API bool zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop) {
    // Only engaging the stop is marked kEngagesStop; releasing it (stop == false) travels as an
    // ordinary call.
    return send_flag_command(handle, arm, services::kEmergencyStop, stop, ZELTO_EMERGENCY_STOP_TIMEOUT_MS,
                             stop ? CallKind::kEngagesStop : CallKind::kOrdinary);
}

// Any reply carrying the service name counts: its content is not examined.
ZELTO_API bool zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm) {
    // Needed only as somewhere for the exchange to put the reply; it is dropped on return.
    char reply[kReplyCapacity];
    return send_zero_request(handle, arm, reply);
}

ZELTO_API bool zelto_clear_errors(zelto_handle_t* handle) {
    char reply[kReplyCapacity];
    return send_clear_errors_request(handle, reply);
}

ZELTO_API bool zelto_set_zero_confirmed(zelto_handle_t* handle, zelto_arm_t arm) {
    char reply[kReplyCapacity];
    // The && keeps the buffer from being read when the exchange failed. A reply whose "success" is
    // false gives false here, although zelto_set_zero() would return true for it.
    return send_zero_request(handle, arm, reply) && zelto::ops::read_recorded(handle, reply).success;
}

ZELTO_API bool zelto_clear_errors_confirmed(zelto_handle_t* handle) {
    char reply[kReplyCapacity];
    // Same order as the confirmed zeroing: exchange first, then judge the reply, so a refusal by
    // the controller is recorded and returned as false.
    return send_clear_errors_request(handle, reply) && zelto::ops::read_recorded(handle, reply).success;
}

ZELTO_API bool zelto_get_controller_info(zelto_handle_t* handle, char** robot_model, char** software_version) {
    // Checked before anything is sent, so a call that could not deliver its results never reaches
    // the controller.
    if (robot_model == nullptr || software_version == nullptr) return zelto::ops::refuse_null_argument(handle);
    char reply[kReplyCapacity];
    // Wrapping the raw builder result in OwnedText gives it an owner and selects the exchange()
    // overload that refuses a null request.
    if (!zelto::ops::exchange(handle, zelto::codec::OwnedText(zelto_create_get_controller_info_request()),
                              services::kControllerInfo, reply, sizeof reply, ZELTO_ARM_CONTROL_TIMEOUT_MS)) {
        return false;
    }
    const zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    // Both output pointers keep their earlier values on this path and when the exchange fails;
    // they are assigned only after a confirmed success.
    if (!read.success) return false;
    *robot_model = zelto::codec::copy_string_member(read.tree.get(), "robot_model");
    *software_version = zelto::codec::copy_string_member(read.tree.get(), "controller_software_version");
    return true;
}

ZELTO_API char* zelto_create_enable_arm_request(zelto_arm_t arm, bool enable) {
    return build_flag_request(arm, services::kEnableArm, enable);
}

// Both flag builders differ only in the base name; the flag goes into "data" as a JSON boolean.
ZELTO_API char* zelto_create_emergency_stop_request(zelto_arm_t arm, bool stop) {
    return build_flag_request(arm, services::kEmergencyStop, stop);
}

ZELTO_API char* zelto_create_get_controller_info_request(void) {
    return zelto::codec::finish_request(zelto::codec::new_request(services::kControllerInfo)).release();
}

// Works on a reply text alone, without a handle, so no outcome is recorded. The return value says
// whether the reply could be read, and *success says what the controller answered: a readable
// refusal returns true with *success false, both strings null and *error taken from the reply.
ZELTO_API bool zelto_parse_controller_info_response(const char* reply, bool* success, char** robot_model,
                                                    char** software_version, char** error) {
    if (reply == nullptr || success == nullptr || robot_model == nullptr || software_version == nullptr ||
        error == nullptr) {
        return false;
    }
    const zelto::codec::Reply read = zelto::codec::read_reply(reply);
    // No output has been written yet, so an unreadable reply leaves all four as they were.
    if (read.tree == nullptr) return false;
    *success = read.success;
    // Borrowed from `read`, which owns the tree until this function returns.
    const cJSON* tree = read.tree.get();
    *robot_model = read.success ? zelto::codec::copy_string_member(tree, "robot_model") : nullptr;
    *software_version = read.success ? zelto::codec::copy_string_member(tree, "controller_software_version") : nullptr;
    *error = read.success ? nullptr : zelto::codec::copy_string_member(tree, "error");
    return true;
}

}  // extern "C"
