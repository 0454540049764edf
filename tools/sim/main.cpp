// zelto-sim: a stand-in for the dual-arm controller on a loopback address.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "model_file.h"
#include "server.h"
#include "sim_arm.h"

namespace zelto::sim {
namespace {

// This is a type that a signal handler may write. The server's run() receives the flag itself, so
// it can see the change while it is running.
volatile std::sig_atomic_t g_stop = 0;

// Setting a flag is all that happens here, because very little else is allowed inside a signal
// handler.
void request_stop(int) { g_stop = 1; }

std::string executable_dir() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    // readlink() adds no terminating zero, so the length it returned sets the end of the text.
    std::string text(path.data(), static_cast<std::size_t>(n));
    // A binary at /opt/zelto/bin/zelto-sim gives /opt/zelto/bin, and the caller's "/../share" then
    // leads to /opt/zelto/share.
    return text.substr(0, text.find_last_of('/'));
}

// The model beside the binary (an installed tree or the build tree), then
// the compiled-in install location.
std::string default_model_path() {
    const std::vector<std::string> candidates = {
        executable_dir() + "/../share/zelto/arm7.dh",
        ZELTO_SIM_INSTALLED_MODEL,
    };
    for (const std::string& path : candidates) {
        if (access(path.c_str(), R_OK) == 0) return path;
    }
    // With no readable candidate the last path is returned anyway, and a failure shows up when
    // run() loads the model.
    return candidates.back();
}

// The order matters: options and model are checked before the signal handlers are installed, and
// the handlers are in place before the server opens. A failure on the way returns 1 with a message
// on standard error.
int run(int argc, char** argv) {
    zelto::sim::ServerOptions options;
    std::string model_path;
    CLI::App app{"Simulated dual-arm controller: commands on ADDRESS:8080 (TCP), state on ADDRESS:8888 (UDP)."};
    app.add_option("--address", options.address, "IPv4 address to serve on (avoid 127.0.0.1, where clients listen)")
        ->check(CLI::ValidIPV4)
        ->capture_default_str();
    app.add_option("--rate", options.rate_hz, "State datagrams per second")
        ->check(CLI::Range(1.0, 5000.0))
        ->capture_default_str();
    app.add_option("--idle-timeout", options.idle_timeout_s,
                   "Seconds after which a client that sends nothing and waits for nothing is closed (0: never)")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--subscriber-timeout", options.subscriber_timeout_s,
                   "Seconds a state subscriber is kept after nothing listens at its address any more")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    // The existence check applies only to a path given by the user; left out, model_path stays
    // empty and the default is looked up after parsing.
    app.add_option("--model", model_path, "Arm model file (Denavit-Hartenberg rows and limits)")
        ->check(CLI::ExistingFile);
    app.add_flag("--verbose", options.verbose, "Log requests, replies and clients to standard error");
    app.footer(
        "Up to 64 command clients at once; when every place is taken, a new client takes the place of the one idle "
        "longest. A state subscriber stays until datagrams to its address have found no listener for "
        "--subscriber-timeout seconds; its next hello refreshes it.");
    // This macro returns from run() by itself, on bad options and also after printing the help
    // text.
    CLI11_PARSE(app, argc, argv);

    if (model_path.empty()) model_path = zelto::sim::default_model_path();
    zelto::sim::ArmParameters parameters;
    std::string error;
    if (!zelto::sim::load_model_file(model_path, parameters, error)) {
        std::fprintf(stderr, "zelto-sim: %s\n", error.c_str());
        return 1;
    }

    // The braces zero the flags, so SA_RESTART is not set and a blocking wait such as poll() ends
    // with EINTR when a signal comes, instead of sleeping on.
    struct sigaction action {};
    action.sa_handler = zelto::sim::request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a closed pipe or socket then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Both arms start from the same model parameters. They are declared before the server that is
    // given them, so they are destroyed after it.
    zelto::sim::SimArm left("left", parameters, 0.0);
    zelto::sim::SimArm right("right", parameters, 0.0);
    zelto::sim::Server server(options, left, right);
    if (!server.open(error)) {
        std::fprintf(stderr, "zelto-sim: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "zelto-sim: serving on %s (commands :%d, state :%d at %g Hz), model %s\n",
                 options.address.c_str(), zelto::sim::kCommandPort, zelto::sim::kStatePort, options.rate_hz,
                 model_path.c_str());
    // Serves on this thread; once it returns, the process ends with status 0.
    server.run(zelto::sim::g_stop);
    std::fprintf(stderr, "zelto-sim: stopped\n");
    return 0;
}

}  // namespace
}  // namespace zelto::sim

int main(int argc, char** argv) {
    // Anything thrown (out of memory while planning, say) ends the simulator
    // with its own message instead of an abort.
    try {
        return zelto::sim::run(argc, argv);
    } catch (const std::exception& error) {
        // The arms and server are already destroyed here, since leaving run() unwound them. The
        // status is 1, as for a failed start.
        std::fprintf(stderr, "zelto-sim: %s\n", error.what());
        return 1;
    }
}
