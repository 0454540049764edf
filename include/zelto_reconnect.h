/**
 * @file zelto_reconnect.h
 * @brief Addition to the flat interface: a new command connection in place
 *        of a lost one, and a state stream that resumes by itself.
 *
 * Not part of the interface of zelto_api.h, and changes nothing there: a
 * lost connection still fails every command at once, and nothing here runs
 * unless the application asks for it.  Compiles as C99 and C++; exported
 * from both libraries.
 *
 * Nothing here ever sends a command on the application's behalf.  A
 * reconnect does not repeat a command that was under way when the
 * connection dropped (that call has failed with ZELTO_FAILURE_CONNECTION),
 * never releases an emergency stop and never enables an arm.  After a
 * reconnect the controller may be another run of it (restarted after a
 * fault) or may have been driven by someone else meanwhile: read the state
 * and ask the controller before the next move, as after a fresh
 * zelto_init().
 */
#ifndef ZELTO_RECONNECT_H
#define ZELTO_RECONNECT_H

#include "zelto_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * [blocking, up to @p timeout_ms + 3000 ms] Opens a new command connection
 * to the controller address of @p handle (lost or not) and puts it in the
 * place of the old one, which is closed: calls still waiting on the old one
 * fail with ZELTO_FAILURE_CONNECTION, and nothing they sent is sent again.
 * Tries to connect every 250 ms until one attempt succeeds or
 * @p timeout_ms has passed (at least one attempt; each attempt may take up
 * to 3000 ms, and a refused one prints "connect error: ..." as zelto_init()
 * does).
 *
 * Carried over to the new handle: the table position (so the same handle
 * number), the latest state and its receipt time, the state socket, the
 * state listeners (zelto_state_listener.h, with their ids) and the state
 * resume setting below; the hello is said again, since a restarted
 * controller has forgotten it.  Started afresh: the failure records and the
 * follow refusal counts (zelto_failure.h), and the last-error text.  A
 * command-only connection stays command-only.
 *
 * Must not be called from a state listener or the state callback.
 * @param handle the connection to replace (lost or not).
 * @param timeout_ms how long to keep trying; 0 or less: one attempt.
 * @return the new handle, to be used from now on; the old handle is no
 *         longer valid once this returns it.  NULL when no connection could
 *         be made: the old handle stays as it was, and zelto_get_failure()
 *         on it tells why (ZELTO_FAILURE_CONNECTION and the connect's reason
 *         text).  NULL, with nothing recorded, for a NULL or unregistered
 *         handle, or when the handle was disconnected meanwhile.
 */
ZELTO_API zelto_handle_t* zelto_reconnect(zelto_handle_t* handle, int timeout_ms);

/** Shortest silence zelto_set_state_resume() accepts (ms). */
#define ZELTO_STATE_RESUME_MIN_MS 100
/** Longest silence zelto_set_state_resume() accepts (ms). */
#define ZELTO_STATE_RESUME_MAX_MS 60000

/**
 * [non-blocking] Opt-in for programs that only watch the state (loggers,
 * monitors, viewers): keeps the state stream of @p handle going across a
 * controller restart or a pulled cable.  Once no datagram of its controller
 * has arrived for @p silence_ms (counted from this call when none arrived
 * since), its state listeners are told ZELTO_STATE_EVENT_SILENT once (state
 * NULL, received_ns the time of the latest state, 0 for none), and the
 * hello is sent again at once and then every @p silence_ms until a datagram
 * arrives; the listeners are then told ZELTO_STATE_EVENT_RESUMED (state
 * NULL, received_ns that datagram's time) before its
 * ZELTO_STATE_EVENT_STATE.  The state's receipt time shows the silence
 * meanwhile (zelto_get_current_state_stamped()).  This works on a lost
 * connection too, whose state keeps arriving; its commands still fail with
 * ZELTO_FAILURE_CONNECTION until zelto_reconnect().
 * @param handle a connection opened with zelto_init() (lost or not).
 * @param silence_ms ZELTO_STATE_RESUME_MIN_MS to ZELTO_STATE_RESUME_MAX_MS;
 *        0 turns it off.
 * @return false for a NULL or unregistered handle, a command-only
 *         connection or a silence out of range (nothing changed).
 */
ZELTO_API bool zelto_set_state_resume(zelto_handle_t* handle, int silence_ms);

#ifdef __cplusplus
}
#endif

#endif
