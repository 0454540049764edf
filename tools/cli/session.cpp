/*
 * Connects to the controller when a command first needs it and turns outcomes into messages and
 * exit statuses. The value of reads_state at the first handle() call decides the kind of
 * connection, which is then kept until the session ends, so it must be set before that. The
 * failure reports all end in fail_with, which writes text to standard error and, with json set,
 * also a document to standard output.
 */
#include "session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "failure_text.h"
#include "output.h"
#include "zelto_command_only.h"
#include "zelto_failure.h"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"

namespace zelto::cli {

// A session that never connected makes no library call here.
Session::~Session() {
    if (handle_ != nullptr) {
        zelto_disconnect(handle_);
        zelto_cleanup();
    }
}

// A failed attempt is remembered: later calls return null without trying again or printing the
// error twice.
zelto_handle_t* Session::handle() {
    if (handle_ == nullptr && !connect_failed_) {
        // The library prints its connect diagnostics on standard output;
        // send them to standard error so that results stay machine-readable.
        std::fflush(stdout);
        // The redirection works on the descriptor, so it catches whatever the library writes
        // there. This duplicate is what restores standard output; if it cannot be made, the
        // connection is still attempted without redirection.
        const int saved_stdout = dup(STDOUT_FILENO);
        if (saved_stdout >= 0) {
            dup2(STDERR_FILENO, STDOUT_FILENO);
        }
        handle_ = reads_state ? zelto_init(controller.c_str()) : zelto_init_command_only(controller.c_str());
        // Text still buffered must leave while the descriptor points to standard error, or it
        // would appear among the results after the restore.
        std::fflush(stdout);
        if (saved_stdout >= 0) {
            dup2(saved_stdout, STDOUT_FILENO);
            close(saved_stdout);
        }
        if (handle_ == nullptr) {
            connect_failed_ = true;
            // Reported only after the restore, so that the JSON form reaches the real standard
            // output.
            fail_with("connect", "cannot connect to the controller at " + controller);
        }
    }
    return handle_;
}

bool Session::resume_state_stream() {
    zelto_handle_t* h = handle();
    return h != nullptr && reads_state && zelto_set_state_resume(h, kStateResumeMs);
}

// One non-zero field is enough, so a state with timestamp 0 still counts if it carries a joint
// name or a header stamp. An all-zero state counts as not received.
static bool state_received(const zelto_full_state_t& state) {
    return state.timestamp != 0 || state.left.names[0][0] != '\0' || state.right.names[0][0] != '\0' ||
           state.left.header.sec != 0 || state.left.header.nanosec != 0;
}

bool Session::wait_for_state(zelto_full_state_t& state, int timeout_ms) {
    zelto_handle_t* h = handle();
    if (h == nullptr || !reads_state) {
        return false;  // a command-only connection is never given state
    }
    constexpr int kPollMs = 10;
    // Counts the sleeps and not a clock, so the time spent in the calls comes on top. A timeout of
    // 2000 looks 201 times, and a timeout of 0 looks once.
    for (int waited = 0; waited <= timeout_ms; waited += kPollMs) {
        if (zelto_get_current_state(h, &state) && state_received(state)) {
            return true;
        }
        // Asked only after looking for a state, so a state that did arrive wins over a recorded
        // failure.
        zelto_failure_t why{};
        if (zelto_get_state_failure(h, &why) && why.kind != ZELTO_FAILURE_NONE) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

int Session::no_state(const std::string& operation) {
    zelto_failure_t why{};
    // Uses handle_ and not handle(), so that reporting a failure never opens a connection.
    if (handle_ != nullptr && zelto_get_state_failure(handle_, &why) && why.kind != ZELTO_FAILURE_NONE) {
        return fail_with(operation, why.reason, zelto_failure_kind_name(why.kind));
    }
    return fail_with(operation, "no state received from the controller");
}

int Session::fail(const std::string& operation, const std::string& arm) {
    zelto_failure_t failure{};
    if (handle_ == nullptr || !zelto_get_failure(handle_, &failure) || failure.kind == ZELTO_FAILURE_NONE) {
        return fail_with(operation, "the call failed without a recorded reason");
    }
    const FailureText text = describe_failure(failure, arm, *this);
    return fail_with(operation, text.message, zelto_failure_kind_name(failure.kind), text.hint);
}

int Session::fail_with(const std::string& operation, const std::string& reason, const std::string& kind,
                       const std::string& hint) {
    std::fprintf(stderr, "zelto-cli: %s failed: %s\n", operation.c_str(), reason.c_str());
    if (!hint.empty()) {
        std::fprintf(stderr, "zelto-cli: %s\n", hint.c_str());
    }
    if (json) {
        JsonDocument doc;
        cJSON_AddBoolToObject(doc.root(), "ok", false);
        cJSON_AddStringToObject(doc.root(), "operation", operation.c_str());
        cJSON_AddStringToObject(doc.root(), "error", reason.c_str());
        if (!kind.empty()) {
            cJSON_AddStringToObject(doc.root(), "kind", kind.c_str());
        }
        if (!hint.empty()) {
            cJSON_AddStringToObject(doc.root(), "hint", hint.c_str());
        }
        doc.print();
    }
    return kExitFailed;
}

std::string Session::command_line(const std::string& args) const {
    // Must equal the initial value of controller in the class, so that the option appears only
    // when it is needed: "state" gives "zelto-cli state", or "zelto-cli --controller ADDRESS
    // state" for another controller.
    const bool default_controller = controller == "127.0.0.2";
    return std::string("zelto-cli ") + (default_controller ? "" : "--controller " + controller + " ") + args;
}

int Session::done(const std::string& operation) {
    if (json) {
        JsonDocument doc;
        cJSON_AddBoolToObject(doc.root(), "ok", true);
        cJSON_AddStringToObject(doc.root(), "operation", operation.c_str());
        doc.print();
    } else {
        std::printf("%s: OK\n", operation.c_str());
    }
    return kExitOk;
}

}  // namespace zelto::cli
