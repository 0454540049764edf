// Switching arms on and off, stopping, zeroing, clearing errors and reading
// what controller is on the other end.
#include <cstdlib>

#include "codec/reply.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "transport/command_channel.h"

namespace {

using zelto::codec::ServiceName;

// True exactly when the reply is JSON whose "success" is the boolean true.
bool reply_says_success(const char* reply) {
    cJSON* tree = cJSON_Parse(reply);
    if (tree == nullptr) return false;
    bool success = false;
    const bool found = zelto::codec::read_bool_member(tree, "success", &success);
    cJSON_Delete(tree);
    return found && success;
}

// The enable and emergency-stop operations send the directly formatted
// name-and-flag text, not the builders' tree (they differ by one space).
bool send_flag_command(zelto_handle_t* handle, zelto_arm_t arm, const char* base, bool flag) {
    const ServiceName name = zelto::codec::service_name(arm, base);
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_and_flag_request(request, name.text, flag);
    char reply[zelto::ops::kReplyCapacity];
    if (!send_tcp_command(handle, request, reply, sizeof reply, name.text, zelto::ops::kDefaultTimeoutMs)) {
        return false;
    }
    return reply_says_success(reply);
}

char* build_flag_request(zelto_arm_t arm, const char* base, bool flag) {
    cJSON* tree = zelto::codec::new_request(zelto::codec::service_name(arm, base).text);
    if (tree == nullptr) return nullptr;
    if (cJSON_AddBoolToObject(tree, "data", flag) == nullptr) {
        cJSON_Delete(tree);
        return nullptr;
    }
    return zelto::codec::finish_request(tree);
}

}  // namespace

extern "C" {

ZELTO_API bool zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable) {
    return send_flag_command(handle, arm, "enable_arm", enable);
}

ZELTO_API bool zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop) {
    return send_flag_command(handle, arm, "emergency_stop", stop);
}

// Any reply carrying the service name counts: its content is not examined.
ZELTO_API bool zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm) {
    const ServiceName name = zelto::codec::service_name(arm, "set_zero");
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_only_request(request, name.text);
    char reply[zelto::ops::kReplyCapacity];
    return send_tcp_command(handle, request, reply, sizeof reply, name.text, zelto::ops::kDefaultTimeoutMs);
}

ZELTO_API bool zelto_clear_errors(zelto_handle_t* handle) {
    char reply[zelto::ops::kReplyCapacity];
    return send_tcp_command(handle, zelto::codec::kClearErrorsRequest, reply, sizeof reply, "clear_errors",
                            zelto::ops::kDefaultTimeoutMs);
}

ZELTO_API bool zelto_get_controller_info(zelto_handle_t* handle, char** robot_model, char** software_version) {
    if (robot_model == nullptr || software_version == nullptr) return false;
    char reply[zelto::ops::kReplyCapacity];
    if (!zelto::ops::exchange(handle, zelto_create_get_controller_info_request(), "get_controller_info", reply,
                              sizeof reply, zelto::ops::kDefaultTimeoutMs)) {
        return false;
    }
    bool success = false;
    char* model = nullptr;
    char* version = nullptr;
    char* error = nullptr;
    if (!zelto_parse_controller_info_response(reply, &success, &model, &version, &error)) return false;
    std::free(error);  // a refusal's text is not kept anywhere
    if (!success) {
        std::free(model);
        std::free(version);
        return false;
    }
    *robot_model = model;
    *software_version = version;
    return true;
}

ZELTO_API char* zelto_create_enable_arm_request(zelto_arm_t arm, bool enable) {
    return build_flag_request(arm, "enable_arm", enable);
}

ZELTO_API char* zelto_create_emergency_stop_request(zelto_arm_t arm, bool stop) {
    return build_flag_request(arm, "emergency_stop", stop);
}

ZELTO_API char* zelto_create_get_controller_info_request(void) {
    return zelto::codec::finish_request(zelto::codec::new_request("get_controller_info"));
}

ZELTO_API bool zelto_parse_controller_info_response(const char* reply, bool* success, char** robot_model,
                                                    char** software_version, char** error) {
    if (reply == nullptr || success == nullptr || robot_model == nullptr || software_version == nullptr ||
        error == nullptr) {
        return false;
    }
    cJSON* tree = cJSON_Parse(reply);
    if (tree == nullptr) return false;
    bool flag = false;
    *success = zelto::codec::read_bool_member(tree, "success", &flag) && flag;
    if (*success) {
        *robot_model = zelto::codec::copy_string_member(tree, "robot_model");
        *software_version = zelto::codec::copy_string_member(tree, "controller_software_version");
        *error = nullptr;
    } else {
        *robot_model = nullptr;
        *software_version = nullptr;
        *error = zelto::codec::copy_string_member(tree, "error");
    }
    cJSON_Delete(tree);
    return true;
}

}  // extern "C"
