/**
 * @file zelto/client/error.hpp
 * @brief Exceptions of the C++ client layer (an addition beside zelto_api.hpp).
 *
 * Every failed operation of the client layer throws an Error carrying the
 * failure's kind and reason as zelto_get_failure() reports them; what() is
 * the reason ("Emergency stop is active", "TCP command timeout", ...).  One
 * subclass per family of kinds lets a program catch what it can handle.
 */
#ifndef ZELTO_CLIENT_ERROR_HPP
#define ZELTO_CLIENT_ERROR_HPP

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zelto/client/types.hpp"
#include "zelto_failure.h"

namespace zelto::client {

/** A failed operation: its kind and the reason (what()). */
class Error : public std::runtime_error {
public:
    /** A failure of @p kind; @p reason becomes what(). */
    Error(zelto_failure_kind_t kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
    /** The kind of failure. */
    zelto_failure_kind_t kind() const noexcept { return kind_; }
    /** The kind's short name ("refused", "timeout", ...). */
    const char* kind_name() const noexcept { return zelto_failure_kind_name(kind_); }

private:
    zelto_failure_kind_t kind_;
};

/** The controller answered and refused (kind ZELTO_FAILURE_REFUSED); what() is its reason. */
class Refused : public Error {
public:
    using Error::Error;
};

/**
 * No answer in time (kind ZELTO_FAILURE_TIMEOUT), the call's time-out ended
 * before its turn to send came (ZELTO_FAILURE_NOT_SENT: nothing was sent),
 * or a wait of this layer ran out.
 */
class Timeout : public Error {
public:
    using Error::Error;
};

/**
 * A state wait given a largest age ended because the latest state is older
 * than that (kind ZELTO_FAILURE_TIMEOUT): the stream has stopped for longer
 * than the caller accepts.
 */
class StaleState : public Timeout {
public:
    /** @p what: the wait ("no new state"); @p age: of the latest state, or since the call when @p had_state is false.
     */
    StaleState(const std::string& what, std::chrono::nanoseconds age, std::chrono::nanoseconds max_age, bool had_state)
        : Timeout(ZELTO_FAILURE_TIMEOUT, what + (had_state ? ": the latest state is " : ": no state for ") +
                                             std::to_string(to_ms(age)) + " ms" +
                                             (had_state ? " old, more than the largest age of " : ", more than ") +
                                             std::to_string(to_ms(max_age)) + " ms"),
          age_(age) {}
    /** How old the latest state was (or how long the wait ran without any). */
    std::chrono::nanoseconds age() const noexcept { return age_; }

private:
    static long long to_ms(std::chrono::nanoseconds d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    std::chrono::nanoseconds age_;
};

/** Not connected, lost, closed, or the request could not be sent (ZELTO_FAILURE_CONNECTION, _SEND). */
class ConnectionError : public Error {
public:
    using Error::Error;
};

/**
 * Refused by the library: a bad value, joints out of limits, not finite, too
 * long; all before sending, except an inverse kinematics solution outside the
 * limits.
 */
class InvalidArgument : public Error {
public:
    using Error::Error;
};

/** One emergency stop that an interrupt engaged, or tried to. */
struct ArmStop {
    std::string address;  /**< the controller's address */
    Arm arm = Arm::left;  /**< the arm */
    bool engaged = false; /**< true when the controller accepted the stop */
    std::string reason;   /**< why not, when it was not accepted */
};

/**
 * A call ended because the process was interrupted: a StopOnSignal guard
 * caught a signal, a connection's interrupt check asked to stop, or
 * interrupt_all() was called.  Before this is thrown, every arm that the
 * process had commanded to move, on every open connection, has had its
 * emergency stop engaged; stops() lists them (empty when no arm was
 * moving) and what() names each with the call that releases it.
 * Kind ZELTO_FAILURE_INTERRUPTED ("interrupted").
 */
class Interrupted : public Error {
public:
    /** @p what becomes what(); @p stops the emergency stops the interrupt engaged. */
    explicit Interrupted(const std::string& what, std::vector<ArmStop> stops = {})
        : Error(ZELTO_FAILURE_INTERRUPTED, what), stops_(std::move(stops)) {}
    /** The emergency stops engaged (or tried) before this was thrown. */
    const std::vector<ArmStop>& stops() const noexcept { return stops_; }
    /** True when every stop in stops() was accepted. */
    bool all_stopped() const noexcept {
        for (const ArmStop& stop : stops_) {
            if (!stop.engaged) return false;
        }
        return true;
    }

private:
    std::vector<ArmStop> stops_;
};

/**
 * "interrupted", then for each stop "; emergency stop of the left arm engaged
 * (127.0.0.2)" or "; emergency stop of the left arm (127.0.0.2) FAILED:
 * reason", then "; release with " and @p release of each engaged stop.
 */
template <typename Release>
std::string describe_interrupt(const std::vector<ArmStop>& stops, Release release) {
    std::string text = "interrupted";
    std::string releases;
    for (const ArmStop& stop : stops) {
        const std::string arm = arm_name(stop.arm);
        if (stop.engaged) {
            text += "; emergency stop of the " + arm + " arm engaged (" + stop.address + ")";
            releases += (releases.empty() ? "" : ", ") + release(stop);
        } else {
            text += "; emergency stop of the " + arm + " arm (" + stop.address + ") FAILED: " + stop.reason;
        }
    }
    if (!releases.empty()) text += "; release with " + releases;
    return text;
}

/** describe_interrupt() with the C++ calls that release each stop. */
inline std::string describe_interrupt(const std::vector<ArmStop>& stops) {
    return describe_interrupt(stops, [](const ArmStop& stop) {
        return std::string("release_emergency_stop(Arm::") + arm_name(stop.arm) + ")";
    });
}

/** Throws the subclass of Error that matches @p kind, with @p reason as what(). */
[[noreturn]] inline void throw_failure(zelto_failure_kind_t kind, const std::string& reason) {
    switch (kind) {
        case ZELTO_FAILURE_REFUSED:
            throw Refused(kind, reason);
        case ZELTO_FAILURE_TIMEOUT:
        case ZELTO_FAILURE_NOT_SENT:
            throw Timeout(kind, reason);
        case ZELTO_FAILURE_CONNECTION:
        case ZELTO_FAILURE_SEND:
            throw ConnectionError(kind, reason);
        case ZELTO_FAILURE_BAD_ARGUMENT:
        case ZELTO_FAILURE_OUT_OF_LIMITS:
        case ZELTO_FAILURE_NOT_FINITE:
        case ZELTO_FAILURE_TOO_LONG:
            throw InvalidArgument(kind, reason);
        case ZELTO_FAILURE_INTERRUPTED:
            throw Interrupted(reason);
        default:
            throw Error(kind, reason);
    }
}

/** Throws what zelto_get_failure() reports for @p failure (kind none: a failure without a recorded reason). */
[[noreturn]] inline void throw_failure(const zelto_failure_t& failure) {
    if (failure.kind == ZELTO_FAILURE_NONE && failure.reason[0] == '\0') {
        throw Error(ZELTO_FAILURE_NONE, "the call failed without a recorded reason");
    }
    throw_failure(failure.kind, std::string(failure.reason));
}

}  // namespace zelto::client

#endif
