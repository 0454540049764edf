/**
 * @file zelto/client/timeouts.hpp
 * @brief The C++ client layer's own waits and intervals, and the flat
 *        library's (zelto_timeouts.h) as durations (an addition beside
 *        zelto_api.hpp).
 *
 * Each flat call the layer makes waits as long as the flat call does; the
 * layer adds only the waits below.  The Python module reads the same
 * constants.
 */
#ifndef ZELTO_CLIENT_TIMEOUTS_HPP
#define ZELTO_CLIENT_TIMEOUTS_HPP

#include <chrono>

#include "zelto_timeouts.h"

namespace zelto::client {

/** @name The flat library's bounds (zelto_timeouts.h), as durations */
/** @{ */
/** ZELTO_ARM_CONTROL_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kArmControlTimeout{ZELTO_ARM_CONTROL_TIMEOUT_MS};
/** ZELTO_EMERGENCY_STOP_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kEmergencyStopTimeout{ZELTO_EMERGENCY_STOP_TIMEOUT_MS};
/** ZELTO_MOVE_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kMoveTimeout{ZELTO_MOVE_TIMEOUT_MS};
/** ZELTO_BLOCKING_MOVE_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kBlockingMoveTimeout{ZELTO_BLOCKING_MOVE_TIMEOUT_MS};
/** ZELTO_KINEMATICS_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kKinematicsTimeout{ZELTO_KINEMATICS_TIMEOUT_MS};
/** ZELTO_FRAMES_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kFramesTimeout{ZELTO_FRAMES_TIMEOUT_MS};
/** ZELTO_HAND_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kHandTimeout{ZELTO_HAND_TIMEOUT_MS};
/** ZELTO_CONNECT_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kConnectTimeout{ZELTO_CONNECT_TIMEOUT_MS};
/** ZELTO_SEND_TIMEOUT_MS */
inline constexpr std::chrono::milliseconds kSendTimeout{ZELTO_SEND_TIMEOUT_MS};
/** ZELTO_RECONNECT_RETRY_MS */
inline constexpr std::chrono::milliseconds kReconnectRetry{ZELTO_RECONNECT_RETRY_MS};
/** @} */

/** @name The layer's own */
/** @{ */
/** Controller::reconnect()'s default time-out: how long it keeps trying. */
inline constexpr std::chrono::milliseconds kDefaultReconnectTimeout{3000};
/** SettleOptions::timeout's default: the longest wait_until_settled() waits. */
inline constexpr std::chrono::milliseconds kDefaultSettleTimeout{10000};
/** The default interval at which an interrupt check is asked while calls are under way. */
inline constexpr std::chrono::milliseconds kDefaultInterruptPoll{20};
/** How often a state wait looks at the latest state. */
inline constexpr std::chrono::milliseconds kStatePoll{1};
/** How often close() wakes the calls under way again while it waits for them to return. */
inline constexpr std::chrono::milliseconds kCloseRewake{5};
/**
 * The longest a call that an interrupt ended waits for that interrupt's
 * stops to be done before it throws Interrupted.  The stops go out at once,
 * each on a thread of its own, so they are done within a send and a stop's
 * reply wait; the margin (three of those) covers stops made one after
 * another when no thread can be started.  Follows the stop's time-out.
 */
inline constexpr std::chrono::milliseconds kInterruptStopsWait{3 * (kSendTimeout + kEmergencyStopTimeout)};
/** @} */

}  // namespace zelto::client

#endif
