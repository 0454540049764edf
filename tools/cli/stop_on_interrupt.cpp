#include "stop_on_interrupt.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "arguments.h"
#include "failure_text.h"
#include "output.h"
#include "zelto/client/interrupts.hpp"
#include "zelto_failure.h"

namespace zelto::cli {
namespace {

constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, as shells report it

volatile std::sig_atomic_t g_signals = 0;
int g_signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls here: the first signal wakes the watcher,
// the second ends the process.
void on_signal(int) {
    if (g_signals++ > 0) {
        _exit(kInterruptedStatus);
    }
    const char byte = 1;
    (void)!write(g_signal_pipe[1], &byte, 1);
}

[[noreturn]] void stop_and_exit(Session& session, zelto_handle_t* handle, const std::vector<std::string>& arms,
                                const std::string& operation) {
    // Every stop goes out before anything is printed, all at once (each on a
    // thread of its own): one arm's stop waits for no reply to another's, so
    // a slow controller or a second Ctrl-C cannot hold a later stop back.
    std::vector<char> stopped(arms.size(), 0);
    std::vector<zelto_failure_t> failures(arms.size());
    auto stop = [&](size_t i) {
        stopped[i] = zelto_emergency_stop(handle, arm_from_name(arms[i]), true) ? 1 : 0;
        if (!stopped[i]) zelto_get_failure(handle, &failures[i]);
    };
    zelto::client::detail::run_all_at_once(arms.size(), stop);
    std::vector<std::string> reasons;
    for (size_t i = 0; i < arms.size(); ++i) {
        reasons.push_back(stopped[i] ? "" : describe_failure(failures[i], arms[i], session).message);
    }
    std::string release;
    std::string error;
    bool all_stopped = true;
    cJSON* stopped_arms = cJSON_CreateArray();
    for (size_t i = 0; i < arms.size(); ++i) {
        if (stopped[i]) {
            std::fprintf(stderr, "zelto-cli: %s interrupted: emergency stop engaged on the %s arm\n", operation.c_str(),
                         arms[i].c_str());
            release += (release.empty() ? "" : " && ") + session.command_line("release-emergency-stop " + arms[i]);
            cJSON_AddItemToArray(stopped_arms, cJSON_CreateString(arms[i].c_str()));
        } else {
            std::fprintf(stderr, "zelto-cli: %s interrupted: the emergency stop of the %s arm FAILED: %s\n",
                         operation.c_str(), arms[i].c_str(), reasons[i].c_str());
            error += (error.empty() ? "" : "; ") + arms[i] + " arm: " + reasons[i];
            all_stopped = false;
        }
    }
    if (!release.empty()) std::fprintf(stderr, "zelto-cli: release it with: %s\n", release.c_str());
    if (session.json) {
        JsonDocument doc;
        cJSON_AddBoolToObject(doc.root(), "ok", false);
        cJSON_AddStringToObject(doc.root(), "operation", operation.c_str());
        cJSON_AddBoolToObject(doc.root(), "interrupted", true);
        cJSON_AddBoolToObject(doc.root(), "emergency_stop", all_stopped);
        cJSON_AddItemToObject(doc.root(), "stopped", stopped_arms);
        if (!release.empty()) cJSON_AddStringToObject(doc.root(), "release", release.c_str());
        if (!error.empty()) cJSON_AddStringToObject(doc.root(), "error", error.c_str());
        doc.print();
    } else {
        cJSON_Delete(stopped_arms);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The move's call is still waiting on the main thread; the process ends
    // here and the system closes the connection.
    _exit(kInterruptedStatus);
}

}  // namespace

bool run_stoppable_move(Session& session, zelto_handle_t* handle, const std::vector<std::string>& arms,
                        const std::string& operation, const std::function<bool()>& move) {
    int finished[2] = {-1, -1};
    if (pipe(g_signal_pipe) != 0 || pipe(finished) != 0) {
        return move();  // no watcher: the move still runs, as without this guard
    }
    g_signals = 0;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous_int {};
    struct sigaction previous_term {};
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);

    std::thread watcher([&] {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {finished[0], POLLIN, 0}};
        // Each wake is either a signal or the end of the move; no timeout needed
        // beyond the move's own bound, which ends it through `finished`.
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {}
        if (fds[0].revents & POLLIN) {
            stop_and_exit(session, handle, arms, operation);
        }
    });
    const bool result = move();
    const char byte = 1;
    (void)!write(finished[1], &byte, 1);
    watcher.join();

    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    for (int fd : {g_signal_pipe[0], g_signal_pipe[1], finished[0], finished[1]}) {
        close(fd);
    }
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    return result;
}

}  // namespace zelto::cli
