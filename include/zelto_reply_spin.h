/**
 * @file zelto_reply_spin.h
 * @brief Addition to the flat interface: a handle's calls may spin briefly
 *        on the socket for their reply instead of sleeping at once.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there: a
 * handle without a spin (the default) waits for its replies exactly as
 * before.  Compiles as C99 and C++; exported from both libraries.
 *
 * What it buys and costs: a call that reads its own reply (the only call
 * waiting on its connection) looks at the socket without sleeping for up to
 * the spin time before it sleeps, which saves the wake-up of a sleeping
 * thread when the reply comes within that time (on a loopback controller
 * about a tenth of the round trip).  The price is processor time: the
 * calling thread keeps its processor busy for up to the spin time on every
 * call that waits, the whole spin when the reply is later than that.  Worth
 * it only for a loop that calls back to back to a controller that answers
 * within microseconds, on a machine with a processor to spare; never on a
 * thread that shares its processor with the one that answers.
 */
#ifndef ZELTO_REPLY_SPIN_H
#define ZELTO_REPLY_SPIN_H

#include "zelto_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Longest spin zelto_set_reply_spin() accepts, in microseconds. */
#define ZELTO_REPLY_SPIN_MAX_US 1000

/**
 * [non-blocking] Sets how long, in microseconds, each call on @p handle that
 * reads its own reply spins on the socket before it sleeps: 0 (the default)
 * never spins; at most ZELTO_REPLY_SPIN_MAX_US.  Takes effect for the calls
 * that begin waiting afterwards.  Any thread.
 * @return false for a NULL or unregistered handle or a value outside 0 to
 *         ZELTO_REPLY_SPIN_MAX_US (nothing changes then), true otherwise.
 */
ZELTO_API bool zelto_set_reply_spin(zelto_handle_t* handle, int microseconds);

#ifdef __cplusplus
}
#endif

#endif
