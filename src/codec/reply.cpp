#include "codec/reply.h"

#include <cstring>

namespace zelto::codec {

bool read_bool_member(const cJSON* object, const char* key, bool* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsBool(item)) return false;
    *value = cJSON_IsTrue(item);
    return true;
}

char* copy_string_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return nullptr;
    return strdup(item->valuestring);
}

void read_number_array(const cJSON* array, double* out, int count) {
    if (!cJSON_IsArray(array)) return;
    int size = cJSON_GetArraySize(array);
    if (size > count) size = count;
    int index = 0;
    // Walk the list once rather than indexing, which is quadratic in cJSON.
    for (const cJSON* element = array->child; element != nullptr && index < size; element = element->next, ++index) {
        if (cJSON_IsNumber(element)) out[index] = element->valuedouble;
    }
}

bool parse_success_and_text(const char* reply, const char* text_key, bool* success, char** text) {
    if (reply == nullptr || success == nullptr || text == nullptr) return false;
    cJSON* tree = cJSON_Parse(reply);
    if (tree == nullptr) return false;
    bool value = false;
    *success = read_bool_member(tree, "success", &value) && value;
    *text = copy_string_member(tree, text_key);
    cJSON_Delete(tree);
    return true;
}

}  // namespace zelto::codec

extern "C" ZELTO_API bool zelto_parse_response(const char* reply, bool* success, char** message) {
    return zelto::codec::parse_success_and_text(reply, "message", success, message);
}
