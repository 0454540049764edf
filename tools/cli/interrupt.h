// Ctrl-C (SIGINT) and SIGTERM end the live commands (watch, record) cleanly,
// so the connection is closed and recorded data is still written.
#ifndef ZELTO_TOOLS_CLI_INTERRUPT_H
#define ZELTO_TOOLS_CLI_INTERRUPT_H

namespace zelto::cli {

void install_interrupt_handler();
bool interrupted();

}  // namespace zelto::cli

#endif
