// The naming rule of per-arm services and the texts formatted without a tree.
#ifndef ZELTO_CODEC_SERVICE_NAME_H
#define ZELTO_CODEC_SERVICE_NAME_H

#include "zelto_api.h"

namespace zelto::codec {

constexpr int kServiceNameCapacity = 64;
constexpr int kDirectRequestCapacity = 256;

struct ServiceName {
    char text[kServiceNameCapacity];
};

// "left_" + base for arm 0, "right_" + base for every other value.
ServiceName service_name(zelto_arm_t arm, const char* base);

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
cJSON* new_request(const char* service);

// Prints `tree` unformatted, deletes it and returns the text (null on failure).
// Every number in the tree is printed as wire_number() of its value.
char* finish_request(cJSON* tree);

// Adds an array of numbers under `key`; false when allocation failed.
bool add_number_array(cJSON* object, const char* key, const double* values, int count);
bool add_byte_array(cJSON* object, const char* key, const uint8_t* values, int count);

}  // namespace zelto::codec

#endif
