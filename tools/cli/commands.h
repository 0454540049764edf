// Each command group registers its subcommands on the top-level parser.
#ifndef ZELTO_TOOLS_CLI_COMMANDS_H
#define ZELTO_TOOLS_CLI_COMMANDS_H

#include <CLI/CLI.hpp>

#include "session.h"

namespace zelto::cli {

// The callbacks registered here keep a reference to the session, so it must outlive parsing and
// the run of the action they store in it; the same holds for the frame commands.
void add_control_commands(CLI::App& app, Session& session);
void add_state_commands(CLI::App& app, Session& session);
void add_record_command(CLI::App& app, Session& session);
void add_motion_commands(CLI::App& app, Session& session);
void add_kinematics_commands(CLI::App& app, Session& session);
void add_frame_commands(CLI::App& app, Session& session);
void add_hand_commands(CLI::App& app, Session& session);
void add_view_command(CLI::App& app, Session& session);

}  // namespace zelto::cli

#endif
