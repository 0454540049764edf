// Per-invocation state of zelto-cli: the global options, the command chosen
// by the parser, the connection it opens on demand and how results and
// failures are reported.
#pragma once

#include <functional>
#include <string>

#include "zelto_api.h"

namespace zelto_cli {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    std::string controller = "127.0.0.2";
    bool json = false;

    // Set by the chosen command's parse callback; run once parsing succeeded.
    std::function<int()> action;

    // Opens the connection on first use; prints why and returns null when
    // the controller cannot be reached.
    zelto_handle_t* handle();

    // Waits (bounded) for the first state datagram of this connection.
    bool wait_for_state(zelto_full_state_t& state, int timeout_ms);

    // Reports a failed operation: the library's last-error text when it has
    // one, else that the controller refused.  Returns kExitFailed.
    int fail(const std::string& operation);

    // Reports a failure with a text of the tool's own.  Returns kExitFailed.
    int fail_with(const std::string& operation, const std::string& reason);

    // Reports success of an operation without a result.  Returns kExitOk.
    int done(const std::string& operation);

private:
    zelto_handle_t* handle_ = nullptr;
    bool connect_failed_ = false;
};

}  // namespace zelto_cli
