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

}  // namespace zelto::codec

#endif
