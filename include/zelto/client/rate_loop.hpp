/**
 * @file zelto/client/rate_loop.hpp
 * @brief A fixed-rate loop for follow targets and other periodic work (an
 *        addition beside zelto_api.hpp).
 *
 * Ticks fall on absolute deadlines of the monotonic clock, start + n x
 * period, so a late wake-up never shifts the ones after it.  When the work
 * of one tick runs past the next deadline, the deadlines already passed are
 * skipped (the tick index keeps counting nominal periods, so index x period
 * stays the tick's time) and the overrun is counted.  Neither the Ticker nor
 * run_at_rate() allocates per tick.
 *
 * Both take RealtimeOptions (realtime.hpp): SCHED_FIFO, CPU affinity, locked
 * and pre-faulted memory, applied to the thread that ticks before the first
 * tick, reported (asked, granted, why not) and, with require, insisted on.
 */
#ifndef ZELTO_CLIENT_RATE_LOOP_HPP
#define ZELTO_CLIENT_RATE_LOOP_HPP

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "zelto/client/controller.hpp"
#include "zelto/client/error.hpp"
#include "zelto/client/realtime.hpp"

namespace zelto::client {

/** One tick of a fixed-rate loop. */
struct Tick {
    uint64_t index = 0;                             /**< nominal periods since the start */
    std::chrono::steady_clock::time_point deadline; /**< when it was due */
    std::chrono::nanoseconds period{0};             /**< the loop's period */
    uint64_t overruns = 0;                          /**< overruns so far */
    /** Nominal time of this tick since the start, in seconds. */
    double time_s() const noexcept { return std::chrono::duration<double>(period * index).count(); }
};

/** Hands out ticks at a fixed rate; see the file description.  Move-only. */
class Ticker {
public:
    /**
     * Applies @p realtime to the calling thread (construct the Ticker on the
     * thread that ticks); scheduling and affinity are put back when the
     * Ticker is destroyed or end_realtime() is called.
     * @throws InvalidArgument unless 0 < @p rate_hz <= 1e6, or for bad
     *         real-time options; RealtimeRefused when they are required and
     *         refused.
     */
    explicit Ticker(double rate_hz, const RealtimeOptions& realtime = {}) {
        if (!(rate_hz > 0 && rate_hz <= 1e6)) {
            throw InvalidArgument(ZELTO_FAILURE_BAD_ARGUMENT, "the rate must lie in (0, 1000000] Hz");
        }
        period_ = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(1e9 / rate_hz)));
        if (realtime.any()) realtime_ = RealtimeScope(realtime);
    }

    /**
     * [blocking, up to one period] The next tick: the first at once, each
     * later one at its deadline.  Through @p sleeper the sleep wakes for its
     * interrupt check (throwing Interrupted).
     */
    const Tick& next(const Controller* sleeper = nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            start_ = now;
            tick_.deadline = now;
            tick_.period = period_;
            return tick_;
        }
        uint64_t index = tick_.index + 1;
        auto deadline = start_ + period_ * index;
        if (now > deadline) {
            ++tick_.overruns;
            index = static_cast<uint64_t>((now - start_) / period_) + 1;
            skipped_ += index - tick_.index - 1;
            deadline = start_ + period_ * index;
        }
        if (sleeper != nullptr) {
            sleeper->sleep_until(deadline);
        } else {
            Controller::sleep_absolute(deadline);
        }
        const auto late = std::chrono::steady_clock::now() - deadline;
        if (late > worst_lateness_) worst_lateness_ = std::chrono::duration_cast<std::chrono::nanoseconds>(late);
        tick_.index = index;
        tick_.deadline = deadline;
        return tick_;
    }

    /** The time between deadlines: 1 / rate, rounded to a nanosecond. */
    std::chrono::nanoseconds period() const noexcept { return period_; }
    /** Ticks whose work ran past the next deadline. */
    uint64_t overruns() const noexcept { return tick_.overruns; }
    /** Deadlines skipped after overruns. */
    uint64_t skipped() const noexcept { return skipped_; }
    /** The latest a tick has been handed out after its deadline. */
    std::chrono::nanoseconds worst_lateness() const noexcept { return worst_lateness_; }
    /** What the real-time options asked and got. */
    const RealtimeReport& realtime() const noexcept { return realtime_.report(); }
    /** Puts the thread's scheduling and affinity back now (the report stays); idempotent. */
    void end_realtime() noexcept { realtime_.restore(); }

private:
    RealtimeScope realtime_;
    std::chrono::nanoseconds period_{0};
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    Tick tick_;
    uint64_t skipped_ = 0;
    std::chrono::nanoseconds worst_lateness_{0};
};

/** How run_at_rate() is bounded. */
struct LoopOptions {
    /** Stop after this long (nominal time of the ticks); unset: until the body says stop. */
    std::optional<std::chrono::nanoseconds> duration;
    /** End the loop when the controller refuses a follow target of either arm. */
    bool stop_on_follow_refusal = true;
    /**
     * End the loop, before a tick's body runs, when the connection's latest
     * state is older than this (or there is none): a loop that follows
     * the robot's feedback must not go on with a frozen one.  Unset: no check.
     */
    std::optional<std::chrono::nanoseconds> max_state_age;
    /** Real-time set-up of the calling thread for the loop's run (put back when it returns). */
    RealtimeOptions realtime;
};

/** How a run_at_rate() loop went. */
struct LoopReport {
    /** Why the loop ended. */
    enum class End {
        finished,        /**< the duration ran out */
        stopped,         /**< the body returned false */
        follow_refused,  /**< the controller refused a follow target; reason says why */
        failed,          /**< the body threw; reason is its what(), error the exception */
        interrupted,     /**< the interrupt check asked to stop */
        stale_state,     /**< the latest state was older than max_state_age; reason says how old */
        realtime_refused /**< required real-time options were refused: no tick ran; reason says which */
    };
    End end = End::finished;                    /**< why the loop ended */
    uint64_t ticks = 0;                         /**< ticks run */
    uint64_t overruns = 0;                      /**< ticks whose work ran past the next deadline */
    uint64_t skipped = 0;                       /**< deadlines skipped after overruns */
    std::chrono::nanoseconds worst_lateness{0}; /**< the latest a tick was handed out after its deadline */
    std::optional<Arm> refused_arm;             /**< for follow_refused */
    std::string reason;       /**< for follow_refused, failed, interrupted, stale_state and realtime_refused */
    std::exception_ptr error; /**< for failed, interrupted and realtime_refused */
    RealtimeReport realtime;  /**< what the real-time options asked and got */
    /** True when the loop ended by its duration or its body. */
    bool ok() const noexcept { return end == End::finished || end == End::stopped; }
};

/**
 * [blocking, the loop's duration] Calls @p body(const Tick&) at @p rate_hz
 * until the duration runs out or the body returns false (a body returning
 * void runs for the duration).  Before each tick after the first it looks at
 * the follow refusals of both arms: a new refusal ends the loop with its
 * reason.  With LoopOptions::max_state_age, a latest state older than that
 * ends the loop before the tick's body runs (End::stale_state).  An
 * exception from the body ends the loop: it is caught, and the
 * report carries it (rethrow it with std::rethrow_exception(report.error)).
 * options.realtime is applied to the calling thread before the first tick
 * and put back on return; report.realtime says what was granted, and
 * required options that were refused end the loop before its first tick.
 * Allocates nothing per tick beyond what the body does.
 * @throws InvalidArgument for a bad rate or bad real-time options.
 */
template <typename Body>
LoopReport run_at_rate(Controller& robot, double rate_hz, Body&& body, const LoopOptions& options = {}) {
    LoopReport report;
    std::optional<Ticker> made;
    try {
        made.emplace(rate_hz, options.realtime);
    } catch (const RealtimeRefused& refused) {
        report.end = LoopReport::End::realtime_refused;
        report.realtime = refused.report();
        report.reason = refused.what();
        report.error = std::current_exception();
        return report;
    }
    Ticker& ticker = *made;
    report.realtime = ticker.realtime();
    const Arm arms[] = {Arm::left, Arm::right};
    uint64_t refusals[2] = {0, 0};
    if (options.stop_on_follow_refusal) {
        for (int a = 0; a < 2; ++a) refusals[a] = robot.follow_refusals(arms[a]).count;
    }
    // Read once, outside the loop (GCC 12 also warns about the optional's
    // value being read uninitialised inside it).
    const bool check_age = options.max_state_age.has_value();
    const std::chrono::nanoseconds max_age = options.max_state_age.value_or(std::chrono::nanoseconds::max());
    auto finish = [&](LoopReport::End end) {
        report.end = end;
        report.overruns = ticker.overruns();
        report.skipped = ticker.skipped();
        report.worst_lateness = ticker.worst_lateness();
        return report;
    };
    try {
        for (;;) {
            const Tick& tick = ticker.next(&robot);
            if (options.duration && ticker.period() * tick.index >= *options.duration)
                return finish(LoopReport::End::finished);
            if (options.stop_on_follow_refusal && report.ticks > 0) {
                for (int a = 0; a < 2; ++a) {
                    zelto_follow_refusals_t seen{};
                    if (zelto_get_follow_refusals(robot.handle(), to_flat(arms[a]), &seen) &&
                        seen.count > refusals[a]) {
                        report.refused_arm = arms[a];
                        report.reason = seen.reason;
                        return finish(LoopReport::End::follow_refused);
                    }
                }
            }
            if (check_age) {
                const State latest = robot.state();
                const auto age = latest.age();
                if (age > max_age) {
                    report.reason =
                        age == std::chrono::nanoseconds::max()
                            ? std::string("no state has been received")
                            : "the latest state is " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()) +
                                  " ms old, more than the largest age of " +
                                  std::to_string(
                                      std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()) +
                                  " ms";
                    return finish(LoopReport::End::stale_state);
                }
            }
            ++report.ticks;
            if constexpr (std::is_same_v<std::invoke_result_t<Body&, const Tick&>, void>) {
                body(tick);
            } else if (!body(tick)) {
                return finish(LoopReport::End::stopped);
            }
        }
    } catch (const Interrupted& interrupted) {
        report.reason = interrupted.what();
        report.error = std::current_exception();
        return finish(LoopReport::End::interrupted);
    } catch (const std::exception& failure) {
        report.reason = failure.what();
        report.error = std::current_exception();
        return finish(LoopReport::End::failed);
    } catch (...) {
        report.reason = "unknown exception";
        report.error = std::current_exception();
        return finish(LoopReport::End::failed);
    }
}

}  // namespace zelto::client

#endif
