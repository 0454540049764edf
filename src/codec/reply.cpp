/*
 * Turns reply texts into cJSON trees and pulls type-checked values out of them. Both
 * parse_success_and_text() and read_well_formed() parse through read_reply(); the first copies its
 * text out before the tree is released, the second hands the tree on. Strings leave either as heap
 * copies the caller frees or cut to fit a caller's buffer.
 */
#include "codec/reply.h"

#include <cstring>
#include <utility>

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
        // A non-number still uses up its index: [1,null,3] writes out[0] and out[2] and leaves
        // out[1] alone.
        if (cJSON_IsNumber(element)) out[index] = element->valuedouble;
    }
}

bool parse_success_and_text(const char* reply, const char* text_key, bool* success, char** text) {
    if (reply == nullptr || success == nullptr || text == nullptr) return false;
    const Reply read = read_reply(reply);
    if (read.tree == nullptr) return false;
    *success = read.success;
    *text = copy_string_member(read.tree.get(), text_key);
    return true;
}

Reply read_reply(const char* text) {
    Reply reply;
    if (text == nullptr) return reply;
    reply.tree.reset(cJSON_Parse(text));
    // A missing or non-boolean member leaves `success` at its default, false.
    if (reply.tree != nullptr) reply.has_success = read_bool_member(reply.tree.get(), "success", &reply.success);
    return reply;
}

Tree read_well_formed(const char* text, bool* success) {
    Reply reply = read_reply(text);
    *success = reply.success;
    return reply.has_success ? std::move(reply.tree) : nullptr;
}

void copy_text(char* out, size_t capacity, const char* text) {
    if (out == nullptr || capacity == 0) return;
    // Stopping at capacity - 1 keeps room for the zero and avoids scanning the rest of a long
    // text.
    const size_t length = text != nullptr ? strnlen(text, capacity - 1) : 0;
    if (length > 0) std::memcpy(out, text, length);
    out[length] = '\0';
}

void copy_whole_characters(char* out, size_t capacity, const char* text) {
    copy_text(out, capacity, text);
    if (out == nullptr || capacity == 0 || text == nullptr) return;
    // text[length] is the first byte not copied, or the terminating zero when everything fitted,
    // in which case nothing below cuts. `text` is read again here, so it must not overlap `out`.
    size_t length = std::strlen(out);
    // A continuation byte right after the cut means a character was split.
    for (int step = 0; step < 3 && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80; ++step) {
        --length;
    }
    // Stepping back must have reached a lead byte. With capacity 3, the bytes 61 C3 A9 are first
    // cut to 61 C3; A9 is a continuation, so length drops to 1, C3 is found there and only 61
    // remains.
    if ((static_cast<unsigned char>(text[length]) & 0xC0) == 0xC0) out[length] = '\0';
}

void refusal_reason(const cJSON* reply, char* out, size_t capacity) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(reply, "error");
    // Only an absent "error" falls through to "message"; a JSON null there counts as present.
    if (item == nullptr) item = cJSON_GetObjectItemCaseSensitive(reply, "message");
    const bool text = cJSON_IsString(item) && item->valuestring != nullptr;
    copy_whole_characters(out, capacity, text ? item->valuestring : nullptr);
}

}  // namespace zelto::codec

extern "C" ZELTO_API bool zelto_parse_response(const char* reply, bool* success, char** message) {
    return zelto::codec::parse_success_and_text(reply, "message", success, message);
}
