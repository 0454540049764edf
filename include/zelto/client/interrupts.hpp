/**
 * @file zelto/client/interrupts.hpp
 * @brief How an interrupt reaches every connection of the process (an
 *        addition beside zelto_api.hpp).
 *
 * Every open Controller is listed here with the arms it has commanded to
 * move: an arm counts as commanded from the moment a move, a follow target
 * or a wait for it to settle is begun on it, until the arm is seen at rest
 * or stopped (a blocking move or a settle wait that ended well, its
 * emergency stop engaged, the arm disabled).
 *
 * interrupt_all() is the one interrupt: it engages the emergency stop of
 * every commanded arm on every open connection, then wakes every call
 * waiting on any of them (zelto_interrupt_calls()), and those calls throw
 * Interrupted listing the stops.  StopOnSignal (stop_on_signal.hpp), a
 * connection's interrupt check and the Python module all end in it.
 *
 * The list also keeps handles from outliving close(): a call pins its
 * connection for the flat call it makes, and close() disconnects only once no
 * pin is held, so no call can reach a later connection that the flat library
 * gave the same handle.
 */
#ifndef ZELTO_CLIENT_INTERRUPTS_HPP
#define ZELTO_CLIENT_INTERRUPTS_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zelto/client/error.hpp"
#include "zelto/client/timeouts.hpp"
#include "zelto/client/types.hpp"
#include "zelto_failure.h"
#include "zelto_interrupt.h"

namespace zelto::client {

namespace detail {

/**
 * Calls `fn(0)` ... `fn(count - 1)` at once, each but the first on a thread
 * of its own and the first on this one, and returns when all have: one
 * emergency stop never waits for the reply to another.  When no thread can
 * be started, this thread makes the rest one after another.
 */
template <typename Fn>
void run_all_at_once(size_t count, const Fn& fn) {
    std::vector<std::thread> others;
    size_t started = 1;  // the first on this thread
    for (; started < count; ++started) {
        try {
            others.emplace_back(fn, started);
        } catch (const std::system_error&) {  // no thread to spare
            break;
        }
    }
    if (count > 0) fn(0);
    for (size_t i = started; i < count; ++i) fn(i);
    for (auto& thread : others) thread.join();
}

constexpr unsigned arm_bit(Arm arm) noexcept { return arm == Arm::left ? 1u : 2u; }

/**
 * One open connection as calls, close() and interrupts see it.  Its handle
 * is handed out only to pins, and never once closing has begun.
 */
class Link {
public:
    Link(zelto_handle_t* handle, std::string address) : handle_(handle), address_(std::move(address)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /** The handle, pinned until unpin(); null once closing (or a replacement) has begun. */
    zelto_handle_t* pin() noexcept {
        users_.fetch_add(1);
        if (closing_.load()) {
            unpin();
            return nullptr;
        }
        return handle_.load();
    }
    void unpin() noexcept {
        if (users_.fetch_sub(1) == 1 && closing_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_.notify_all();
        }
    }
    /** The handle without a pin (Controller::handle()). */
    zelto_handle_t* handle_unpinned() const noexcept { return handle_.load(); }
    /** Pins held now: calls under way on this connection. */
    int users() const noexcept { return users_.load(); }
    bool closing() const noexcept { return closing_.load(); }

    /**
     * [blocking, until the pinned calls have returned; they are woken every
     * kCloseRewake] Begins closing: later pins fail at once.  Returns the handle to
     * disconnect once no pin is held; null when closing had begun already.
     */
    zelto_handle_t* drain() noexcept {
        std::lock_guard<std::mutex> turn(replace_mutex_);  // after a replacement under way
        if (closing_.exchange(true)) return nullptr;
        wait_idle();
        return handle_.load();
    }

    /**
     * [blocking, until the pinned calls have returned, then as long as
     * @p connect takes] Swaps the handle for the one @p connect(old) returns:
     * pins are refused meanwhile, so no call runs across the swap, and a
     * call that pinned the old handle has returned before it.  A null from
     * @p connect keeps the old handle.  False when closing had begun or
     * @p connect returned null; @p connect must not throw.
     */
    template <typename Connect>
    bool replace(Connect&& connect) noexcept {
        std::lock_guard<std::mutex> turn(replace_mutex_);
        if (closing_.exchange(true)) return false;
        wait_idle();
        zelto_handle_t* fresh = connect(handle_.load());
        if (fresh != nullptr) handle_.store(fresh);
        closing_.store(false);
        return fresh != nullptr;
    }

    const std::string& address() const noexcept { return address_; }
    void commanded(Arm arm) noexcept { arms_.fetch_or(arm_bit(arm)); }
    void at_rest(Arm arm) noexcept { arms_.fetch_and(~arm_bit(arm)); }
    bool is_commanded(Arm arm) const noexcept { return (arms_.load() & arm_bit(arm)) != 0; }

private:
    // Caller has set closing_: later pins fail, so users_ only falls.
    void wait_idle() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        while (users_.load() > 0) {
            // A call may pin just before closing began and reach its wait
            // only after a wake-up, which then misses it: wake again.
            zelto_interrupt_calls(handle_.load());
            idle_.wait_for(lock, kCloseRewake, [this] { return users_.load() == 0; });
        }
    }

    std::atomic<zelto_handle_t*> handle_;
    const std::string address_;
    std::atomic<int> users_{0};
    std::atomic<bool> closing_{false};
    std::atomic<unsigned> arms_{0};
    std::mutex mutex_;
    std::condition_variable idle_;
    std::mutex replace_mutex_;  // one replacement or close at a time
};

/** A pin held for one scope; handle() is null when the connection is closing or closed. */
class Pin {
public:
    explicit Pin(Link* link) noexcept : link_(link), handle_(link != nullptr ? link->pin() : nullptr) {}
    ~Pin() {
        if (handle_ != nullptr) link_->unpin();
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    zelto_handle_t* handle() const noexcept { return handle_; }
    /** The handle; @throws ConnectionError when the connection is closing or closed. */
    zelto_handle_t* open() const {
        if (handle_ == nullptr) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        return handle_;
    }

private:
    Link* link_;
    zelto_handle_t* handle_;
};

/**
 * The open connections of the process and the interrupts that reach them.
 * One per program image that includes this header; never destroyed, so a
 * signal watcher thread can never meet a dead one.
 */
class InterruptHub {
public:
    static InterruptHub& instance() {
        static InterruptHub* hub = new InterruptHub();
        return *hub;
    }

    void add(const std::shared_ptr<Link>& link) {
        std::lock_guard<std::mutex> lock(links_mutex_);
        links_.push_back(link);
    }
    void remove(const Link* link) {
        std::lock_guard<std::mutex> lock(links_mutex_);
        for (auto it = links_.begin(); it != links_.end(); ++it) {
            if (it->get() == link) {
                links_.erase(it);
                return;
            }
        }
    }

    /** Interrupts begun so far; a call compares it before and after its flat call. */
    uint64_t started() const noexcept { return started_.load(std::memory_order_acquire); }

    /** While latched, calls (except emergency stops and state reads) throw Interrupted at once. */
    void latch(bool on) noexcept { latched_.store(on, std::memory_order_release); }
    bool latched() const noexcept { return latched_.load(std::memory_order_acquire); }

    /**
     * [blocking, up to ZELTO_EMERGENCY_STOP_TIMEOUT_MS: the stops go out at
     * once] Engages the
     * emergency stop of every commanded arm on every open connection, then
     * wakes every call waiting on any of them.  One interrupt runs at a time.
     * Not async-signal-safe.  @return the stops.
     */
    std::vector<ArmStop> interrupt() {
        std::lock_guard<std::mutex> one_at_a_time(run_mutex_);
        const uint64_t number = started_.fetch_add(1) + 1;
        std::vector<ArmStop> stops = engage_commanded_stops();
        for (const auto& link : snapshot()) {
            Pin pin(link.get());
            if (pin.handle() != nullptr) zelto_interrupt_calls(pin.handle());
        }
        {
            std::lock_guard<std::mutex> lock(report_mutex_);
            report_ = stops;
            finished_ = number;
        }
        finished_cv_.notify_all();
        // Sleepers (state waits, loop ticks) wake on the same condition.
        return stops;
    }

    /**
     * [blocking, until the newest interrupt has engaged its stops, at most
     * @p bound] The stops of the newest interrupt.
     */
    std::vector<ArmStop> newest_stops(std::chrono::milliseconds bound = kInterruptStopsWait) {
        std::unique_lock<std::mutex> lock(report_mutex_);
        const uint64_t wanted = started();
        finished_cv_.wait_for(lock, bound, [&] { return finished_ >= wanted; });
        return report_;
    }

    /**
     * [blocking, until @p deadline] Sleeps until @p deadline unless an
     * interrupt begins after @p seen was read; @return false when one did.
     */
    bool sleep_until(std::chrono::steady_clock::time_point deadline, uint64_t seen) {
        std::unique_lock<std::mutex> lock(report_mutex_);
        return !finished_cv_.wait_until(lock, deadline, [&] { return started() != seen; });
    }

    /** Pins held on every open connection: calls under way in the process. */
    int calls_under_way() {
        int users = 0;
        for (const auto& link : snapshot()) users += link->users();
        return users;
    }

private:
    InterruptHub() = default;

    std::vector<std::shared_ptr<Link>> snapshot() {
        std::lock_guard<std::mutex> lock(links_mutex_);
        return links_;
    }

    // Which arms are commanded is read for every connection before the first
    // stop goes out: a stop may end a move whose call then stops another arm
    // itself (a both-arm move), and that arm still belongs in the report.
    // The stops go out at once, each on a thread of its own, so a controller
    // that does not answer holds back no other arm's stop.
    std::vector<ArmStop> engage_commanded_stops() {
        std::vector<std::pair<std::shared_ptr<Link>, Arm>> commanded;
        for (const auto& link : snapshot()) {
            for (Arm arm : {Arm::left, Arm::right}) {
                if (link->is_commanded(arm)) commanded.emplace_back(link, arm);
            }
        }
        struct Slot {
            ArmStop stop;
            bool tried = false;  // false when the connection was closing
        };
        std::vector<Slot> slots(commanded.size());
        auto engage_one = [&](size_t i) {
            slots[i].tried = engage(*commanded[i].first, commanded[i].second, slots[i].stop);
        };
        run_all_at_once(commanded.size(), engage_one);
        std::vector<ArmStop> report;
        for (auto& slot : slots) {
            if (slot.tried) report.push_back(std::move(slot.stop));
        }
        return report;
    }

    // The emergency stop of one arm; false when the connection was closing.
    static bool engage(Link& link, Arm arm, ArmStop& stop) {
        Pin pin(&link);
        if (pin.handle() == nullptr) return false;
        stop.address = link.address();
        stop.arm = arm;
        stop.engaged = zelto_emergency_stop(pin.handle(), to_flat(arm), true);
        if (stop.engaged) {
            link.at_rest(arm);
        } else {
            zelto_failure_t failure{};
            zelto_get_failure(pin.handle(), &failure);
            stop.reason = failure.reason;
        }
        return true;
    }

    std::mutex links_mutex_;
    std::vector<std::shared_ptr<Link>> links_;
    std::mutex run_mutex_;
    std::atomic<uint64_t> started_{0};
    std::atomic<bool> latched_{false};
    std::mutex report_mutex_;
    std::condition_variable finished_cv_;
    uint64_t finished_ = 0;
    std::vector<ArmStop> report_;
};

}  // namespace detail

/**
 * [blocking, up to ZELTO_EMERGENCY_STOP_TIMEOUT_MS, and up to ZELTO_SEND_TIMEOUT_MS more while a controller
 * does not read its socket: the stops go out at once] Interrupts the process: engages
 * the emergency stop of every arm it commanded to move, on every open
 * Controller, then makes every call waiting on any of them throw
 * Interrupted.  Any thread; not from a signal handler (StopOnSignal is for
 * signals).  @return the stops engaged (or tried).
 */
inline std::vector<ArmStop> interrupt_all() { return detail::InterruptHub::instance().interrupt(); }

}  // namespace zelto::client

#endif
