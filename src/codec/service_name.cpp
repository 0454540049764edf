#include "codec/service_name.h"

#include <cstdio>
#include <cstdlib>

namespace zelto::codec {

ServiceName service_name(zelto_arm_t arm, const char* base) {
    ServiceName name;
    std::snprintf(name.text, sizeof name.text, "%s%s", arm == ZELTO_ARM_LEFT ? "left_" : "right_", base);
    return name;
}

void format_name_only_request(char* out, const char* service) {
    std::snprintf(out, kDirectRequestCapacity, "{\"service\":\"%s\"}", service);
}

void format_name_and_flag_request(char* out, const char* service, bool flag) {
    std::snprintf(out, kDirectRequestCapacity, "{\"service\":\"%s\", \"data\":%s}", service, flag ? "true" : "false");
}

cJSON* new_request(const char* service) {
    cJSON* tree = cJSON_CreateObject();
    if (tree == nullptr) return nullptr;
    if (cJSON_AddStringToObject(tree, "service", service) == nullptr) {
        cJSON_Delete(tree);
        return nullptr;
    }
    return tree;
}

namespace {

// Request trees are a few levels deep, so recursion stays shallow.
void normalise_numbers(cJSON* item) {
    for (; item != nullptr; item = item->next) {
        if (cJSON_IsNumber(item) && item->valuedouble == 0.0) cJSON_SetNumberHelper(item, 0.0);
        normalise_numbers(item->child);
    }
}

}  // namespace

char* finish_request(cJSON* tree) {
    if (tree == nullptr) return nullptr;
    normalise_numbers(tree);
    char* text = cJSON_PrintUnformatted(tree);
    cJSON_Delete(tree);
    return text;
}

bool add_number_array(cJSON* object, const char* key, const double* values, int count) {
    cJSON* array = cJSON_CreateArray();
    if (array == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        cJSON* number = cJSON_CreateNumber(values[i]);
        if (number == nullptr) {
            cJSON_Delete(array);
            return false;
        }
        cJSON_AddItemToArray(array, number);
    }
    if (!cJSON_AddItemToObject(object, key, array)) {
        cJSON_Delete(array);
        return false;
    }
    return true;
}

bool add_byte_array(cJSON* object, const char* key, const uint8_t* values, int count) {
    double numbers[16];
    if (count > 16) return false;
    for (int i = 0; i < count; ++i) numbers[i] = values[i];
    return add_number_array(object, key, numbers, count);
}

}  // namespace zelto::codec
