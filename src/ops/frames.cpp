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

constexpr const char* kSetTool = "set_tool_frame";
constexpr const char* kGetTool = "get_tool_frame";
constexpr const char* kGetCurrentTool = "get_current_tool_frame";
constexpr const char* kChangeTool = "change_tool_frame";
constexpr const char* kDeleteTool = "delete_tool_frame";
constexpr const char* kGetAllTool = "get_all_tool_frame";  // singular on the wire
constexpr const char* kSetWork = "set_work_frame";
constexpr const char* kGetWork = "get_work_frame";
constexpr const char* kChangeWork = "change_work_frame";
constexpr const char* kDeleteWork = "delete_work_frame";
constexpr const char* kGetAllWork = "get_all_work_frame";

constexpr const char* kUnnamedFrame = "unknown";

// {"service":..} plus "name" when a name is given; a null name is left out.
Tree named_tree(const char* service, const char* name) {
    Tree tree = zelto::codec::new_request(service);
    if (tree == nullptr || (name != nullptr && cJSON_AddStringToObject(tree.get(), "name", name) == nullptr)) {
        return nullptr;
    }
    return tree;
}

OwnedText build_named(const char* service, const char* name) {
    return zelto::codec::finish_request(named_tree(service, name));
}

// {"service":..,"name":..,"position":{x,y,z},"euler":{x,y,z}}
OwnedText build_pose(const char* service, const char* name, const zelto_position_t* position,
                     const zelto_euler_t* euler) {
    if (position == nullptr || euler == nullptr) return nullptr;
    Tree tree = named_tree(service, name);
    if (tree == nullptr || !zelto::codec::attach(tree.get(), "position", zelto_position_to_json(position)) ||
        !zelto::codec::attach(tree.get(), "euler", zelto_euler_to_json(euler))) {
        return nullptr;
    }
    return zelto::codec::finish_request(std::move(tree));
}

void read_pose(const cJSON* tree, zelto_position_t* position, zelto_euler_t* euler) {
    const cJSON* position_json = cJSON_GetObjectItemCaseSensitive(tree, "position");
    if (position_json != nullptr) zelto_json_to_position(position_json, position);
    const cJSON* euler_json = cJSON_GetObjectItemCaseSensitive(tree, "euler");
    if (euler_json != nullptr) zelto_json_to_euler(euler_json, euler);
}

void read_frame_names(const cJSON* tree, char*** list, int* count) {
    *list = nullptr;
    *count = 0;
    const cJSON* frames = cJSON_GetObjectItemCaseSensitive(tree, "frames");
    if (!cJSON_IsArray(frames)) return;
    const int size = cJSON_GetArraySize(frames);
    // At least one slot, so that an empty list is an array like any other.
    char** names = static_cast<char**>(std::calloc(size > 0 ? size : 1, sizeof(char*)));
    if (names == nullptr) return;
    int index = 0;
    for (const cJSON* frame = frames->child; frame != nullptr && index < size; frame = frame->next, ++index) {
        const cJSON* name = cJSON_IsObject(frame) ? cJSON_GetObjectItemCaseSensitive(frame, "name") : nullptr;
        const bool named = cJSON_IsString(name) && name->valuestring != nullptr;
        names[index] = strdup(named ? name->valuestring : kUnnamedFrame);  // null when out of memory
    }
    *list = names;
    *count = size;
}

bool send_for_success(zelto_handle_t* handle, OwnedText request, const ServiceName& name) {
    return zelto::ops::exchange_for_success(handle, std::move(request), name.text, zelto::ops::kDefaultTimeoutMs);
}

// A frame definition: refused before sending when a pointer is null or a
// value is not finite.
bool set_frame(zelto_handle_t* handle, const ServiceName& service, const char* name, const zelto_position_t* position,
               const zelto_euler_t* euler) {
    if (position == nullptr || euler == nullptr) return zelto::ops::refuse_null_argument(handle);
    if (!zelto::ops::accept_if_finite(handle, zelto::ops::is_finite(*position) && zelto::ops::is_finite(*euler))) {
        return false;
    }
    return send_for_success(handle, build_pose(service.text, name, position, euler), service);
}

// Sends a name-only or named request and reads its reply; null (the failure
// recorded) unless the controller said success.
Tree fetch(zelto_handle_t* handle, OwnedText request, const char* service, char* reply, size_t capacity) {
    if (!zelto::ops::exchange(handle, std::move(request), service, reply, capacity, zelto::ops::kDefaultTimeoutMs)) {
        return nullptr;
    }
    zelto::codec::Reply read = zelto::ops::read_recorded(handle, reply);
    return read.success ? std::move(read.tree) : nullptr;
}

bool get_frame(zelto_handle_t* handle, OwnedText request, const ServiceName& name, zelto_position_t* position,
               zelto_euler_t* euler) {
    char reply[zelto::ops::kReplyCapacity];
    const Tree tree = fetch(handle, std::move(request), name.text, reply, sizeof reply);
    if (tree == nullptr) return false;
    if (position != nullptr && euler != nullptr) read_pose(tree.get(), position, euler);
    return true;
}

bool get_all_frames(zelto_handle_t* handle, zelto_arm_t arm, const char* base, char*** list, int* count) {
    const ServiceName name = service_name(arm, base);
    char reply[zelto::ops::kFrameListReplyCapacity];
    const Tree tree = fetch(handle, build_named(name.text, nullptr), name.text, reply, sizeof reply);
    if (tree == nullptr) return false;
    if (list != nullptr && count != nullptr) read_frame_names(tree.get(), list, count);
    return true;
}

}  // namespace

extern "C" {

// ---- builders ---------------------------------------------------------------

ZELTO_API char* zelto_create_set_tool_frame_request(zelto_arm_t arm, const char* name, const zelto_position_t* position,
                                                    const zelto_euler_t* euler) {
    return build_pose(service_name(arm, kSetTool).text, name, position, euler).release();
}

ZELTO_API char* zelto_create_get_tool_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, kGetTool).text, name).release();
}

ZELTO_API char* zelto_create_get_current_tool_frame_request(zelto_arm_t arm) {
    return build_named(service_name(arm, kGetCurrentTool).text, nullptr).release();
}

ZELTO_API char* zelto_create_change_tool_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, kChangeTool).text, name).release();
}

ZELTO_API char* zelto_create_delete_tool_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, kDeleteTool).text, name).release();
}

ZELTO_API char* zelto_create_get_all_tool_frames_request(zelto_arm_t arm) {
    return build_named(service_name(arm, kGetAllTool).text, nullptr).release();
}

ZELTO_API char* zelto_create_change_work_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, kChangeWork).text, name).release();
}

ZELTO_API char* zelto_create_delete_work_frame_request(zelto_arm_t arm, const char* name) {
    return build_named(service_name(arm, kDeleteWork).text, name).release();
}

ZELTO_API char* zelto_create_get_all_work_frames_request(zelto_arm_t arm) {
    return build_named(service_name(arm, kGetAllWork).text, nullptr).release();
}

// ---- readers ----------------------------------------------------------------

ZELTO_API bool zelto_parse_tool_frame_response(const char* reply, zelto_position_t* position, zelto_euler_t* euler,
                                               bool* readable) {
    if (readable == nullptr) return false;
    bool success = false;
    const Tree tree = zelto::codec::read_well_formed(reply, &success);
    *readable = tree != nullptr;
    if (tree == nullptr) return false;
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
    if (success && position != nullptr && euler != nullptr && name != nullptr) read_pose(tree.get(), position, euler);
    return success;
}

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
    return set_frame(handle, service_name(arm, kSetTool), name, position, euler);
}

ZELTO_API bool zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler) {
    const ServiceName service = service_name(arm, kGetTool);
    return get_frame(handle, build_named(service.text, name), service, position, euler);
}

ZELTO_API bool zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, char** name,
                                            zelto_position_t* position, zelto_euler_t* euler) {
    const ServiceName service = service_name(arm, kGetCurrentTool);
    char reply[zelto::ops::kReplyCapacity];
    if (!zelto::ops::exchange(handle, build_named(service.text, nullptr), service.text, reply, sizeof reply,
                              zelto::ops::kDefaultTimeoutMs))
        return false;
    // The reader hands out the name of a readable reply whatever "success"
    // says; the recorded reader only records the outcome.
    zelto::ops::read_recorded(handle, reply);
    bool readable = false;
    const bool success = zelto_parse_current_tool_frame_response(reply, position, euler, &readable, name);
    return readable && success;
}

ZELTO_API bool zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, kChangeTool);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, kDeleteTool);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_get_all_tool_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count) {
    return get_all_frames(handle, arm, kGetAllTool, list, count);
}

// ---- work frame operations ----------------------------------------------------

ZELTO_API bool zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler) {
    return set_frame(handle, service_name(arm, kSetWork), name, position, euler);
}

ZELTO_API bool zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler) {
    const ServiceName service = service_name(arm, kGetWork);
    return get_frame(handle, build_named(service.text, name), service, position, euler);
}

ZELTO_API bool zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, kChangeWork);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    const ServiceName service = service_name(arm, kDeleteWork);
    return send_for_success(handle, build_named(service.text, name), service);
}

ZELTO_API bool zelto_get_all_work_frames(zelto_handle_t* handle, zelto_arm_t arm, char*** list, int* count) {
    return get_all_frames(handle, arm, kGetAllWork, list, count);
}

}  // extern "C"
