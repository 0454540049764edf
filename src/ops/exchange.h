// Shared steps of the operation families: build, send, await, read, and
// record the calling thread's outcome (zelto_failure.h).
#ifndef ZELTO_OPS_EXCHANGE_H
#define ZELTO_OPS_EXCHANGE_H

#include <cstddef>

#include "codec/owned.h"
#include "codec/reply.h"
#include "transport/command_channel.h"
#include "zelto_api.h"
#include "zelto_failure.h"
#include "zelto_timeouts.h"

namespace zelto::ops {

constexpr size_t kReplyCapacity = 1024;
constexpr size_t kFrameListReplyCapacity = 4096;

// The one road of every operation to the transport: sends `request` and,
// for a positive time-out (one of zelto_timeouts.h), awaits the reply filed
// under `awaited` (send_command in transport/command_channel.h).
bool exchange(zelto_handle_t* handle, const char* request, const char* awaited, char* reply, size_t capacity,
              int timeout_ms, CallKind kind = CallKind::kOrdinary);

// The same for a request text made by a builder.  A null request (the
// builder could not allocate) returns false without sending.
bool exchange(zelto_handle_t* handle, codec::OwnedText request, const char* awaited, char* reply, size_t capacity,
              int timeout_ms);

// Sends `request` of `service` without awaiting a reply (a follow target).
bool send_only(zelto_handle_t* handle, const char* request, const char* service);

// Reads a reply and records the calling thread's outcome of the call: a
// reply that is not JSON or lacks a boolean "success" as a bad reply, a
// "success" other than true as a refusal with the reply's reason.  A reply
// that says success leaves the record as the send left it (cleared).
codec::Reply read_recorded(zelto_handle_t* handle, const char* reply);

// exchange() followed by read_recorded(): true when "success" is true.
bool exchange_for_success(zelto_handle_t* handle, codec::OwnedText request, const char* awaited, int timeout_ms);
bool exchange_for_success(zelto_handle_t* handle, const char* request, const char* awaited, int timeout_ms,
                          CallKind kind = CallKind::kOrdinary);

// Records a failure found locally before anything is sent, leaving the
// last-error text as it is; returns false for the caller to pass on.
bool refuse_locally(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* reason);

// A required pointer argument was null.
bool refuse_null_argument(zelto_handle_t* handle);

// A reply said success without what the call needs (a complete solution).
bool refuse_incomplete_reply(zelto_handle_t* handle);

}  // namespace zelto::ops

#endif
