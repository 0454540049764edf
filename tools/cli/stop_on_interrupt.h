// Ctrl-C during a blocking move stops the arm: left alone, the controller
// would carry the move on to its target after zelto-cli is gone.
#ifndef ZELTO_TOOLS_CLI_STOP_ON_INTERRUPT_H
#define ZELTO_TOOLS_CLI_STOP_ON_INTERRUPT_H

#include <functional>
#include <string>

#include "session.h"

namespace zelto::cli {

// Runs `move`, a call that blocks while `arm` moves on `handle`.  A SIGINT
// or SIGTERM meanwhile engages that arm's emergency stop on the same
// connection (which an emergency stop may use while the move waits), prints
// what it did and the command that releases it, and ends the process with
// status 130.  A second signal ends the process at once, should the stop
// itself hang.  Returns what `move` returned when no signal came.
bool run_stoppable_move(Session& session, zelto_handle_t* handle, const std::string& arm, const std::string& operation,
                        const std::function<bool()>& move);

}  // namespace zelto::cli

#endif
