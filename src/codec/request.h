// Building request texts: the trees every operation family prints, and the
// few texts formatted directly without a tree.
#ifndef ZELTO_CODEC_REQUEST_H
#define ZELTO_CODEC_REQUEST_H

#include <cstdint>

#include "codec/owned.h"
#include "zelto_api.h"

namespace zelto::codec {

constexpr int kDirectRequestCapacity = 256;

// {"service":"<name>"} into a caller buffer of kDirectRequestCapacity bytes.
void format_name_only_request(char* out, const char* service);

// {"service":"<name>", "data":<true|false>} (one space after the comma).
void format_name_and_flag_request(char* out, const char* service, bool flag);

// The fixed error-clearing text.
inline constexpr const char* kClearErrorsRequest = "{\"service\":\"clear_errors\"}";

// The value a number carries on the wire: negative zero goes out as 0, which
// cJSON itself would print as "-0".
inline double wire_number(double value) { return value == 0.0 ? 0.0 : value; }

// Starts a request tree with its "service" member; null when allocation fails.
Tree new_request(const char* service);

// Prints `tree` unformatted and returns the text (null when `tree` is null
// or printing fails).  Every number in the tree is printed as wire_number()
// of its value.
OwnedText finish_request(Tree tree);

// Adds `object` under `key`, taking ownership; false (object released) when
// `object` is null or cannot be added.
bool attach(cJSON* parent, const char* key, cJSON* object);

// Adds an array of numbers under `key`; false when allocation failed.
bool add_number_array(cJSON* object, const char* key, const double* values, int count);
bool add_byte_array(cJSON* object, const char* key, const uint8_t* values, int count);

}  // namespace zelto::codec

#endif
