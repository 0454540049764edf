// Decoding of the controller's state datagrams into the public state records.
//
// Every member is optional: a member that is missing or of another JSON type
// leaves its field exactly as it was, so a caller decoding on top of its
// previous record keeps whatever a datagram leaves out.  How each member
// converts is in state_fields.h; the fast parser used for whole messages is
// in state_decoder_simd.h.
#include "codec/state_message.h"

#include <cstring>

#include "codec/reply.h"
#include "codec/state_decoder_simd.h"
#include "codec/state_fields.h"

namespace {

using zelto::codec::copy_text_field;

const cJSON* string_item(const cJSON* item) {
    return cJSON_IsString(item) && item->valuestring != nullptr ? item : nullptr;
}

void read_header(const cJSON* header, zelto_header_t* out) {
    if (!cJSON_IsObject(header)) return;
    const cJSON* sec = cJSON_GetObjectItemCaseSensitive(header, "sec");
    if (cJSON_IsNumber(sec)) out->sec = zelto::codec::sec_field(sec->valuedouble);
    const cJSON* nanosec = cJSON_GetObjectItemCaseSensitive(header, "nanosec");
    if (cJSON_IsNumber(nanosec)) out->nanosec = zelto::codec::nanosec_field(nanosec->valuedouble);
    const cJSON* frame_id = string_item(cJSON_GetObjectItemCaseSensitive(header, "frame_id"));
    if (frame_id != nullptr) copy_text_field(out->frame_id, sizeof out->frame_id, frame_id->valuestring);
}

void read_names(const cJSON* array, char (*names)[ZELTO_JOINT_NAME_CAPACITY]) {
    if (!cJSON_IsArray(array)) return;
    int index = 0;
    for (const cJSON* element = array->child; element != nullptr && index < ZELTO_JOINTS_PER_ARM;
         element = element->next, ++index) {
        if (string_item(element) != nullptr)
            copy_text_field(names[index], ZELTO_JOINT_NAME_CAPACITY, element->valuestring);
    }
}

void read_joints(const cJSON* joints, zelto_arm_state_t* arm) {
    if (!cJSON_IsObject(joints)) return;
    using zelto::codec::read_number_array;
    read_names(cJSON_GetObjectItemCaseSensitive(joints, "names"), arm->names);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "positions"), arm->positions, ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "temperatures"), arm->temperatures,
                      ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "velocities"), arm->velocities, ZELTO_JOINTS_PER_ARM);
    read_number_array(cJSON_GetObjectItemCaseSensitive(joints, "efforts"), arm->efforts, ZELTO_JOINTS_PER_ARM);
}

}  // namespace

extern "C" ZELTO_API bool zelto_parse_arm_state(const cJSON* item, zelto_arm_state_t* arm) {
    if (arm == nullptr || !cJSON_IsObject(item)) return false;
    read_header(cJSON_GetObjectItemCaseSensitive(item, "header"), &arm->header);
    read_joints(cJSON_GetObjectItemCaseSensitive(item, "joints"), arm);
    // The geometry decoders leave their record alone for a non-object.
    zelto_json_to_position(cJSON_GetObjectItemCaseSensitive(item, "position"), &arm->position);
    zelto_json_to_euler(cJSON_GetObjectItemCaseSensitive(item, "euler"), &arm->euler);
    zelto_json_to_orientation(cJSON_GetObjectItemCaseSensitive(item, "orientation"), &arm->orientation);
    return true;
}

namespace zelto::codec {

bool decode_state_reference(const char* text, zelto_full_state_t* state) {
    cJSON* tree = cJSON_Parse(text);
    if (tree == nullptr) return false;
    const cJSON* timestamp = cJSON_GetObjectItemCaseSensitive(tree, "timestamp");
    if (cJSON_IsNumber(timestamp)) state->timestamp = timestamp_field(timestamp->valuedouble);
    // An arm member that is not an object changes nothing and is no failure.
    zelto_parse_arm_state(cJSON_GetObjectItemCaseSensitive(tree, "left"), &state->left);
    zelto_parse_arm_state(cJSON_GetObjectItemCaseSensitive(tree, "right"), &state->right);
    cJSON_Delete(tree);
    return true;
}

bool decode_state(const char* text, size_t length, bool padded, zelto_full_state_t* state) {
    if (decode_state_fast(text, length, padded, state)) return true;
    return decode_state_reference(text, state);
}

bool is_state_acknowledgement(const char* text) {
    return std::strcmp(text, "HEARTBEAT_ACK") == 0 || std::strcmp(text, "SERVER_ACK") == 0;
}

}  // namespace zelto::codec

extern "C" ZELTO_API bool zelto_parse_state_json(const char* json, zelto_full_state_t* state) {
    if (json == nullptr || state == nullptr) return false;
    return zelto::codec::decode_state(json, std::strlen(json), false, state);
}
