// Named tool and work frames kept by the controller per arm.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/reply.h"
#include "codec/request.h"
#include "codec/service_name.h"
#include "ops/exchange.h"
#include "ops/finite.h"
#include "zelto_api.h"

namespace {

using zelto::codec::OwnedText;
using zelto::codec::service_name;
using zelto::codec::ServiceName;
using zelto::codec::Tree;
namespace services = zelto::codec::services;

// Stands in for a list entry without a usable name, so that the entry keeps its slot.
constexpr const char* kUnnamedFrame = "unknown";

// {"service":..} plus "name" when a name is given; a null name is left out.
Tree named_tree(const char* service, const char* name) {
    Tree tree = zelto::codec::new_request(service);
    // Adding the name is attempted only when one was given, so a null name is no failure, whereas
    // a name that could not be added is.
    if (tree == nullptr || (name != nullptr && cJSON_AddStringToObject(tree.get(), "name", name) == nullptr)) {
        return nullptr;
    }
    return tree;
}

// Passing a null name gives the service-only request that the "current" and "all" queries send.
OwnedText build_named(const char* service, const char* name) {
    return zelto::codec::finish_request(named_tree(service, name));
}

// {"service":..,"name":..,"position":{x,y,z},"euler":{x,y,z}}
OwnedText build_pose(const char* service, const char* name, const zelto_position_t* position,
                     const zelto_euler_t* euler) {
    // Null here means bad arguments, while the later null returns mean the text could not be
    // built. Callers of the raw builders see the same null for both.
    if (position == nullptr || euler == nullptr) return nullptr;
    Tree tree = named_tree(service, name);
    // The steps run left to right and stop at the first failure, so "position" is attached before
    // "euler" and no request lacking either is finished.
    if (tree == nullptr || !zelto::codec::attach(tree.get(), "position", zelto_position_to_json(position)) ||
        !zelto::codec::attach(tree.get(), "euler", zelto_euler_to_json(euler))) {
        return nullptr;
    }
    // Ownership of the tree moves into finish_request(); `tree` must not be used afterwards.
    return zelto::codec::finish_request(std::move(tree));
}

// Fills whichever part is present: a reply with "euler" but no "position" changes only *euler, and
// the caller's *position stays as it was.
void read_pose(const cJSON* tree, zelto_position_t* position, zelto_euler_t* euler) {
    const cJSON* position_json = cJSON_GetObjectItemCaseSensitive(tree, "position");
    if (position_json != nullptr) zelto_json_to_position(position_json, position);
    const cJSON* euler_json = cJSON_GetObjectItemCaseSensitive(tree, "euler");
    if (euler_json != nullptr) zelto_json_to_euler(euler_json, euler);
}

// Hands the caller an array of separately allocated strings, so each string and the array itself
// need releasing. Both outputs are reset first, so a missing or non-array "frames", or a failed
// allocation, yields a null list with count 0.
void read_frame_names(const cJSON* tree, char*** list, int* count) {
    *list = nullptr;
    *count = 0;
    const cJSON* frames = cJSON_GetObjectItemCaseSensitive(tree, "frames");
    if (!cJSON_IsArray(frames)) return;
    // The element count, not the number of valid names, sets the size. For
    // [{"name":"a"},5,{"name":7}] the result is "a", "unknown", "unknown" with a count of 3.
    const int size = cJSON_GetArraySize(frames);
    // At least one slot, so that an empty list is an array like any other.
    char** names = static_cast<char**>(std::calloc(size > 0 ? size : 1, sizeof(char*)));
    // The outputs still hold null and 0 here, so the caller sees no half-made list.
    if (names == nullptr) return;
    int index = 0;
    // Walking the linked children directly avoids cJSON_GetArrayItem(), which would search from
    // the start for each index.
    for (const cJSON* frame = frames->child; frame != nullptr && index < size; frame = frame->next, ++index) {
        // An element that is not an object is not searched; the null then fails the string test
        // below and the entry takes the fallback name.
        const cJSON* name = cJSON_IsObject(frame) ? cJSON_GetObjectItemCaseSensitive(frame, "name") : nullptr;
        const bool named = cJSON_IsString(name) && name->valuestring != nullptr;
        // Copied because the strings in the tree are released with it. A null slot still counts,
        // so a reader of the list must be ready for null entries below *count.
        names[index] = strdup(named ? name->valuestring : kUnnamedFrame);  // null when out of memory
    }
    *list = names;
    *count = size;
}

// For operations whose whole answer is the "success" flag. A null request is allowed: the exchange
// refuses it and records the failure.
bool send_for_success(zelto_handle_t* handle, OwnedText request, const ServiceName& name) {
    return zelto::ops::exchange_for_success(handle, std::move(request), name.text, ZELTO_FRAMES_TIMEOUT_MS);
}

// A frame definition: refused before sending when a pointer is null or a
// value is not finite.
bool set_frame(zelto_handle_t* handle, const ServiceName& service, const char* name, const zelto_position_t* position,
               const zelto_euler_t* euler) {
    // Must come before the finite check, which dereferences both pointers. It also gets the cause
    // recorded as a null argument; a null from build_pose() would be recorded as lack of memory.
    if (position == nullptr || euler == nullptr) return zelto::ops::refuse_null_argument(handle);
    // Rejected before the request is built, since cJSON would print a NaN coordinate as null.
    if (!zelto::ops::accept_if_finite(handle, zelto::ops::is_finite(*position) && zelto::ops::is_finite(*euler))) {
        return false;
    }
    // The name is not checked: a null one is simply left out of the request.
    return send_for_success(handle, build_pose(service.text, name, position, euler), service);
}

// Sends a name-only or named request and reads its reply; null (the failure
// recorded) unless the controller said success.
Tree fetch(zelto_handle_t* handle, OwnedText request, const char* service, char* reply, size_t capacity) {
    // The caller brings the buffer because sizes differ: kReplyCapacity for a single frame and the
    // larger kFrameListReplyCapacity for a list.
    if (!zelto::ops::exchange(handle, std::move(request), service, reply, capacity, ZELTO_FRAMES_TIMEOUT_MS)) {
        return nullptr;
    }
    zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    // The tree is moved out so that it outlives the local `read`; on a refusal it is released here
    // together with it.
    return read.success ? std::move(read.tree) : nullptr;
}

// The request is built by the caller because only some queries carry a name; `name` is the service
// under which the reply is awaited.
bool get_frame(zelto_handle_t* handle, OwnedText request, const ServiceName& name, zelto_position_t* position,
               zelto_euler_t* euler) {
    char reply[zelto::ops::kReplyCapacity];
    const Tree tree = fetch(handle, std::move(request), name.text, reply, sizeof reply);
    if (tree == nullptr) return false;
    // The pose is read only when both outputs are given. With either one null the call still
    // returns true, as the controller did report success, but nothing is written.
    if (position != nullptr && euler != nullptr) read_pose(tree.get(), position, euler);
    return true;
}

// Shared by tool and work frames, which differ only in `base`. A true result means the controller
// reported success; *list may still be null if "frames" was missing or memory ran out.
bool get_all_frames(zelto_handle_t* handle, zelto_arm_t arm, const char* base, char*** list, int* count) {
    const ServiceName name = service_name(arm, base);
    char reply[zelto::ops::kFrameListReplyCapacity];
    // The name argument is null because the query covers all frames of the arm.
    const Tree tree = fetch(handle, build_named(name.text, nullptr), name.text, reply, sizeof reply);
    if (tree == nullptr) return false;
    // An array without its count could not be walked or released properly, so the list is produced
    // only when both outputs are given.
    if (list != nullptr && count != nullptr) read_frame_names(tree.get(), list, count);
    return true;
}

}  // namespace

extern "C" {

// ---- builders ---------------------------------------------------------------

ZELTO_API char* zelto_create_set_tool_frame_request(zelto_arm_t arm, const char* name, const zelto_position_t* position,
                                                    const zelto_euler_t* euler) {
    // The temporary service name lives until the end of this statement, long enough for its text
    // to enter the request. release() then leaves the caller owning the result.
    return build_pose(service_name(arm, services::kSetToolFrame).text, name, position, euler).release();
}

// A null name yields a request without a "name" member rather than a null result.
ZELTO_API char* zelto_create_get_tool_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, services::kGetToolFrame).text, name).release();
}

ZELTO_API char* zelto_create_get_current_tool_frame_request(zelto_arm_t arm) {
    return build_named(service_name(arm, services::kGetCurrentToolFrame).text, nullptr).release();
}

ZELTO_API char* zelto_create_change_tool_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, services::kChangeToolFrame).text, name).release();
}

ZELTO_API char* zelto_create_delete_tool_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, services::kDeleteToolFrame).text, name).release();
}

ZELTO_API char* zelto_create_get_all_tool_frames_request(zelto_arm_t arm) {
    return build_named(service_name(arm, services::kGetAllToolFrames).text, nullptr).release();
}

ZELTO_API char* zelto_create_change_work_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, services::kChangeWorkFrame).text, name).release();
}

ZELTO_API char* zelto_create_delete_work_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, services::kDeleteWorkFrame).text, name).release();
}

ZELTO_API char* zelto_create_get_all_work_frames_request(zelto_arm_t arm) {
    return build_named(service_name(arm, services::kGetAllWorkFrames).text, nullptr).release();
}

// ---- readers ----------------------------------------------------------------

ZELTO_API bool zelto_parse_tool_frame_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                               bool* readable) {
    // Without `readable` the caller could not tell a refusal from an unreadable reply, since both
    // return false; the parser therefore declines to run.
    if (readable == nullptr) return false;
    bool success = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &success);
    *readable = tree != nullptr;
    if (tree == nullptr) return false;
    // The pose outputs change only on success, so a refused query leaves the caller's values in
    // place.
    if (success && position != nullptr && euler != nullptr) read_pose(tree.get(), position, euler);
    return success;
}

ZELTO_API bool zelto_parse_current_tool_frame_response(const char* reply, zelto_position_t* position,
                                                       zelto_euler_t* euler, bool* readable, char** name) {
    if (readable == nullptr) return false;
    bool success = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &success);
    *readable = tree != nullptr;
    if (tree == nullptr) return false;
    // The name is handed out whatever "success" says, so a caller always
    // has something to release on a readable reply.
    if (name != nullptr) *name = zelto::codec::copy_string_member(tree.get(), "name");
    // All three outputs are required for the pose: with a null `name` the function can return true
    // and leave *position and *euler unwritten. zelto_parse_tool_frame_response() needs just the
    // two pose pointers.
    if (success && position != nullptr && euler != nullptr && name != nullptr) read_pose(tree.get(), position, euler);
    return success;
}

// Returns the "success" flag and reports through *readable whether the reply could be read. *list
// and *count are touched only on success with both pointers given, so they should be initialised
// by the caller.
ZELTO_API bool zelto_parse_frame_list_response(const char* reply, char*** list, int* count, bool* readable) {
    if (readable == nullptr) return false;
    bool success = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &success);
    *readable = tree != nullptr;
    if (tree == nullptr) return false;
    if (success && list != nullptr && count != nullptr) read_frame_names(tree.get(), list, count);
    return success;
}

// ---- tool frame operations ----------------------------------------------------

ZELTO_API bool zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler) {
    // The temporary bound to set_frame()'s reference parameter lives until that call returns, so
    // its text stays valid throughout the exchange.
    return set_frame(handle, service_name(arm, services::kSetToolFrame), name, position, euler);
}

ZELTO_API bool zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler) {
    // Kept in a local because the text is used twice, for the request and for the awaited reply.
    const ServiceName service = service_name(arm, services::kGetToolFrame);
    return get_frame(handle, build_named(service.text, name), service, position, euler);
}

ZELTO_API bool zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, char** name,
                                            zelto_position_t* position, zelto_euler_t* euler) {
    const ServiceName service = service_name(arm, services::kGetCurrentToolFrame);
    char reply[zelto::ops::kReplyCapacity];
    // On this early return nothing has been parsed, so *name is not assigned; a caller that
    // releases it afterwards should have set it to null beforehand.
    if (!zelto::ops::exchange(handle, build_named(service.text, nullptr), service.text, reply, sizeof reply,
                              ZELTO_FRAMES_TIMEOUT_MS))
        return false;
    // The reader hands out the name of a readable reply whatever "success"
    // says; the recorded reader only records the outcome.
    zelto::ops::read_recorded(handle, reply);
    bool readable = false;
    // The same text is parsed a second time, now for the values; this reader has no handle and
    // records nothing, which is why read_recorded() ran first.
    const bool success = zelto_parse_current_tool_frame_response(reply, position, euler, &readable, name);
    return readable && success;
}

ZELTO_API bool zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, services::kChangeToolFrame);
    // True only when the controller's reply says success, not merely when a reply arrives.
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, services::kDeleteToolFrame);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_get_all_tool_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count) {
    // On success the caller takes over the array and its strings, as produced by
    // read_frame_names().
    return get_all_frames(handle, arm, services::kGetAllToolFrames, list, count);
}

// ---- work frame operations ----------------------------------------------------

ZELTO_API bool zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler) {
    // Work frames go through the same null and finite checks as tool frames; only the service name
    // differs.
    return set_frame(handle, service_name(arm, services::kSetWorkFrame), name, position, euler);
}

ZELTO_API bool zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler) {
    const ServiceName service = service_name(arm, services::kGetWorkFrame);
    // A null name is passed along as an absent member, and null pose pointers turn the call into a
    // mere success query.
    return get_frame(handle, build_named(service.text, name), service, position, euler);
}

ZELTO_API bool zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, services::kChangeWorkFrame);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, services::kDeleteWorkFrame);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_get_all_work_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count) {
    return get_all_frames(handle, arm, services::kGetAllWorkFrames, list, count);
}

}  // extern "C"
