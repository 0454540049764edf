// Forward and inverse kinematics, joint limits and the client-side limit check.
#include <limits>

#include "codec/reply.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "transport/command_channel.h"
#include "transport/error_texts.h"

namespace {

using zelto::codec::add_number_array;
using zelto::codec::finish_request;
using zelto::codec::new_request;
using zelto::codec::read_bool_member;
using zelto::codec::read_number_array;
using zelto::codec::service_name;
using zelto::ops::kDefaultTimeoutMs;
using zelto::ops::kReplyCapacity;

constexpr int kJoints = ZELTO_JOINTS_PER_ARM;

// Parses `reply` and reads its "success" boolean; null (and *success false)
// when the text is not JSON or "success" is missing or not a boolean.
cJSON* parse_well_formed(const char* reply, bool* success) {
    *success = false;
    if (reply == nullptr) return nullptr;
    cJSON* tree = cJSON_Parse(reply);
    if (tree == nullptr) return nullptr;
    if (!read_bool_member(tree, "success", success)) {
        cJSON_Delete(tree);
        return nullptr;
    }
    return tree;
}

// One of the two name-only limit reads.
bool read_limits(zelto_handle_t* handle, zelto_arm_t arm, const char* base, double* upper, double* lower) {
    if (upper == nullptr || lower == nullptr) return false;
    const auto service = service_name(arm, base);
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_only_request(request, service.text);
    char reply[kReplyCapacity];
    if (!send_tcp_command(handle, request, reply, sizeof reply, service.text, kDefaultTimeoutMs)) return false;
    bool success = false;
    char* error = nullptr;
    return zelto_parse_get_joint_limit_response(reply, &success, upper, lower, &error) && success;
}

// The arm's current limits.  Entries the reply does not carry stay
// unbounded, so they never refuse a joint.
bool current_limits(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    for (int i = 0; i < kJoints; ++i) {
        upper[i] = std::numeric_limits<double>::infinity();
        lower[i] = -std::numeric_limits<double>::infinity();
    }
    return zelto_get_joint_limit(handle, arm, upper, lower);
}

}  // namespace

extern "C" {

ZELTO_API bool is_joint_in_limit(const double* joints, const double* upper, const double* lower) {
    if (joints == nullptr || upper == nullptr || lower == nullptr) return false;
    for (int i = 0; i < kJoints; ++i) {
        // Written as two "greater than" tests so that NaN never fails either.
        if (joints[i] > upper[i]) return false;
        if (lower[i] > joints[i]) return false;
    }
    return true;
}

ZELTO_API char* zelto_create_fk_request(zelto_arm_t arm, const double* joints) {
    if (joints == nullptr) return nullptr;
    cJSON* tree = new_request(service_name(arm, "fk").text);
    if (tree == nullptr) return nullptr;
    if (!add_number_array(tree, "joints", joints, kJoints)) {
        cJSON_Delete(tree);
        return nullptr;
    }
    return finish_request(tree);
}

ZELTO_API char* zelto_create_ik_request(zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler) {
    if (reference_joints == nullptr || position == nullptr) return nullptr;
    cJSON* tree = new_request(service_name(arm, "ik").text);
    if (tree == nullptr) return nullptr;
    bool built = add_number_array(tree, "joints", reference_joints, kJoints);
    cJSON* position_json = built ? zelto_position_to_json(position) : nullptr;
    built = position_json != nullptr && cJSON_AddItemToObject(tree, "position", position_json);
    if (!built) cJSON_Delete(position_json);
    if (built && euler != nullptr) {
        cJSON* euler_json = zelto_euler_to_json(euler);
        built = euler_json != nullptr && cJSON_AddItemToObject(tree, "euler", euler_json);
        if (!built) cJSON_Delete(euler_json);
    }
    if (!built) {
        cJSON_Delete(tree);
        return nullptr;
    }
    return finish_request(tree);
}

ZELTO_API char* zelto_create_set_joint_limit_request(zelto_arm_t arm, const double* upper, const double* lower) {
    if (upper == nullptr || lower == nullptr) return nullptr;
    cJSON* tree = new_request(service_name(arm, "set_joint_limit").text);
    if (tree == nullptr) return nullptr;
    if (!add_number_array(tree, "upper_limits", upper, kJoints) ||
        !add_number_array(tree, "lower_limits", lower, kJoints)) {
        cJSON_Delete(tree);
        return nullptr;
    }
    return finish_request(tree);
}

ZELTO_API bool zelto_parse_fk_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                       bool* well_formed) {
    bool success = false;
    cJSON* tree = parse_well_formed(reply, &success);
    if (well_formed != nullptr) *well_formed = tree != nullptr;
    if (tree == nullptr) return false;
    if (success) {
        // The decoders ignore a member that is absent or not an object.
        zelto_json_to_position(cJSON_GetObjectItemCaseSensitive(tree, "position"), position);
        zelto_json_to_euler(cJSON_GetObjectItemCaseSensitive(tree, "euler"), euler);
    }
    cJSON_Delete(tree);
    return success;
}

ZELTO_API bool zelto_parse_ik_response(const char* reply, double* joints, bool* well_formed) {
    bool success = false;
    cJSON* tree = parse_well_formed(reply, &success);
    if (well_formed != nullptr) *well_formed = tree != nullptr;
    if (tree == nullptr) return false;
    if (success && joints != nullptr) read_number_array(cJSON_GetObjectItemCaseSensitive(tree, "joints"), joints, kJoints);
    cJSON_Delete(tree);
    return success;
}

ZELTO_API bool zelto_parse_get_joint_limit_response(const char* reply, bool* success, double* upper, double* lower,
                                                    char** error) {
    (void)error;  // accepted for symmetry with the other readers; never written
    bool value = false;
    cJSON* tree = parse_well_formed(reply, &value);
    if (success != nullptr) *success = value;
    if (tree == nullptr) return false;
    if (value) {
        if (upper != nullptr) read_number_array(cJSON_GetObjectItemCaseSensitive(tree, "upper_limits"), upper, kJoints);
        if (lower != nullptr) read_number_array(cJSON_GetObjectItemCaseSensitive(tree, "lower_limits"), lower, kJoints);
    }
    cJSON_Delete(tree);
    return true;
}

ZELTO_API bool zelto_get_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    return read_limits(handle, arm, "get_joint_limit", upper, lower);
}

ZELTO_API bool zelto_get_default_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    return read_limits(handle, arm, "get_default_joint_limit", upper, lower);
}

ZELTO_API bool zelto_set_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, const double* upper,
                                     const double* lower) {
    if (upper == nullptr || lower == nullptr) return false;
    return zelto::ops::exchange_for_success(handle, zelto_create_set_joint_limit_request(arm, upper, lower),
                                            service_name(arm, "set_joint_limit").text, kDefaultTimeoutMs);
}

ZELTO_API bool zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* joints,
                                        zelto_position_t* position, zelto_euler_t* euler) {
    if (joints == nullptr || position == nullptr || euler == nullptr) return false;
    double upper[kJoints];
    double lower[kJoints];
    if (!current_limits(handle, arm, upper, lower)) return false;
    // A NaN joint passes: this is a query, and the controller answers it.
    if (!is_joint_in_limit(joints, upper, lower)) {
        set_last_error(handle, ZELTO_FAILURE_OUT_OF_LIMITS, zelto::texts::kOutOfLimit);
        return false;
    }
    char reply[kReplyCapacity];
    if (!zelto::ops::exchange(handle, zelto_create_fk_request(arm, joints), service_name(arm, "fk").text, reply,
                              sizeof reply, kDefaultTimeoutMs)) {
        return false;
    }
    bool well_formed = false;
    return zelto_parse_fk_response(reply, position, euler, &well_formed) && well_formed;
}

ZELTO_API bool zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler,
                                        double* result_joints) {
    if (reference_joints == nullptr || position == nullptr || result_joints == nullptr) return false;
    double upper[kJoints];
    double lower[kJoints];
    if (!current_limits(handle, arm, upper, lower)) return false;
    char reply[kReplyCapacity];
    if (!zelto::ops::exchange(handle, zelto_create_ik_request(arm, reference_joints, position, euler),
                              service_name(arm, "ik").text, reply, sizeof reply, kDefaultTimeoutMs)) {
        return false;
    }
    bool well_formed = false;
    const bool solved = zelto_parse_ik_response(reply, result_joints, &well_formed) && well_formed;
    // The solution stays in result_joints even when it is refused here.
    return solved && is_joint_in_limit(result_joints, upper, lower);
}

}  // extern "C"
