// Small readers shared by every reply and state decoder.
#ifndef ZELTO_CODEC_REPLY_H
#define ZELTO_CODEC_REPLY_H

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

}  // namespace zelto::codec

#endif
