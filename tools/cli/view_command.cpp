// "view": serves a live picture of both arms to a web browser.  Read-only:
// besides the state it only reads the joint limits; the page and the server
// send nothing that moves or changes the controller.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "view_feed.h"
#include "view_files.h"
#include "view_model.h"
#include "view_server.h"

namespace zelto::cli {
namespace {

struct ViewOptions {
    int port = 8090;
    std::string model;
    std::string listen = "127.0.0.1";
};

// The library's state callback carries no context; the one running view is
// it.  A delivery may still run after the monitor is stopped, so the feed is
// taken away under this mutex: once that is done no callback can touch it.
std::mutex g_view_feed_mutex;
ViewFeed* g_view_feed = nullptr;

void on_state(const zelto_full_state_t* state) {
    std::lock_guard<std::mutex> lock(g_view_feed_mutex);
    if (g_view_feed != nullptr && state != nullptr) {
        g_view_feed->push(*state);
    }
}

void set_view_feed(ViewFeed* feed) {
    std::lock_guard<std::mutex> lock(g_view_feed_mutex);
    g_view_feed = feed;
}

void on_error(int, const char*) {}

// The joint limits are read (never set) this often, so that limits changed
// from elsewhere show within a few seconds.
constexpr std::chrono::seconds kLimitsEvery{2};
// How often the serving loop looks for Ctrl-C and for limits due.
constexpr std::chrono::milliseconds kLookEvery{50};

// Reads both arms' joint limits into the feed: a getter, which moves and
// changes nothing on the controller.
void read_limits(zelto_handle_t* handle, ViewFeed& feed) {
    for (const zelto_arm_t arm : {ZELTO_ARM_LEFT, ZELTO_ARM_RIGHT}) {
        ViewFeed::Limits limits{};
        if (handle != nullptr && zelto_get_joint_limit(handle, arm, limits.upper, limits.lower)) {
            feed.set_limits(arm, limits);
        } else {
            feed.forget_limits(arm);
        }
    }
}

// The view's connection to the controller.  A controller that restarts
// knows nothing of this client; the library says the hello again while the
// stream is silent, so the view resumes by itself.
class ViewConnection {
public:
    explicit ViewConnection(const Session& options) : options_(options) {}

    bool open() {
        session_ = std::make_unique<Session>();
        session_->controller = options_.controller;
        session_->json = options_.json;
        session_->reads_state = true;  // the view shows the state stream
        if (session_->handle() == nullptr) {
            return false;
        }
        session_->resume_state_stream();
        zelto_start_state_monitor(on_state, on_error);
        return true;
    }

    void close() {
        zelto_stop_state_monitor();
        session_.reset();  // disconnects and stops the library's threads
    }

    // Null while closed.
    zelto_handle_t* handle() { return session_ ? session_->handle() : nullptr; }

private:
    const Session& options_;
    std::unique_ptr<Session> session_;
};

int run_view(Session& s, const ViewOptions& options) {
    const std::string model_path = options.model.empty() ? default_view_model_path() : options.model;
    std::string model_json;
    std::string error;
    if (!load_view_model(model_path, model_json, error)) {
        std::fprintf(stderr, "zelto-cli: view: the arm model does not parse: %s\n", error.c_str());
        return kExitUsage;
    }
    const std::string web_root = installed_data_path("view", ZELTO_INSTALLED_DATA_DIR);
    if (access((web_root + "/index.html").c_str(), R_OK) != 0) {
        return s.fail_with("view", "the page's files are missing from " + web_root);
    }

    ViewFeed feed;
    ViewServer server(feed, web_root, model_json);
    if (!server.bind(options.listen, options.port, error)) {
        return s.fail_with("view", error);
    }
    if (!server.loopback_only()) {
        std::fprintf(stderr, "zelto-cli: view: serving on %s: other machines can watch\n", options.listen.c_str());
    }
    set_view_feed(&feed);
    ViewConnection connection(s);
    if (!connection.open()) {
        set_view_feed(nullptr);
        return kExitFailed;
    }
    feed.start();
    server.start();

    // Before the address is out: whoever reads it may stop the view at once.
    install_interrupt_handler();
    // An IPv6 address goes in brackets, or the port would read as part of it.
    const bool ipv6 = options.listen.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + options.listen + "]" : options.listen;
    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/";
    if (s.json) {
        JsonDocument doc;
        cJSON_AddBoolToObject(doc.root(), "ok", true);
        cJSON_AddStringToObject(doc.root(), "operation", "view");
        cJSON_AddStringToObject(doc.root(), "url", url.c_str());
        doc.print();
    } else {
        std::printf("Live view of the controller at %s: open %s  (Ctrl-C to stop)\n", s.controller.c_str(),
                    url.c_str());
        std::fflush(stdout);
    }

    auto limits_read = std::chrono::steady_clock::now() - kLimitsEvery;
    while (!interrupted()) {
        std::this_thread::sleep_for(kLookEvery);
        const auto now = std::chrono::steady_clock::now();
        // A silent controller would hold each read for its whole time-out.
        if (now - limits_read >= kLimitsEvery && !feed.silent_for(ViewFeed::kStaleAfter)) {
            limits_read = now;
            read_limits(connection.handle(), feed);
        }
    }
    connection.close();
    set_view_feed(nullptr);
    feed.stop();
    server.stop();
    return kExitOk;
}

}  // namespace

void add_view_command(CLI::App& app, Session& s) {
    auto options = std::make_shared<ViewOptions>();
    CLI::App* cmd = app.add_subcommand("view", "Serve a live 3D view of both arms to a web browser (read-only)");
    cmd->add_option("--port", options->port, "TCP port to serve the page on (0: any free port)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--model", options->model, "Arm model file to draw (default: the simulator's model)")
        ->check(CLI::ExistingFile);
    cmd->add_option("--listen", options->listen,
                    "Address to serve on; anything but 127.0.0.1 lets other machines watch")
        ->capture_default_str();
    cmd->callback([&s, options] { s.action = [&s, options] { return run_view(s, *options); }; });
}

}  // namespace zelto::cli
