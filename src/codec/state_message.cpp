// Decoders of the controller's state message.
#include <cmath>
#include <cstring>

#include "codec/reply.h"
#include "zelto_api.h"

namespace {

constexpr int kJoints = ZELTO_JOINTS_PER_ARM;

const cJSON* number_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item : nullptr;
}

void copy_bounded(char* destination, size_t capacity, const char* text) {
    std::strncpy(destination, text, capacity - 1);
    destination[capacity - 1] = '\0';
}

// Truncates toward zero; values outside the target range saturate and NaN
// gives 0, so no conversion is ever undefined.
int64_t to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

int32_t to_int32(double value) {
    const int64_t wide = to_int64(value);
    if (wide > INT32_MAX) return INT32_MAX;
    if (wide < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(wide);
}

// Numbers of 2^63 or more convert as unsigned; negative values and NaN give 0.
uint64_t to_uint64(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

void read_names(const cJSON* array, zelto_arm_state_t* arm) {
    if (!cJSON_IsArray(array)) return;
    int index = 0;
    for (const cJSON* element = array->child; element != nullptr && index < kJoints; element = element->next, ++index) {
        if (cJSON_IsString(element) && element->valuestring != nullptr) {
            copy_bounded(arm->names[index], sizeof arm->names[index], element->valuestring);
        }
    }
}

void read_header(const cJSON* header, zelto_header_t* out) {
    if (!cJSON_IsObject(header)) return;
    if (const cJSON* sec = number_member(header, "sec")) out->sec = to_int32(sec->valuedouble);
    if (const cJSON* nanosec = number_member(header, "nanosec")) {
        out->nanosec = static_cast<uint32_t>(static_cast<uint64_t>(to_int64(nanosec->valuedouble)));
    }
    const cJSON* frame = cJSON_GetObjectItemCaseSensitive(header, "frame_id");
    if (cJSON_IsString(frame) && frame->valuestring != nullptr) {
        copy_bounded(out->frame_id, sizeof out->frame_id, frame->valuestring);
    }
}

}  // namespace

extern "C" {

ZELTO_API bool zelto_parse_arm_state(const cJSON* item, zelto_arm_state_t* arm) {
    if (arm == nullptr || !cJSON_IsObject(item)) return false;
    read_header(cJSON_GetObjectItemCaseSensitive(item, "header"), &arm->header);
    const cJSON* joints = cJSON_GetObjectItemCaseSensitive(item, "joints");
    if (cJSON_IsObject(joints)) {
        using zelto::codec::read_number_array;
        read_names(cJSON_GetObjectItemCaseSensitive(joints, "names"), arm);
        read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "positions"), arm->positions, kJoints);
        read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "temperatures"), arm->temperatures, kJoints);
        read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "velocities"), arm->velocities, kJoints);
        read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "efforts"), arm->efforts, kJoints);
    }
    zelto_json_to_position(cJSON_GetObjectItemCaseSensitive(item, "position"), &arm->position);
    zelto_json_to_euler(cJSON_GetObjectItemCaseSensitive(item, "euler"), &arm->euler);
    zelto_json_to_orientation(cJSON_GetObjectItemCaseSensitive(item, "orientation"), &arm->orientation);
    return true;
}

ZELTO_API bool zelto_parse_state_json(const char* json, zelto_full_state_t* state) {
    if (json == nullptr || state == nullptr) return false;
    cJSON* tree = cJSON_Parse(json);
    if (tree == nullptr) return false;
    if (const cJSON* timestamp = number_member(tree, "timestamp")) state->timestamp = to_uint64(timestamp->valuedouble);
    zelto_parse_arm_state(cJSON_GetObjectItemCaseSensitive(tree, "left"), &state->left);
    zelto_parse_arm_state(cJSON_GetObjectItemCaseSensitive(tree, "right"), &state->right);
    cJSON_Delete(tree);
    return true;
}

}  // extern "C"
