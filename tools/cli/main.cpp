// zelto-cli: check and drive a dual-arm controller from a shell.
//
// Exit status: 0 success, 1 a failed operation, 2 a usage error.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "session.h"
#include "usage_text.h"

namespace {

// When parsing stopped at a command group ("hand pava") without one of its
// commands, says which group and what it offers; CLI11 alone only says that
// "a subcommand is required".  Returns false when that is not the case.
bool report_missing_command(CLI::App& app) {
    CLI::App* group = &app;
    std::string path;
    while (!group->get_subcommands().empty()) {
        group = group->get_subcommands().front();
        path += (path.empty() ? "" : " ") + group->get_name();
    }
    const auto choices = group->get_subcommands([](CLI::App*) { return true; });
    if (choices.empty() || group->get_require_subcommand_min() == 0) {
        return false;
    }
    std::string names;
    for (const CLI::App* choice : choices) {
        names += (names.empty() ? "" : ", ") + choice->get_name();
    }
    const std::vector<std::string> rest = group->remaining();
    if (!rest.empty()) {
        std::fprintf(stderr, "zelto-cli: unknown command '%s%s%s'\n", path.c_str(), path.empty() ? "" : " ",
                     rest.front().c_str());
    }
    std::fprintf(stderr, "zelto-cli: '%s' needs a command: %s\nRun with --help for more information.\n",
                 path.empty() ? "zelto-cli" : path.c_str(), names.c_str());
    return true;
}

int run(int argc, char** argv) {
    using namespace zelto::cli;

    Session session;
    CLI::App app{"Command-line tool for the dual-arm robot controller", "zelto-cli"};
    app.formatter(usage_formatter());
    app.footer(
        "Units are those zelto-sim uses: joint positions and limits in radians, positions in metres, Euler angles "
        "in radians (rotation Rz(RZ)*Ry(RY)*Rx(RX)); a controller's own units may differ.\n");
    // Global options are accepted before or after the command.
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", ZELTO_API_VERSION);
    app.add_option("--controller,-c", session.controller, "Controller address (IPv4)")
        ->capture_default_str()
        ->check(ipv4_address_check())
        ->envname("ZELTO_CONTROLLER");
    app.add_flag("--json", session.json, "Print results as one line of JSON");

    add_control_commands(app, session);
    add_state_commands(app, session);
    add_record_command(app, session);
    add_motion_commands(app, session);
    add_kinematics_commands(app, session);
    add_frame_commands(app, session);
    add_hand_commands(app, session);
    add_view_command(app, session);

    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return "zelto-cli: " + usage_error_text(*failed, error) + "\nRun with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() != 0 && report_missing_command(app)) {
            return kExitUsage;
        }
        const int status = app.exit(error);
        return status == 0 ? kExitOk : kExitUsage;
    }
    if (!session.action) {
        std::fprintf(stderr, "zelto-cli: no command given; run with --help\n");
        return kExitUsage;
    }
    try {
        return session.action();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelto-cli: %s\n", error.what());
        return kExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Building the command table can throw too (out of memory); the tool
    // still ends with its own message and status.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelto-cli: %s\n", error.what());
        return zelto::cli::kExitFailed;
    }
}
