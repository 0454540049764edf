// Small readers shared by every reply and state decoder.
#ifndef ZELTO_CODEC_REPLY_H
#define ZELTO_CODEC_REPLY_H

#include <cstddef>

#include "codec/owned.h"
#include "zelto_api.h"

namespace zelto::codec {

// Stores the member's value when it is a JSON boolean; false (and *value
// untouched) otherwise.
bool read_bool_member(const cJSON* object, const char* key, bool* value);

// A strdup copy of the member when it is a string, else null.
char* copy_string_member(const cJSON* object, const char* key);

// Copies the numbers among the first min(size, count) elements of `array`
// into the same index of `out`; other elements leave their entry as it was.
// Nothing happens when `array` is not an array.
void read_number_array(const cJSON* array, double* out, int count);

// Reads a reply's "success" (false unless the boolean true) and a copy of
// its text member `text_key` (null when absent).  False, writing nothing,
// when the reply is not JSON or an output is null.
bool parse_success_and_text(const char* reply, const char* text_key, bool* success, char** text);

// A reply read once: its tree (null when the text is not JSON) and its
// "success" member.
struct Reply {
    Tree tree;
    bool has_success = false;  // "success" is present and a boolean
    bool success = false;      // "success" is the boolean true
};
Reply read_reply(const char* text);

// The tree of a well-formed reply (JSON with a boolean "success"), else null;
// *success is true exactly when "success" is the boolean true.
Tree read_well_formed(const char* text, bool* success);

// Copies at most capacity - 1 bytes of `text` (null counts as "") and a
// terminating zero into `out`.
void copy_text(char* out, size_t capacity, const char* text);

// As copy_text, but a text that does not fit is cut before the character
// the cut would split, so a UTF-8 reason stays UTF-8.
void copy_whole_characters(char* out, size_t capacity, const char* text);

// Copies a refusal's reason into `out` (at most capacity - 1 bytes and a
// zero): the reply's "error" text, else its "message" text, else "".  A
// non-text "error" gives "": it says the controller refused but not why.
void refusal_reason(const cJSON* reply, char* out, size_t capacity);

}  // namespace zelto::codec

#endif
