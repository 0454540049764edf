// Joint, pose and linear moves, and the send-only follow targets.
#include <cmath>
#include <utility>

#include "codec/follow_text.h"
#include "codec/reply.h"
#include "codec/request.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "ops/finite.h"
#include "texts/error_texts.h"

namespace {

using zelto::codec::add_number_array;
using zelto::codec::attach;
using zelto::codec::finish_request;
using zelto::codec::new_request;
using zelto::codec::OwnedText;
using zelto::codec::service_name;
using zelto::codec::Tree;
using zelto::ops::accept_if_finite;
using zelto::ops::all_finite;
using zelto::ops::is_finite;
namespace services = zelto::codec::services;

// Follow texts are printed into the stack; a pose target is at most ~250
// bytes with every number at its longest.
constexpr size_t kFollowTextCapacity = 512;

// The three members that end both joint and pose move requests. It stops at the first one that
// cannot be added and returns false, and the caller then drops the whole tree.
bool add_move_tail(cJSON* tree, double speed, double acce, bool block) {
    return cJSON_AddNumberToObject(tree, "speed", speed) != nullptr &&
           cJSON_AddNumberToObject(tree, "acce", acce) != nullptr &&
           cJSON_AddBoolToObject(tree, "block", block) != nullptr;
}

// The tree of a pose move; the Euler member only when angles are given.
OwnedText pose_move_request(const char* base, zelto_arm_t arm, const zelto_position_t* position,
                            const zelto_euler_t* euler, double speed, double acce, bool block) {
    // Null gives a null text for the public builders. pose_move has already refused a null
    // position before it comes here.
    if (position == nullptr) return nullptr;
    Tree tree = new_request(service_name(arm, base).text);
    if (tree == nullptr) return nullptr;
    // Each step runs only if the one before it succeeded. A null `euler` counts as success and
    // adds nothing, so the request then carries a position alone.
    const bool built = attach(tree.get(), "position", zelto_position_to_json(position)) &&
                       (euler == nullptr || attach(tree.get(), "euler", zelto_euler_to_json(euler))) &&
                       add_move_tail(tree.get(), speed, acce, block);
    return built ? finish_request(std::move(tree)) : nullptr;
}

// Does not test `joints`; the public builder does so first. Only that builder uses this tree:
// zelto_joint_follow prints its text through print_joint_follow, so a change to the members here
// does not reach what is streamed.
Tree joint_follow_tree(zelto_arm_t arm, const double* joints) {
    Tree tree = new_request(service_name(arm, services::kJointFollow).text);
    if (tree == nullptr || !add_number_array(tree.get(), "joints", joints, ZELTO_JOINTS_PER_ARM)) return nullptr;
    return tree;
}

// Both members are required here, unlike in a pose move, where the angles may be left out.
// zelto_pose_follow does not use this tree either.
Tree pose_follow_tree(zelto_arm_t arm, const zelto_position_t& position, const zelto_euler_t& euler) {
    Tree tree = new_request(service_name(arm, services::kPoseFollow).text);
    if (tree == nullptr || !attach(tree.get(), "position", zelto_position_to_json(&position)) ||
        !attach(tree.get(), "euler", zelto_euler_to_json(&euler))) {
        return nullptr;
    }
    return tree;
}

// `block` must be the same value that was put into the request: it chooses how long to wait for
// the reply, and a blocking move gets its own time-out.
bool move(zelto_handle_t* handle, OwnedText request, const char* service, bool block) {
    const int timeout = block ? ZELTO_BLOCKING_MOVE_TIMEOUT_MS : ZELTO_MOVE_TIMEOUT_MS;
    return zelto::ops::exchange_for_success(handle, std::move(request), service, timeout);
}

bool pose_move(const char* base, zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
               const zelto_euler_t* euler, double speed, double acce, bool block) {
    // Must come before the finite test below, which dereferences the position.
    if (position == nullptr) return zelto::ops::refuse_null_argument(handle);
    const bool finite =
        is_finite(*position) && (euler == nullptr || is_finite(*euler)) && std::isfinite(speed) && std::isfinite(acce);
    // Runs before the request is built, because cJSON would print a NaN or infinite value as null
    // and the move would go out without that number.
    if (!accept_if_finite(handle, finite)) return false;
    // The ServiceName here is a temporary; it lives until the whole return expression is done, so
    // its text stays valid throughout the exchange. The request builder forms its own name from
    // the same arm and base.
    return move(handle, pose_move_request(base, arm, position, euler, speed, acce, block), service_name(arm, base).text,
                block);
}

// Streams one target: printed into the stack without a tree, so a call
// allocates nothing, and no reply is awaited.
bool send_follow(zelto_handle_t* handle, const char* text, size_t length, const char* service) {
    // A length of 0 is how the printers report that the text did not fit, so nothing is sent and
    // the call is refused as too long.
    if (length == 0) return zelto::ops::refuse_locally(handle, ZELTO_FAILURE_TOO_LONG, zelto::texts::kRequestTooLong);
    // Only the text is handed on, not its length, so it must be null-terminated. With no reply
    // read, true says nothing about whether the controller accepted the target.
    return zelto::ops::send_only(handle, text, service);
}

}  // namespace

extern "C" {

// Encodes without checking: a NaN speed would appear as null in the text. zelto_move_joint refuses
// such values before it calls here. The returned text belongs to the caller.
ZELTO_API char* zelto_create_movej_request(zelto_arm_t arm, const double* joints, double speed, double acce,
                                           bool block) {
    if (joints == nullptr) return nullptr;
    Tree tree = new_request(service_name(arm, services::kMoveJoint).text);
    // The tree is tested first because the steps after it use its bare pointer. If the joints or
    // the tail cannot be added, no partial move is returned.
    if (tree == nullptr || !add_number_array(tree.get(), "joints", joints, ZELTO_JOINTS_PER_ARM) ||
        !add_move_tail(tree.get(), speed, acce, block)) {
        return nullptr;
    }
    return finish_request(std::move(tree)).release();
}

// `position` is required and gives null when missing, while a null `euler` only leaves that member
// out.
ZELTO_API char* zelto_create_movep_request(zelto_arm_t arm, const zelto_position_t* position,
                                           const zelto_euler_t* euler, double speed, double acce, bool block) {
    return pose_move_request(services::kMovePose, arm, position, euler, speed, acce, block).release();
}

// Takes the same members as zelto_create_movep_request; the service name alone tells the
// controller which kind of move it is.
ZELTO_API char* zelto_create_movel_request(zelto_arm_t arm, const zelto_position_t* position,
                                           const zelto_euler_t* euler, double speed, double acce, bool block) {
    return pose_move_request(services::kMoveLinear, arm, position, euler, speed, acce, block).release();
}

ZELTO_API char* zelto_create_joint_follow_request(zelto_arm_t arm, const double* joints) {
    if (joints == nullptr) return nullptr;
    // joint_follow_tree returns an empty Tree when building fails, and unlike in the move builders
    // it goes straight to finish_request without a test in between.
    return finish_request(joint_follow_tree(arm, joints)).release();
}

ZELTO_API char* zelto_create_pose_follow_request(zelto_arm_t arm, zelto_position_t position, zelto_euler_t euler) {
    return finish_request(pose_follow_tree(arm, position, euler)).release();
}

// Follow calls in this file do not read replies, so this is for callers who receive the reply text
// themselves.
ZELTO_API bool zelto_parse_joint_follow_response(const char* reply, bool* success, char** error) {
    return zelto::codec::parse_success_and_text(reply, "error", success, error);
}

ZELTO_API bool zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const double* joints, double speed,
                                double acce, bool block) {
    if (joints == nullptr) return zelto::ops::refuse_null_argument(handle);
    // One bad number refuses the whole move: a single NaN joint, or an infinite speed with good
    // joints, is enough.
    const bool finite = all_finite(joints, ZELTO_JOINTS_PER_ARM) && std::isfinite(speed) && std::isfinite(acce);
    if (!accept_if_finite(handle, finite)) return false;
    // `block` goes both into the request and to move(), which keeps the time-out in step with what
    // the controller was asked to do.
    return move(handle, OwnedText(zelto_create_movej_request(arm, joints, speed, acce, block)),
                service_name(arm, services::kMoveJoint).text, block);
}

ZELTO_API bool zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                               const zelto_euler_t* euler, double speed, double acce, bool block) {
    return pose_move(services::kMovePose, handle, arm, position, euler, speed, acce, block);
}

ZELTO_API bool zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                                 const zelto_euler_t* euler, double speed, double acce, bool block) {
    return pose_move(services::kMoveLinear, handle, arm, position, euler, speed, acce, block);
}

ZELTO_API bool zelto_joint_follow(zelto_handle_t* handle, zelto_arm_t arm, const double* joints) {
    if (joints == nullptr) return zelto::ops::refuse_null_argument(handle);
    // The streaming path skips the tree but not this check, so a non-finite joint is refused here
    // before anything is printed.
    if (!accept_if_finite(handle, all_finite(joints, ZELTO_JOINTS_PER_ARM))) return false;
    const auto service = service_name(arm, services::kJointFollow);
    // The printer gets the buffer's size and reports an overlong text as length 0, which
    // send_follow turns into a refusal.
    char text[kFollowTextCapacity];
    const size_t length = zelto::codec::print_joint_follow(text, sizeof text, service.text, joints);
    return send_follow(handle, text, length, service.text);
}

// The target comes by value, so there is no null case to refuse, and both position and angles are
// needed.
ZELTO_API bool zelto_pose_follow(zelto_handle_t* handle, zelto_arm_t arm, zelto_position_t position,
                                 zelto_euler_t euler) {
    if (!accept_if_finite(handle, is_finite(position) && is_finite(euler))) return false;
    // Kept in a named local because its text is used twice, once inside the printed target and
    // once for the send.
    const auto service = service_name(arm, services::kPoseFollow);
    char text[kFollowTextCapacity];
    const size_t length = zelto::codec::print_pose_follow(text, sizeof text, service.text, position, euler);
    return send_follow(handle, text, length, service.text);
}

}  // extern "C"
