// Shared steps of the operation families: build, send, await, read.
#ifndef ZELTO_OPS_EXCHANGE_H
#define ZELTO_OPS_EXCHANGE_H

#include <cstddef>

#include "zelto_api.h"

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

// exchange() followed by the generic reply reader: true when "success" is true.
bool exchange_for_success(zelto_handle_t* handle, char* request, const char* awaited, int timeout_ms);

}  // namespace zelto::ops

#endif
