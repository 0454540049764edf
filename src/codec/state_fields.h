// How the members of a state message become record fields, shared by both
// state decoders so that they cannot drift apart.
//
// Integer targets receive numbers truncated toward zero.  Numbers outside a
// target's range have defined results instead of undefined conversions:
//   - NaN stores 0 in every integer field;
//   - "sec" saturates at INT32_MIN / INT32_MAX;
//   - "nanosec" saturates at INT64_MIN / INT64_MAX before its low 32 bits are
//     kept (so -1 stores 4294967295, and anything >= 2^63 stores 4294967295);
//   - "timestamp" stores 0 for anything below 0 after truncation and
//     UINT64_MAX for 2^64 and above.
#ifndef ZELTO_CODEC_STATE_FIELDS_H
#define ZELTO_CODEC_STATE_FIELDS_H

#include <cstddef>
#include <cstdint>

namespace zelto::codec {

int32_t sec_field(double value);
uint32_t nanosec_field(double value);
uint64_t timestamp_field(double value);

// Copies at most capacity - 1 characters of the zero-terminated `text` and
// zero-fills the rest of the field, so no bytes of an earlier, longer text
// linger behind the new one.
void copy_text_field(char* out, size_t capacity, const char* text);

}  // namespace zelto::codec

#endif
