/**
 * @file zelto_state_listener.h
 * @brief Addition to the flat interface: state listeners of one connection,
 *        and the time each state was received.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there: the
 * process-wide monitor (zelto_start_state_monitor) still receives every
 * stored state of every connection.  A listener receives only the states of
 * the connection it was added to, that is the datagrams of that
 * connection's controller (matched by the sender's address), so two
 * controllers that send identical datagrams never reach each other's
 * listeners, and a command-only connection's listeners are never called
 * with a state.  Listeners of one handle are independent of any other
 * program image in the process: each registration has its own function and
 * user pointer.
 *
 * Times are CLOCK_MONOTONIC nanoseconds, the clock of
 * std::chrono::steady_clock and Python's time.monotonic() on this system.
 *
 * Compiles as C99 and C++; exported from both libraries.
 */
#ifndef ZELTO_STATE_LISTENER_H
#define ZELTO_STATE_LISTENER_H

#include <stdint.h>

#include "zelto_api.h"
#include "zelto_failure.h"

#ifdef __cplusplus
extern "C" {
#endif

/** What a listener is told. */
typedef enum zelto_state_event_t {
    ZELTO_STATE_EVENT_STATE = 0,  /**< a datagram of this connection's controller: state != NULL */
    ZELTO_STATE_EVENT_SILENT = 1, /**< the stream went silent (reserved) */
    ZELTO_STATE_EVENT_RESUMED = 2 /**< the stream came back after ZELTO_STATE_EVENT_SILENT (reserved) */
} zelto_state_event_t;

/**
 * Called on the library's state thread with no library lock held.
 * @p state is the connection's new latest state (valid only during the
 * call), @p received_ns the CLOCK_MONOTONIC time its datagram was received
 * on this host.  No datagram is read while it runs, so it should be short.
 * It may add and remove listeners (its own included), read states and
 * disconnect connections (its own included: the connection is then freed
 * once this delivery is over); it must not call zelto_cleanup().
 */
typedef void (*zelto_state_listener_t)(zelto_handle_t* handle, zelto_state_event_t event,
                                       const zelto_full_state_t* state, int64_t received_ns, void* user);

/**
 * [non-blocking] Registers @p fn with @p user on @p handle: from the next
 * datagram of its controller on, @p fn is called once per datagram, in
 * arrival order, after the state is stored.  Up to 64 listeners per handle.
 * They end with the connection (zelto_disconnect, zelto_cleanup).  Any
 * thread.
 * @return a listener id > 0, unique within the process run; 0 for a NULL
 *         @p fn, a NULL or unregistered handle, or a full list.
 */
ZELTO_API int zelto_add_state_listener(zelto_handle_t* handle, zelto_state_listener_t fn, void* user);

/**
 * [blocking, until a call of this listener under way on the state thread has
 * returned; non-blocking on the state thread itself] Removes listener
 * @p listener_id of @p handle: on return it is not called again.  Called
 * from inside a listener it does not wait (the call under way is the
 * caller's own).
 * @return false for a NULL or unregistered handle or an id not registered
 *         on it; true otherwise.
 */
ZELTO_API bool zelto_remove_state_listener(zelto_handle_t* handle, int listener_id);

/**
 * [non-blocking] Copies the latest state of the connection into @p state, as
 * zelto_get_current_state() does, and the CLOCK_MONOTONIC time (ns) its
 * datagram was received into @p received_ns: 0 while the connection has no
 * state yet (a command-only connection never has one).  A connection that
 * starts from its controller's latest state starts with that state's time.
 * Either pointer may be NULL when that part is not wanted.
 * @return false for a NULL or unregistered handle (nothing copied); true otherwise.
 */
ZELTO_API bool zelto_get_current_state_stamped(zelto_handle_t* handle, zelto_full_state_t* state, int64_t* received_ns);

/**
 * [non-blocking] Why the connection receives no state, if it is known not
 * to: kind ZELTO_FAILURE_CONNECTION with the reason, for a command-only
 * connection ("a command-only connection receives no state") and for a
 * connection whose state port could not be bound ("the state port 8888
 * could not be bound: <system reason>") while no state of its controller has
 * reached it; ZELTO_FAILURE_NONE with "" otherwise.  A connection without
 * the port still receives its controller's states when another process of
 * this user holds the port (they are relayed), and from its first state on
 * this reports ZELTO_FAILURE_NONE.  Unlike zelto_get_failure() this is the
 * same for every thread, and no later call changes it.
 * @return false (out untouched) when @p out is NULL; for a NULL or
 *         unregistered handle true, with kind ZELTO_FAILURE_CONNECTION and
 *         reason "API not initialized"; true otherwise.
 */
ZELTO_API bool zelto_get_state_failure(zelto_handle_t* handle, zelto_failure_t* out);

#ifdef __cplusplus
}
#endif

#endif
