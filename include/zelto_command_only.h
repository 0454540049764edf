/**
 * @file zelto_command_only.h
 * @brief Addition to the flat interface: connections that carry commands
 *        only and leave the state stream alone.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there:
 * zelto_init() still binds the state port and sends the hello.  Compiles as
 * C99 and C++; exported from both libraries.
 */
#ifndef ZELTO_COMMAND_ONLY_H
#define ZELTO_COMMAND_ONLY_H

#include "zelto_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * [blocking, up to 3000 ms for the connect] Like zelto_init(), but neither
 * binds the state port nor sends the hello datagram: the connection carries
 * commands only and never takes the state stream away from another process
 * on this machine.  Its latest state stays all zeros
 * (zelto_get_current_state() still succeeds and copies that), and the state
 * callback is never called for it.  Counts towards the five connections;
 * zelto_disconnect() and zelto_cleanup() close it as any other.  Any thread.
 * @return the handle, or NULL for the same reasons as zelto_init().
 */
ZELTO_API zelto_handle_t* zelto_init_command_only(const char* address);

#ifdef __cplusplus
}
#endif

#endif
