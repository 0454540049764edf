// Forward and inverse kinematics, joint limits and the client-side limit check.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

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
using zelto::codec::read_number_array;
using zelto::codec::service_name;
using zelto::codec::Tree;
namespace services = zelto::codec::services;
using zelto::ops::kReplyCapacity;

// The length of every joint and limit array in this file. Callers pass bare pointers, so their
// arrays must hold at least this many doubles.
constexpr int kJoints = ZELTO_JOINTS_PER_ARM;

// One of the two name-only limit reads.
bool read_limits(zelto_handle_t* handle, zelto_arm_t arm, const char* base, double* upper, double* lower) {
    // Both arrays are required, and the test comes before any traffic. The reply reader
    // zelto_parse_get_joint_limit_response is looser and lets either be null.
    if (upper == nullptr || lower == nullptr) return zelto::ops::refuse_null_argument(handle);
    const auto service = service_name(arm, base);
    // The request carries nothing but the service name, so it is formatted on the stack instead of
    // being built as a cJSON tree.
    char request[zelto::codec::kDirectRequestCapacity];
    zelto::codec::format_name_only_request(request, service.text);
    char reply[kReplyCapacity];
    if (!zelto::ops::exchange(handle, request, service.text, reply, sizeof reply, ZELTO_KINEMATICS_TIMEOUT_MS)) {
        return false;
    }
    // `read` owns the parsed tree and the items looked up below point into it, so it has to stay
    // alive until both arrays are copied.
    const zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    if (!read.success) return false;
    // The results of these reads are not looked at: a successful reply with a short or absent
    // array still returns true and leaves the remaining entries as the caller set them.
    // current_limits depends on this.
    read_number_array(cJSON_GetObjectItemCaseSensitive(read.tree.get(), "upper_limits"), upper, kJoints);
    read_number_array(cJSON_GetObjectItemCaseSensitive(read.tree.get(), "lower_limits"), lower, kJoints);
    return true;
}

// The arm's current limits.  Entries the reply does not carry stay
// unbounded, so they never refuse a joint.
bool current_limits(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    // Filled before the read so that gaps in the reply keep these values. No joint is greater than
    // +infinity and -infinity is greater than none, so both tests in is_joint_in_limit pass for
    // such an entry.
    for (int i = 0; i < kJoints; ++i) {
        upper[i] = std::numeric_limits<double>::infinity();
        lower[i] = -std::numeric_limits<double>::infinity();
    }
    // This is a full exchange with the controller, so each forward or inverse kinematics call that
    // gets this far sends a limit request ahead of its own. The limits are not cached between
    // calls.
    return zelto_get_joint_limit(handle, arm, upper, lower);
}

// The numbers of an object's "x", "y" and "z"; false unless all three are numbers.
bool read_triple(const cJSON* object, double* out) {
    if (!cJSON_IsObject(object)) return false;
    const char* const keys[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, keys[i]);
        // cJSON returns null for an absent member and cJSON_IsNumber(null) is false, so this
        // covers both a missing key and a wrong type. `out` may already be partly written by then,
        // which is why callers pass a local array.
        if (!cJSON_IsNumber(member)) return false;
        out[i] = member->valuedouble;
    }
    return true;
}

// The first seven entries of the reply's "joints"; false unless all seven are numbers.
bool read_solution(const cJSON* reply, double* out) {
    const cJSON* joints = cJSON_GetObjectItemCaseSensitive(reply, "joints");
    // An absent "joints" arrives as null and fails this test too, so joints->child is read only
    // from a real array.
    if (!cJSON_IsArray(joints)) return false;
    int index = 0;
    // Walks the list by its links, since cJSON_GetArrayItem would start from the head for each
    // index. Entries beyond kJoints are not examined, so a longer array is accepted.
    for (const cJSON* entry = joints->child; entry != nullptr && index < kJoints; entry = entry->next, ++index) {
        // A number too large for a double reads as infinity: no joint angle.
        if (!cJSON_IsNumber(entry) || !std::isfinite(entry->valuedouble)) return false;
        out[index] = entry->valuedouble;
    }
    // index counts the accepted entries: an array of five numbers ends the loop at 5 and is
    // refused, and an empty one ends at 0.
    return index == kJoints;
}

}  // namespace

extern "C" {

// The limits themselves are allowed: with an upper limit of 1.5, a joint at 1.5 passes and one at
// 1.6 fails. A NaN limit refuses nothing, for the same reason as a NaN joint.
ZELTO_API bool is_joint_in_limit(const double* joints, const double* upper, const double* lower) {
    // A null array gives the same false as a joint out of range, so a caller who must tell them
    // apart has to test the pointers first.
    if (joints == nullptr || upper == nullptr || lower == nullptr) return false;
    for (int i = 0; i < kJoints; ++i) {
        // Written as two "greater than" tests so that NaN never fails either.
        if (joints[i] > upper[i]) return false;
        if (lower[i] > joints[i]) return false;
    }
    return true;
}

// Only encodes: neither the limits nor finiteness are checked here. The returned text belongs to
// the caller, and null means a null argument or a failed build.
ZELTO_API char* zelto_create_fk_request(zelto_arm_t arm, const double* joints) {
    if (joints == nullptr) return nullptr;
    Tree tree = new_request(service_name(arm, services::kForwardKinematics).text);
    if (tree == nullptr || !add_number_array(tree.get(), "joints", joints, kJoints)) return nullptr;
    return finish_request(std::move(tree)).release();
}

// The reference joints are sent as "joints", the same member name that carries the solution in the
// reply. `euler` is optional; when it is null the request has no "euler" member at all.
ZELTO_API char* zelto_create_ik_request(zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler) {
    if (reference_joints == nullptr || position == nullptr) return nullptr;
    Tree tree = new_request(service_name(arm, services::kInverseKinematics).text);
    // The chain stops at the first step that fails, and any failure discards the whole request, so
    // a target without its position or its given angles is not returned.
    if (tree == nullptr || !add_number_array(tree.get(), "joints", reference_joints, kJoints) ||
        !attach(tree.get(), "position", zelto_position_to_json(position)) ||
        (euler != nullptr && !attach(tree.get(), "euler", zelto_euler_to_json(euler)))) {
        return nullptr;
    }
    return finish_request(std::move(tree)).release();
}

// Uses the same member names, "upper_limits" and "lower_limits", that the limit readers look up.
// The values are not checked for being finite; zelto_set_joint_limit does that before it calls
// here.
ZELTO_API char* zelto_create_set_joint_limit_request(zelto_arm_t arm, const double* upper, const double* lower) {
    if (upper == nullptr || lower == nullptr) return nullptr;
    Tree tree = new_request(service_name(arm, services::kSetJointLimit).text);
    if (tree == nullptr || !add_number_array(tree.get(), "upper_limits", upper, kJoints) ||
        !add_number_array(tree.get(), "lower_limits", lower, kJoints)) {
        return nullptr;
    }
    return finish_request(std::move(tree)).release();
}

// Returns the reply's own verdict, so false has two meanings that `well_formed` separates: it is
// false for an unreadable reply and true for a readable one that reports failure. The pose is
// written only on success, and a successful reply without a pose still returns true.
ZELTO_API bool zelto_parse_fk_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                       bool* well_formed) {
    bool success = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &success);
    if (well_formed != nullptr) *well_formed = tree != nullptr;
    if (tree == nullptr) return false;
    if (success) {
        // The decoders ignore a member that is absent or not an object.
        zelto_json_to_position(cJSON_GetObjectItemCaseSensitive(tree.get(), "position"), position);
        zelto_json_to_euler(cJSON_GetObjectItemCaseSensitive(tree.get(), "euler"), euler);
    }
    return success;
}

// Looser than zelto_inverse_kinematics: it does not insist on a full set of numbers and checks no
// limits, so a true result says only that the reply reported success. `joints` may be null when
// just that verdict is wanted.
ZELTO_API bool zelto_parse_ik_response(const char* reply, double* joints, bool* well_formed) {
    bool success = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &success);
    if (well_formed != nullptr) *well_formed = tree != nullptr;
    if (tree == nullptr) return false;
    if (success && joints != nullptr) {
        read_number_array(cJSON_GetObjectItemCaseSensitive(tree.get(), "joints"), joints, kJoints);
    }
    return success;
}

// The return value differs from the kinematics readers above: true means that the reply was
// readable, even if it reports a failure. The verdict is in `success`, so a caller has to look at
// both before using the limits.
ZELTO_API bool zelto_parse_get_joint_limit_response(const char* reply, bool* success, double* upper, double* lower,
                                                    char** error) {
    (void)error;  // accepted for symmetry with the other readers; never written
    bool value = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &value);
    // Written before the tree is tested, so the caller's flag is set on the unreadable path as
    // well.
    if (success != nullptr) *success = value;
    if (tree == nullptr) return false;
    if (value) {
        const cJSON* upper_json = cJSON_GetObjectItemCaseSensitive(tree.get(), "upper_limits");
        const cJSON* lower_json = cJSON_GetObjectItemCaseSensitive(tree.get(), "lower_limits");
        // Each array is optional on its own, so a caller may ask for just one side.
        if (upper != nullptr) read_number_array(upper_json, upper, kJoints);
        if (lower != nullptr) read_number_array(lower_json, lower, kJoints);
    }
    return true;
}

// Entries that the reply does not carry keep what the caller stored in them. current_limits calls
// this with infinities already in place.
ZELTO_API bool zelto_get_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    return read_limits(handle, arm, services::kGetJointLimit, upper, lower);
}

// Follows the same path as zelto_get_joint_limit, with the same treatment of gaps; only the
// service asked differs.
ZELTO_API bool zelto_get_default_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    return read_limits(handle, arm, services::kGetDefaultJointLimit, upper, lower);
}

ZELTO_API bool zelto_set_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, const double* upper,
                                     const double* lower) {
    if (upper == nullptr || lower == nullptr) return zelto::ops::refuse_null_argument(handle);
    // A null limit could be read as "no limit" by a controller.
    const bool finite = zelto::ops::all_finite(upper, kJoints) && zelto::ops::all_finite(lower, kJoints);
    // cJSON prints NaN and infinity as null, so this must run before the request is built. One
    // non-finite entry among all the limits refuses the whole call.
    if (!zelto::ops::accept_if_finite(handle, finite)) return false;
    // The builder returns a bare pointer; wrapping it at once in OwnedText gives it an owner for
    // the length of the exchange.
    return zelto::ops::exchange_for_success(handle, OwnedText(zelto_create_set_joint_limit_request(arm, upper, lower)),
                                            service_name(arm, services::kSetJointLimit).text,
                                            ZELTO_KINEMATICS_TIMEOUT_MS);
}

ZELTO_API bool zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* joints,
                                        zelto_position_t* position, zelto_euler_t* euler) {
    if (joints == nullptr || position == nullptr || euler == nullptr) return zelto::ops::refuse_null_argument(handle);
    double upper[kJoints];
    double lower[kJoints];
    // If the limits cannot be read the call ends here, without asking for the kinematics
    // unchecked.
    if (!current_limits(handle, arm, upper, lower)) return false;
    // A NaN joint passes: this is a query, and the controller answers it.
    if (!is_joint_in_limit(joints, upper, lower)) {
        // Recorded as a last-error text, unlike the limit refusal in zelto_inverse_kinematics,
        // whose text is one of the reasons without a last-error text.
        set_last_error(handle, ZELTO_FAILURE_OUT_OF_LIMITS, zelto::texts::kOutOfLimit);
        return false;
    }
    char reply[kReplyCapacity];
    if (!zelto::ops::exchange(handle, OwnedText(zelto_create_fk_request(arm, joints)),
                              service_name(arm, services::kForwardKinematics).text, reply, sizeof reply,
                              ZELTO_KINEMATICS_TIMEOUT_MS)) {
        return false;
    }
    const zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    if (!read.success) return false;
    // Success without the whole pose is no answer: the caller's pose stays.
    double xyz[3];
    // Both triples go into locals first. If "position" is complete but "euler" lacks a "z",
    // neither of the caller's structures changes.
    double angles[3];
    if (!read_triple(cJSON_GetObjectItemCaseSensitive(read.tree.get(), "position"), xyz) ||
        !read_triple(cJSON_GetObjectItemCaseSensitive(read.tree.get(), "euler"), angles)) {
        return zelto::ops::refuse_incomplete_reply(handle);
    }
    *position = zelto_position_t{xyz[0], xyz[1], xyz[2]};
    *euler = zelto_euler_t{angles[0], angles[1], angles[2]};
    return true;
}

ZELTO_API bool zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler,
                                        double* result_joints) {
    // `euler` is left out of this test because it is optional.
    if (reference_joints == nullptr || position == nullptr || result_joints == nullptr) {
        return zelto::ops::refuse_null_argument(handle);
    }
    // The null test guards the dereference: is_finite(*euler) runs only when angles were given.
    const bool finite = zelto::ops::all_finite(reference_joints, kJoints) && zelto::ops::is_finite(*position) &&
                        (euler == nullptr || zelto::ops::is_finite(*euler));
    // Stricter than zelto_forward_kinematics, which lets a NaN joint through to the controller:
    // here a non-finite reference joint, position or angle is refused before any exchange.
    if (!zelto::ops::accept_if_finite(handle, finite)) return false;
    double upper[kJoints];
    double lower[kJoints];
    // Read before the solve although used only after it, so a failed limit read ends the call
    // before a solution is requested. The reference joints are not compared with these limits.
    if (!current_limits(handle, arm, upper, lower)) return false;
    char reply[kReplyCapacity];
    if (!zelto::ops::exchange(handle, OwnedText(zelto_create_ik_request(arm, reference_joints, position, euler)),
                              service_name(arm, services::kInverseKinematics).text, reply, sizeof reply,
                              ZELTO_KINEMATICS_TIMEOUT_MS)) {
        return false;
    }
    const zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    if (!read.success) return false;
    // Success without seven numbers is no solution: the caller's joints stay.
    double solution[kJoints];
    if (!read_solution(read.tree.get(), solution)) return zelto::ops::refuse_incomplete_reply(handle);
    // The solution stays in result_joints even when it is refused here.
    std::memcpy(result_joints, solution, sizeof solution);
    // read_solution has already refused anything but finite numbers, so the NaN that
    // is_joint_in_limit would let pass cannot reach it here. A caller must go by the return value
    // and not by whether result_joints changed.
    if (!is_joint_in_limit(result_joints, upper, lower)) {
        return zelto::ops::refuse_locally(handle, ZELTO_FAILURE_OUT_OF_LIMITS, zelto::texts::kSolutionOutOfLimit);
    }
    return true;
}

}  // extern "C"
