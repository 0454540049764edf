/*
 * Carries a request to the transport and turns the reply into a recorded outcome. The overloads
 * taking an owned text reject a null one and then forward to the plain-text overloads, which end
 * in send_command(). Where success matters, read_recorded() must follow a successful exchange(),
 * as exchange_for_success() does. The refuse helpers record a failure and return false, so callers
 * can return their result directly.
 */
#include "ops/exchange.h"

#include "texts/error_texts.h"
#include "transport/failure.h"

namespace zelto::ops {

bool exchange(zelto_handle_t* handle, const char* request, const char* awaited, char* reply, size_t capacity,
              int timeout_ms, CallKind kind) {
    return send_command(handle, request, reply, capacity, awaited, timeout_ms, kind);
}

bool exchange(zelto_handle_t* handle, codec::OwnedText request, const char* awaited, char* reply, size_t capacity,
              int timeout_ms) {
    if (request == nullptr) return refuse_locally(handle, ZELTO_FAILURE_BAD_ARGUMENT, texts::kNoMemory);
    // `request` is a by-value parameter and so stays alive until the inner exchange has returned.
    return exchange(handle, request.get(), awaited, reply, capacity, timeout_ms);
}

bool send_only(zelto_handle_t* handle, const char* request, const char* service) {
    char reply[kReplyCapacity];  // never read: nothing is awaited
    return exchange(handle, request, service, reply, sizeof reply, 0);
}

codec::Reply read_recorded(zelto_handle_t* handle, const char* reply) {
    codec::Reply read = codec::read_reply(reply);
    // The order of the tests matters: a refusal needs a tree to read the reason from, and a
    // missing "success" must be caught before the flag is judged, or it would be recorded as a
    // refusal.
    if (read.tree == nullptr) {
        // A reply cut at the call's buffer is no longer JSON; what it said
        // whole is the truer account.
        if (!transport::record_cut_reply(handle)) {
            transport::record_failure(handle, ZELTO_FAILURE_BAD_REPLY, texts::kReplyNotJson);
        }
    } else if (!read.has_success) {
        transport::record_failure(handle, ZELTO_FAILURE_BAD_REPLY, texts::kReplyIncomplete);
    } else if (!read.success) {
        transport::record_refusal(handle, read.tree.get());
    }
    return read;
}

bool exchange_for_success(zelto_handle_t* handle, codec::OwnedText request, const char* awaited, int timeout_ms) {
    if (request == nullptr) return refuse_locally(handle, ZELTO_FAILURE_BAD_ARGUMENT, texts::kNoMemory);
    return exchange_for_success(handle, request.get(), awaited, timeout_ms);
}

bool exchange_for_success(zelto_handle_t* handle, const char* request, const char* awaited, int timeout_ms,
                          CallKind kind) {
    char reply[kReplyCapacity];
    if (!exchange(handle, request, awaited, reply, sizeof reply, timeout_ms, kind)) return false;
    // The parsed tree is dropped here; callers that need other members use exchange() and
    // read_recorded() themselves.
    return read_recorded(handle, reply).success;
}

bool refuse_locally(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* reason) {
    transport::record_failure(handle, kind, reason);
    return false;
}

bool refuse_null_argument(zelto_handle_t* handle) {
    return refuse_locally(handle, ZELTO_FAILURE_BAD_ARGUMENT, texts::kNullArgument);
}

bool refuse_incomplete_reply(zelto_handle_t* handle) {
    return refuse_locally(handle, ZELTO_FAILURE_BAD_REPLY, texts::kReplyIncomplete);
}

}  // namespace zelto::ops
