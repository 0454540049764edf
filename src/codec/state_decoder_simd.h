// The fast state decoder: the message parsed with simdjson's DOM parser and
// read with exactly the rules of the reference (cJSON) decoder.
#ifndef ZELTO_CODEC_STATE_DECODER_SIMD_H
#define ZELTO_CODEC_STATE_DECODER_SIMD_H

#include <cstddef>

#include "zelto_api.h"

namespace zelto::codec {

// Readable bytes the parser may touch beyond the end of a text; a receive
// buffer that leaves this much room after every datagram is parsed in place.
constexpr size_t kStateTextPadding = 64;

// Decodes `text` (`length` bytes, then a zero byte, no zero byte before it)
// on top of `state` and returns true when the result is certain to be the
// reference decoder's.  Returns false with `state` untouched when it cannot
// be sure: the text does not parse here (it may still parse for cJSON,
// which is more lenient), or it holds something the two parsers read
// differently (an integer -0, nesting deeper than this parser allows).
// `padded`: kStateTextPadding readable bytes follow text[length]; otherwise
// the parser works on a padded copy.
bool decode_state_fast(const char* text, size_t length, bool padded, zelto_full_state_t* state);

}  // namespace zelto::codec

#endif
