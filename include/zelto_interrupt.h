/**
 * @file zelto_interrupt.h
 * @brief Addition to the flat interface: making the calls that wait on a
 *        handle give up at once.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there: a
 * call that nobody interrupts waits and returns exactly as before.  Meant
 * for a program's interrupt handling (a signal watcher thread, a stop
 * button), so that a call blocked for up to 100 s on a move does not hold
 * the program up.  Compiles as C99 and C++; exported from both libraries.
 */
#ifndef ZELTO_INTERRUPT_H
#define ZELTO_INTERRUPT_H

#include "zelto_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * [non-blocking] Makes every call on @p handle that is waiting when this is
 * called (for its turn behind calls of its service, for its send or for its
 * reply) give up at once.  Such a call returns false; when its request had
 * gone out, its reply is owed exactly as for a call that timed out (the
 * late reply is discarded, never taken by a later call); its failure record
 * (zelto_failure.h) has kind ZELTO_FAILURE_INTERRUPTED, and the handle's
 * last error reads "TCP command timeout" as for any call that gave up.
 * Calls begun after this returns are not affected.  A call that engages an
 * emergency stop is never interrupted.  A request line already being
 * written is finished first (bounded by the 3000 ms send time-out), since a
 * line cut part-way would end the connection.
 *
 * Not async-signal-safe: call it from an ordinary thread (for example one
 * that watches for signals), not from a signal handler.  Any thread.
 * @return false for a NULL or unregistered handle, true otherwise.
 */
ZELTO_API bool zelto_interrupt_calls(zelto_handle_t* handle);

#ifdef __cplusplus
}
#endif

#endif
