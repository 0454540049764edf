/**
 * @file zelto_timeouts.h
 * @brief Every time-out and interval of the library, by name (an addition to
 * the flat interface).
 *
 * Each constant is a number of milliseconds.  The library's operations, the
 * C++ client layer, the Python module and zelto-cli take their bounds from
 * here, and docs/threads-and-timeouts.md names them in its tables, so a bound
 * is changed in one line.  The constants only document and configure the
 * build: changing one means rebuilding the library, and a program built
 * against other values still gets the library's.  The bounds of
 * zelto_set_state_resume() are beside it, in zelto_reconnect.h.  Compiles as C.
 */
#ifndef ZELTO_TIMEOUTS_H
#define ZELTO_TIMEOUTS_H

/** @name Reply waits of the flat calls, each counted from the request's send */
/** @{ */
/** Enabling or disabling an arm, zeroing, clearing errors, reading the controller information. */
#define ZELTO_ARM_CONTROL_TIMEOUT_MS 1000
/** An emergency stop, engaged or released (zelto_emergency_stop()). */
#define ZELTO_EMERGENCY_STOP_TIMEOUT_MS 1000
/** A move without `block`: until the controller accepted it. */
#define ZELTO_MOVE_TIMEOUT_MS 1000
/** A move with `block`: until the controller reports it done. */
#define ZELTO_BLOCKING_MOVE_TIMEOUT_MS 100000
/** Each request of forward and inverse kinematics and of the joint limits. */
#define ZELTO_KINEMATICS_TIMEOUT_MS 1000
/** Each tool and work frame call. */
#define ZELTO_FRAMES_TIMEOUT_MS 1000
/** Each hand command (zelto/hand_commands.h). */
#define ZELTO_HAND_TIMEOUT_MS 200
/** @} */

/**
 * The longest a reply stays owed to a call that gave up: the reply that
 * answers it is discarded on arrival and the next call of its service waits
 * for it, for the time-out of the call that gave up but never longer than
 * this.  An emergency stop's reply, engaging or releasing, stays owed for
 * the stop's whole time-out (ZELTO_EMERGENCY_STOP_TIMEOUT_MS) when that is
 * longer, so a later stop or release never takes it.  Per service: a call
 * behind a request that was never answered may wait this long for its turn
 * (within its own time-out), behind a stop the stop's time-out, and a longer
 * stop leaves the other services' waits as they were.
 */
#define ZELTO_OWED_REPLY_LIMIT_MS ZELTO_ARM_CONTROL_TIMEOUT_MS

/** @name Command connections */
/** @{ */
/** Opening a command connection (zelto_init(), each attempt of zelto_reconnect()). */
#define ZELTO_CONNECT_TIMEOUT_MS 3000
/** Writing one request line while the controller does not read, the wait for another writer included. */
#define ZELTO_SEND_TIMEOUT_MS 3000
/** Between the connect attempts of zelto_reconnect(). */
#define ZELTO_RECONNECT_RETRY_MS 250
/** Quiet on a command connection before the first keep-alive probe (whole seconds, at least one). */
#define ZELTO_KEEPALIVE_IDLE_MS 1000
/** Between keep-alive probes (whole seconds, at least one). */
#define ZELTO_KEEPALIVE_INTERVAL_MS 1000
/** Nothing at all back from the controller for this long (probes or data unacknowledged): the connection is lost. */
#define ZELTO_PEER_SILENCE_LIMIT_MS 3000
/** @} */

/** @name The library's receive threads and the state stream */
/** @{ */
/** The longest an idle receive thread sleeps without looking (a safety net: it wakes on every event). */
#define ZELTO_IDLE_WAKE_MS 5000
/** What zelto_start_state_monitor() waits before it returns, so the first states reach the callback. */
#define ZELTO_MONITOR_START_WAIT_MS 100
/** How often the state thread looks for a silent stream while the process has state connections. */
#define ZELTO_RELAY_WAKE_MS 50
/** A controller that streamed, then silent this long (or four of its intervals): the process takes the state port. */
#define ZELTO_TAKEOVER_SILENCE_MS 100
/** A controller silent longer than this is left alone: no more take-overs for it. */
#define ZELTO_TAKEOVER_WINDOW_MS 2000
/** A process out of descriptors tries to accept a waiting relay peer again after this long. */
#define ZELTO_RELAY_ACCEPT_PAUSE_MS 100
/** @} */

#endif
