// Per-invocation state of zelto-cli: the global options, the command chosen
// by the parser, the connection it opens on demand and how results and
// failures are reported.
#ifndef ZELTO_TOOLS_CLI_SESSION_H
#define ZELTO_TOOLS_CLI_SESSION_H

#include <functional>
#include <string>

#include "zelto_api.h"

namespace zelto::cli {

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
    // Set by the parse callback of a command that reads the state stream.
    // Every other command opens a command-only connection, which neither
    // binds the state port nor says hello, so it never takes the stream
    // away from another zelto-cli (or any other program) on this machine.
    bool reads_state = false;

    // Set by the chosen command's parse callback; run once parsing succeeded.
    std::function<int()> action;

    // Opens the connection on first use (with state only when reads_state
    // is set); prints why and returns null when the controller cannot be
    // reached.
    zelto_handle_t* handle();

    // For the commands that watch the state: after this long without a state
    // the library says the hello again, every this often, so the stream
    // resumes by itself once a restarted controller answers.
    static constexpr int kStateResumeMs = 500;
    // Turns that on for the connection (opened on first use); false when it
    // cannot be opened or reads no state.
    bool resume_state_stream();

    // Waits (bounded) for the first state datagram of this connection; gives
    // up at once when the connection cannot get any (its state port could
    // not be bound).
    bool wait_for_state(zelto_full_state_t& state, int timeout_ms);

    // Reports that no state came: why, when the library knows (the state
    // port could not be bound), else "no state received from the
    // controller".  Returns kExitFailed.
    int no_state(const std::string& operation);

    // Reports a failed operation with the kind and reason of the failure
    // (zelto_failure.h), and a hint where one helps: "refused by the
    // controller: Emergency stop is active" and how to release it.  `arm`
    // names the arm the operation addressed, for the hints ("" for none).
    // Returns kExitFailed.
    int fail(const std::string& operation, const std::string& arm = "");

    // Reports a failure with a text of the tool's own.  Returns kExitFailed.
    int fail_with(const std::string& operation, const std::string& reason, const std::string& kind = "",
                  const std::string& hint = "");

    // "zelto-cli [--controller ADDRESS] ARGS", as a user would type it.
    std::string command_line(const std::string& args) const;

    // Reports success of an operation without a result.  Returns kExitOk.
    int done(const std::string& operation);

private:
    zelto_handle_t* handle_ = nullptr;
    bool connect_failed_ = false;
};

}  // namespace zelto::cli

#endif
