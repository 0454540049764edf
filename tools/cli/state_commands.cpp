// "state": one snapshot of both arms, or with --watch a live view that
// redraws in place (one JSON line per refresh with --json).
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands.h"
#include "interrupt.h"
#include "output.h"

namespace zelto_cli {
namespace {

constexpr int kFirstStateTimeoutMs = 2000;
constexpr int kRefreshMs = 100;

struct StateOptions {
    bool watch = false;
    double seconds = 0.0;  // 0: until interrupted
};

void print_state(const Session& s, const zelto_full_state_t& state) {
    if (s.json) {
        JsonDocument doc;
        cJSON_AddItemToObject(doc.root(), "state", full_state_to_json(state));
        doc.print();
    } else {
        std::fputs(format_full_state(state).c_str(), stdout);
    }
}

int run_state_once(Session& s) {
    zelto_full_state_t state{};
    if (!s.wait_for_state(state, kFirstStateTimeoutMs)) {
        return s.handle() == nullptr ? kExitFailed : s.fail_with("state", "no state received from the controller");
    }
    print_state(s, state);
    return kExitOk;
}

int run_state_watch(Session& s, const StateOptions& options) {
    zelto_full_state_t state{};
    if (!s.wait_for_state(state, kFirstStateTimeoutMs)) {
        return s.handle() == nullptr ? kExitFailed : s.fail_with("state", "no state received from the controller");
    }
    install_interrupt_handler();
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(options.seconds);
    if (!s.json) {
        std::fputs("\033[2J", stdout);  // clear once; later frames overwrite in place
    }
    while (!interrupted()) {
        zelto_get_current_state(s.handle(), &state);
        if (s.json) {
            print_state(s, state);
        } else {
            // Home the cursor, clear each line's tail and everything below,
            // so the view does not flicker.
            std::string frame = "\033[H";
            std::string text = format_full_state(state);
            size_t begin = 0;
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
                frame += text.substr(begin, end - begin) + "\033[K\n";
                begin = end + 1;
            }
            frame += "(Ctrl-C to stop)\033[K\n\033[J";
            std::fputs(frame.c_str(), stdout);
            std::fflush(stdout);
        }
        if (options.seconds > 0 && std::chrono::steady_clock::now() - start >= limit) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRefreshMs));
    }
    return kExitOk;
}

}  // namespace

void add_state_commands(CLI::App& app, Session& s) {
    auto options = std::make_shared<StateOptions>();
    CLI::App* cmd = app.add_subcommand("state", "Show the latest state of both arms");
    CLI::Option* watch = cmd->add_flag("--watch,-w", options->watch, "Keep refreshing the view in place");
    cmd->add_option("--seconds", options->seconds, "Stop watching after this many seconds (default: until Ctrl-C)")
        ->check(CLI::PositiveNumber)
        ->needs(watch);
    cmd->callback([&s, options] {
        s.action = [&s, options] { return options->watch ? run_state_watch(s, *options) : run_state_once(s); };
    });
}

}  // namespace zelto_cli
