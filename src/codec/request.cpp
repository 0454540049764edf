/*
 * Produces request texts in two ways. Fixed shapes are formatted straight into a caller's buffer;
 * the rest start with new_request(), gain members through the add and attach helpers, and end in
 * finish_request(), which consumes the tree. Ownership passes along in Tree, so an early return
 * releases what was built so far.
 */
#include "codec/request.h"

#include <cstdio>

namespace zelto::codec {

// The name is inserted without JSON escaping, so it must contain no quotes, backslashes or control
// characters.
void format_name_only_request(char* out, const char* service) {
    std::snprintf(out, kDirectRequestCapacity, "{\"service\":\"%s\"}", service);
}

void format_name_and_flag_request(char* out, const char* service, bool flag) {
    std::snprintf(out, kDirectRequestCapacity, "{\"service\":\"%s\", \"data\":%s}", service, flag ? "true" : "false");
}

Tree new_request(const char* service) {
    Tree tree(cJSON_CreateObject());
    if (tree == nullptr || cJSON_AddStringToObject(tree.get(), "service", service) == nullptr) return nullptr;
    return tree;
}

namespace {

// Request trees are a few levels deep, so recursion stays shallow.
void normalise_numbers(cJSON* item) {
    for (; item != nullptr; item = item->next) {
        // The comparison matches both zeros, as -0.0 == 0.0.
        if (cJSON_IsNumber(item) && item->valuedouble == 0.0) cJSON_SetNumberHelper(item, 0.0);
        normalise_numbers(item->child);
    }
}

}  // namespace

OwnedText finish_request(Tree tree) {
    if (tree == nullptr) return nullptr;
    normalise_numbers(tree.get());
    return OwnedText(cJSON_PrintUnformatted(tree.get()));
}

bool attach(cJSON* parent, const char* key, cJSON* object) {
    Tree owned(object);
    if (owned == nullptr || !cJSON_AddItemToObject(parent, key, owned.get())) return false;
    // Released only after the add succeeded; earlier, a failed add would leak the object.
    static_cast<void>(owned.release());  // the parent owns it now
    return true;
}

bool add_number_array(cJSON* object, const char* key, const double* values, int count) {
    Tree array(cJSON_CreateArray());
    if (array == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        cJSON* number = cJSON_CreateNumber(values[i]);
        if (number == nullptr) return false;
        cJSON_AddItemToArray(array.get(), number);
    }
    // attach() takes the raw pointer over and frees the array itself on failure.
    return attach(object, key, array.release());
}

bool add_byte_array(cJSON* object, const char* key, const uint8_t* values, int count) {
    double numbers[16];
    // Checked before the copy, which would otherwise run past `numbers`.
    if (count > 16) return false;
    for (int i = 0; i < count; ++i) numbers[i] = values[i];
    return add_number_array(object, key, numbers, count);
}

}  // namespace zelto::codec
