// Switching arms on and off, stopping, zeroing, clearing errors and reading
// what controller is on the other end.
#include <utility>

#include "codec/reply.h"
#include "codec/request.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "transport/command_channel.h"

namespace {

using zelto::codec::ServiceName;
using zelto::ops::kDefaultTimeoutMs;
using zelto::ops::kReplyCapacity;

// The enable and emergency-stop operations send the directly formatted
// name-and-flag text, not the builders' tree (they differ by one space).
bool send_flag_command(zelto_handle_t* handle, zelto_arm_t arm, const char* base, bool flag,
                       CallKind kind = CallKind::kOrdinary) {
    const ServiceName name = zelto::codec::service_name(arm, base);
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_and_flag_request(request, name.text, flag);
    char reply[kReplyCapacity];
    if (!send_command(handle, request, reply, sizeof reply, name.text, kDefaultTimeoutMs, kind)) return false;
    return zelto::ops::read_recorded(handle, reply).success;
}

char* build_flag_request(zelto_arm_t arm, const char* base, bool flag) {
    zelto::codec::Tree tree = zelto::codec::new_request(zelto::codec::service_name(arm, base).text);
    if (tree == nullptr || cJSON_AddBoolToObject(tree.get(), "data", flag) == nullptr) return nullptr;
    return zelto::codec::finish_request(std::move(tree)).release();
}

}  // namespace

extern "C" {

ZELTO_API bool zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable) {
    return send_flag_command(handle, arm, "enable_arm", enable);
}

ZELTO_API bool zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop) {
    return send_flag_command(handle, arm, "emergency_stop", stop, stop ? CallKind::kEngagesStop : CallKind::kOrdinary);
}

// Any reply carrying the service name counts: its content is not examined.
ZELTO_API bool zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm) {
    const ServiceName name = zelto::codec::service_name(arm, "set_zero");
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_only_request(request, name.text);
    char reply[kReplyCapacity];
    return send_tcp_command(handle, request, reply, sizeof reply, name.text, kDefaultTimeoutMs);
}

ZELTO_API bool zelto_clear_errors(zelto_handle_t* handle) {
    char reply[kReplyCapacity];
    return send_tcp_command(handle, zelto::codec::kClearErrorsRequest, reply, sizeof reply, "clear_errors",
                            kDefaultTimeoutMs);
}

ZELTO_API bool zelto_get_controller_info(zelto_handle_t* handle, char** robot_model, char** software_version) {
    if (robot_model == nullptr || software_version == nullptr) return zelto::ops::refuse_null_argument(handle);
    char reply[kReplyCapacity];
    if (!zelto::ops::exchange(handle, zelto::codec::OwnedText(zelto_create_get_controller_info_request()),
                              "get_controller_info", reply, sizeof reply, kDefaultTimeoutMs)) {
        return false;
    }
    const zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    if (!read.success) return false;
    *robot_model = zelto::codec::copy_string_member(read.tree.get(), "robot_model");
    *software_version = zelto::codec::copy_string_member(read.tree.get(), "controller_software_version");
    return true;
}

ZELTO_API char* zelto_create_enable_arm_request(zelto_arm_t arm, bool enable) {
    return build_flag_request(arm, "enable_arm", enable);
}

ZELTO_API char* zelto_create_emergency_stop_request(zelto_arm_t arm, bool stop) {
    return build_flag_request(arm, "emergency_stop", stop);
}

ZELTO_API char* zelto_create_get_controller_info_request(void) {
    return zelto::codec::finish_request(zelto::codec::new_request("get_controller_info")).release();
}

ZELTO_API bool zelto_parse_controller_info_response(const char* reply, bool* success, char** robot_model,
                                                    char** software_version, char** error) {
    if (reply == nullptr || success == nullptr || robot_model == nullptr || software_version == nullptr ||
        error == nullptr) {
        return false;
    }
    const zelto::codec::Reply read = zelto::codec::read_reply(reply);
    if (read.tree == nullptr) return false;
    *success = read.success;
    const cJSON* tree = read.tree.get();
    *robot_model = read.success ? zelto::codec::copy_string_member(tree, "robot_model") : nullptr;
    *software_version = read.success ? zelto::codec::copy_string_member(tree, "controller_software_version") : nullptr;
    *error = read.success ? nullptr : zelto::codec::copy_string_member(tree, "error");
    return true;
}

}  // extern "C"
