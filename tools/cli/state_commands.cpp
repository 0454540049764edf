// "state": one snapshot of both arms, or with --watch a live view that
// redraws in place (one JSON line per refresh with --json) and says when no
// state has arrived for longer than a few state periods.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "state_timing.h"

namespace zelto::cli {
namespace {

// Limits the wait for the first state, in the single snapshot and at the start of the live view
// alike.
constexpr int kFirstStateTimeoutMs = 2000;
constexpr int kRefreshMs = 100;
// 33 arrivals span 32 intervals, which is the history the typical interval is worked out from.
constexpr size_t kArrivalsKept = 33;

// Arrival times of the latest states, filled by the state callback.
std::mutex g_arrivals_mutex;
// Seconds since kClockStart, oldest first. Hold g_arrivals_mutex for each access, since the state
// callback adds to it while the refresh loop reads it.
std::deque<double> g_arrivals;
// A steady clock, so a change of the system time cannot make a state look stale or newer than it
// is.
const auto kClockStart = std::chrono::steady_clock::now();

double seconds_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - kClockStart).count(); }

// Only the moment of arrival matters here; the view fetches the state itself elsewhere. The time
// is taken before the lock, so waiting for the mutex does not make a state look late.
void on_state(const zelto_full_state_t*) {
    const double now = seconds_now();
    std::lock_guard<std::mutex> lock(g_arrivals_mutex);
    g_arrivals.push_back(now);
    if (g_arrivals.size() > kArrivalsKept) {
        g_arrivals.pop_front();
    }
}

// Monitor errors print nothing, which keeps them out of the redrawn view. A stream that stops
// shows through its age instead.
void on_error(int, const char*) {}

struct Freshness {
    double age_s;  // since the latest state arrived
    bool stale;
};

// Copies the times under the lock and does the arithmetic after releasing it, so the callback is
// held up only for the copy.
Freshness freshness() {
    std::vector<double> times;
    {
        std::lock_guard<std::mutex> lock(g_arrivals_mutex);
        times.assign(g_arrivals.begin(), g_arrivals.end());
    }
    // With no arrival noted there is nothing to measure from, so the result is age 0 and not
    // stale.
    if (times.empty()) {
        return {0, false};
    }
    const double age = seconds_now() - times.back();
    // The age is judged against the usual spacing of the recent arrivals, not against a fixed
    // limit, so the rule follows the rate of the stream.
    return {age, is_gap(age, typical_interval(times))};
}

struct StateOptions {
    bool watch = false;
    double seconds = 0.0;  // 0: until interrupted
};

// Without a freshness, as for a single snapshot, the JSON has no age or stale member. The text
// form never shows it; the live view adds that line itself.
void print_state(const Session& s, const zelto_full_state_t& state, const Freshness* fresh = nullptr) {
    if (s.json) {
        JsonDocument doc;
        cJSON_AddItemToObject(doc.root(), "state", full_state_to_json(state));
        if (fresh != nullptr) {
            cJSON_AddNumberToObject(doc.root(), "state_age_s", fresh->age_s);
            cJSON_AddBoolToObject(doc.root(), "stale", fresh->stale);
        }
        doc.print();
    } else {
        std::fputs(format_full_state(state).c_str(), stdout);
    }
}

std::string freshness_line(const Freshness& fresh) {
    char text[160];
    if (fresh.stale) {
        std::snprintf(text, sizeof text, "STALE: no state for %.1f s (the stream stopped or another program took it)",
                      fresh.age_s);
    } else {
        std::snprintf(text, sizeof text, "state received %.3f s ago", fresh.age_s);
    }
    return text;
}

int run_state_once(Session& s) {
    zelto_full_state_t state{};
    if (!s.wait_for_state(state, kFirstStateTimeoutMs)) {
        // A null handle means that the connection failed and was already reported, and asking
        // again does not reconnect. Otherwise the connection is there but gave no state, which
        // still has to be reported.
        return s.handle() == nullptr ? kExitFailed : s.no_state("state");
    }
    print_state(s, state);
    return kExitOk;
}

// The monitor is started before the wait, so that the first arrivals are already counted when the
// first frame is drawn. Once it runs, each way out has to stop it.
int run_state_watch(Session& s, const StateOptions& options) {
    if (!s.resume_state_stream()) {
        return kExitFailed;
    }
    if (!zelto_start_state_monitor(on_state, on_error)) {
        return s.fail_with("state", "cannot start the state monitor");
    }
    zelto_full_state_t state{};
    if (!s.wait_for_state(state, kFirstStateTimeoutMs)) {
        zelto_stop_state_monitor();
        return s.no_state("state");
    }
    install_interrupt_handler();
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(options.seconds);
    // Redrawing in place needs a terminal; into a pipe or a file each
    // refresh is written out plainly, one after the other.
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    if (!s.json && terminal) {
        std::fputs("\033[2J", stdout);  // clear once; later frames overwrite in place
    }
    while (!interrupted()) {
        zelto_get_current_state(s.handle(), &state);
        const Freshness fresh = freshness();
        if (s.json) {
            print_state(s, state, &fresh);
        } else if (!terminal) {
            std::fputs((format_full_state(state) + freshness_line(fresh) + "\n\n").c_str(), stdout);
            std::fflush(stdout);
        } else {
            // Home the cursor, clear each line's tail and everything below,
            // so the view does not flicker.
            std::string frame = "\033[H";
            std::string text = format_full_state(state);
            size_t begin = 0;
            // Every line of the text ends in a newline, so the loop takes all of it: for
            // "ab\ncd\n" it copies 0 to 2, then 3 to 5, and stops at 6. The code after each line
            // erases the rest of that row, where a longer line of the previous frame would
            // otherwise show through.
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
                frame += text.substr(begin, end - begin) + "\033[K\n";
                begin = end + 1;
            }
            frame += freshness_line(fresh) + "\033[K\n";
            frame += "(Ctrl-C to stop)\033[K\n\033[J";
            // The frame goes out as one string, so a half-built view is not put on the screen
            // piece by piece.
            std::fputs(frame.c_str(), stdout);
            std::fflush(stdout);
        }
        // Tested after drawing, so even a very short time shows one frame. With 0.25 s and a
        // refresh every 100 ms, the frames come at about 0, 0.1, 0.2 and 0.3 s, and the last one
        // ends the loop.
        if (options.seconds > 0 && std::chrono::steady_clock::now() - start >= limit) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRefreshMs));
    }
    zelto_stop_state_monitor();
    return kExitOk;
}

}  // namespace

// The options are shared with the stored action, which runs after this function has returned. A
// typed --seconds must be above 0 and needs --watch; the 0 that means no limit exists only as the
// default.
void add_state_commands(CLI::App& app, Session& s) {
    auto options = std::make_shared<StateOptions>();
    CLI::App* cmd = app.add_subcommand("state", "Show the latest state of both arms");
    CLI::Option* watch =
        cmd->add_flag("--watch,-w", options->watch,
                      "Keep refreshing: redrawn in place on a terminal, one refresh after another into a pipe or file");
    cmd->add_option("--seconds", options->seconds, "Stop watching after this many seconds (default: until Ctrl-C)")
        ->check(CLI::PositiveNumber)
        ->needs(watch);
    cmd->callback([&s, options] {
        // Set while parsing, before the action opens the connection; a command-only connection
        // would never deliver a state.
        s.reads_state = true;
        s.action = [&s, options] { return options->watch ? run_state_watch(s, *options) : run_state_once(s); };
    });
}

}  // namespace zelto::cli
