// Shared steps of the operation families: build, send, await, read.
#ifndef ZELTO_OPS_EXCHANGE_H
#define ZELTO_OPS_EXCHANGE_H

#include <cstddef>

#include "codec/reply.h"
#include "zelto_api.h"
#include "zelto_failure.h"

namespace zelto::ops {

constexpr int kDefaultTimeoutMs = 1000;
constexpr int kHandTimeoutMs = 200;
constexpr int kBlockingMoveTimeoutMs = 100000;
constexpr size_t kReplyCapacity = 1024;
constexpr size_t kFrameListReplyCapacity = 4096;

// Sends a request text made by a builder, awaiting the reply filed under
// `awaited`, and releases the text whatever the outcome.  A null request
// (the builder could not allocate) returns false without sending.
bool exchange(zelto_handle_t* handle, char* request, const char* awaited, char* reply, size_t capacity,
              int timeout_ms);

// Reads a reply and records the calling thread's outcome of the call: a
// reply that is not JSON or lacks a boolean "success" as a bad reply, a
// "success" other than true as a refusal with the reply's reason.  The
// caller records the success once it has read what it needs.
codec::Reply read_recorded(zelto_handle_t* handle, const char* reply);

// Records a failure detected locally, before anything is sent; the
// specified last-error text is left as it is.
bool refuse_locally(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* reason);

// exchange() followed by the generic reply reader: true when "success" is true.
bool exchange_for_success(zelto_handle_t* handle, char* request, const char* awaited, int timeout_ms);

}  // namespace zelto::ops

#endif
