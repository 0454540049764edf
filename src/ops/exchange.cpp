#include "ops/exchange.h"

#include <cstdlib>

#include "transport/command_channel.h"

namespace zelto::ops {

bool exchange(zelto_handle_t* handle, char* request, const char* awaited, char* reply, size_t capacity,
              int timeout_ms) {
    if (request == nullptr) return false;
    const bool sent = send_tcp_command(handle, request, reply, capacity, awaited, timeout_ms);
    std::free(request);
    return sent;
}

bool exchange_for_success(zelto_handle_t* handle, char* request, const char* awaited, int timeout_ms) {
    char reply[kReplyCapacity];
    if (!exchange(handle, request, awaited, reply, sizeof reply, timeout_ms)) return false;
    bool success = false;
    char* message = nullptr;
    if (!zelto_parse_response(reply, &success, &message)) return false;
    std::free(message);  // the message is informational and never stored
    return success;
}

}  // namespace zelto::ops
