/**
 * @file zelto_reply_spin.h
 * @brief Addition to the flat interface: a handle's calls may spin briefly
 *        on the socket for their reply instead of sleeping at once.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there: a
 * handle without a spin (the default) waits for its replies exactly as
 * before.  Compiles as C99 and C++; exported from both libraries.
 *
 * What it buys and costs: on a handle with a spin, a call that is the only
 * call waiting on its connection (once the controller has answered a while
 * without copies of its replies; see the threads and time-outs page) reads
 * its own reply from the socket instead of being handed it by the command
 * thread, and looks at the socket without sleeping for up to the spin time
 * before it sleeps,
 * which saves the wake-up of a sleeping thread when the reply comes within
 * that time.  Measured against a loopback controller on a shared machine
 * (bench/transport_bench.cpp, BM_RoundTripSpin, 50 us): the round trip at
 * 0.75-0.79 times that of a plain sleeping socket instead of 1.14-1.15
 * times, for 12-39 us more processor time of the calling thread per call
 * (measured again at load 6-9: 16 us pinned, 26-39 us unpinned).
 * The price is processor time: the calling thread keeps its processor busy
 * for up to the spin time on every call that waits, the whole spin when the
 * reply is later than that.  Worth it only for a loop that calls back to
 * back to a controller that answers within microseconds, on a machine with
 * a processor to spare; never on a thread that shares its processor with
 * the one that answers (there it only adds the spin: measured no faster,
 * with a longer p99).  Calls that do not read their own reply (others wait
 * on the connection, or the controller sends copies) never spin.
 *
 * The limit that comes with reading one's own reply, which is why it is off
 * unless asked for: a calling thread kept from its processor holds back
 * every other reply on its connection, an emergency stop's included (the
 * stop itself still goes out at once).  Copies of replies are judged alike
 * on both roads (see the threads and time-outs page): a copy that the
 * controller writes later than the wait of two round trips every call makes
 * after its service's last reply, and that arrives after the next request
 * went out, answers that request whichever thread reads it, and the calls
 * behind it may each take the message before their own (measured on both
 * roads; see the page).  Use a spin only with a
 * controller that answers each request once, from threads that keep their
 * processor.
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
 * never spins, and no call on the handle reads its own reply; at most
 * ZELTO_REPLY_SPIN_MAX_US.  Takes effect for the calls
 * that begin waiting afterwards.  Any thread.
 * @return false for a NULL or unregistered handle or a value outside 0 to
 *         ZELTO_REPLY_SPIN_MAX_US (nothing changes then), true otherwise.
 */
ZELTO_API bool zelto_set_reply_spin(zelto_handle_t* handle, int microseconds);

#ifdef __cplusplus
}
#endif

#endif
