// The state message decoder behind zelto_parse_state_json, for the state
// receive thread and the tests and benchmarks that compare its two parsers.
#ifndef ZELTO_CODEC_STATE_MESSAGE_H
#define ZELTO_CODEC_STATE_MESSAGE_H

#include <cstddef>

#include "zelto_api.h"

namespace zelto::codec {

// The datagram that asks a controller to stream its state to the sender.
inline constexpr char kStateHello[] = "API_CLIENT_CONNECT";

// True for the controller's acknowledgements of a hello (no state).
bool is_state_acknowledgement(const char* text);

// Decodes `text` (its first `length` bytes, followed by a zero byte) on top
// of `state`, with the same result as decode_state_reference(): the fast
// parser where it is certain to agree, the reference parser otherwise.
// `padded` says that kStateTextPadding readable bytes follow text[length].
// False, `state` untouched, when the text is not JSON.
bool decode_state(const char* text, size_t length, bool padded, zelto_full_state_t* state);

// The reference decoder: the text parsed into a cJSON tree and read member
// by member.  Its results define the behaviour of every state decoder.
bool decode_state_reference(const char* text, zelto_full_state_t* state);

}  // namespace zelto::codec

#endif
