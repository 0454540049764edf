// Ctrl-C during a move (a blocking one, or one waiting to be accepted)
// stops the arms it moves: left alone, the controller would carry the move
// on to its target after zelto-cli is gone.
#ifndef ZELTO_TOOLS_CLI_STOP_ON_INTERRUPT_H
#define ZELTO_TOOLS_CLI_STOP_ON_INTERRUPT_H

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace zelto::cli {

// Runs `move`, a call that blocks while `arms` ("left", "right") move on
// `handle`.  A SIGINT or SIGTERM meanwhile engages the emergency stop of
// each of those arms on the same connection (which an emergency stop may
// use while the move waits), prints for each what it did and the command
// that releases it, and ends the process with status 130.  A second signal
// ends the process at once, should a stop itself hang.  Returns what `move`
// returned when no signal came.
bool run_stoppable_move(Session& session, zelto_handle_t* handle, const std::vector<std::string>& arms,
                        const std::string& operation, const std::function<bool()>& move);

}  // namespace zelto::cli

#endif
