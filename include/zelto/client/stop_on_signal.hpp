/**
 * @file zelto/client/stop_on_signal.hpp
 * @brief Ctrl-C and SIGTERM stop the robot instead of the program alone (an
 *        addition beside zelto_api.hpp).
 *
 * By default SIGINT and SIGTERM end a process at once, and an arm carries on
 * to its target after the program is gone.  While a StopOnSignal guard
 * lives, those signals interrupt the process instead (interrupt_all()):
 * the emergency stop of every arm the process commanded to move is engaged,
 * on every open Controller, and then every waiting call ends with
 * Interrupted, whose what() names each arm stopped and the call that
 * releases it.  Calls begun afterwards throw Interrupted at once (except
 * emergency stops and state reads) until clear().
 *
 * @code
 * zc::Controller robot("127.0.0.2");
 * zc::StopOnSignal guard{robot};
 * try { robot.move_joint(zc::Arm::left, target); }
 * catch (const zc::Interrupted& stop) {
 *     std::fprintf(stderr, "%s\n", stop.what());
 *     return zc::StopOnSignal::exit_status();   // 130 after Ctrl-C, 143 after SIGTERM
 * }
 * @endcode
 *
 * What it does to other signal handlers: while it lives it is the handler of
 * its signals for the whole process (handlers installed before are not
 * called; a handler installed by someone else meanwhile is replaced again on
 * destruction, when the handlers found at construction come back).  Its
 * handler only writes a byte to a pipe (async-signal-safe); a watcher thread
 * of the guard does the stopping.  A second signal before clear() ends the
 * process with that signal's default action (the first has stopped the arms,
 * or is stopping them); after clear() a signal interrupts again.  Signal masks are left
 * alone: the signal may arrive on any thread.  In a child forked without
 * exec the signals do what they would without the guard (a child never
 * stops its parent's arms).  One guard may live at a time;
 * any thread may create it.
 */
#ifndef ZELTO_CLIENT_STOP_ON_SIGNAL_HPP
#define ZELTO_CLIENT_STOP_ON_SIGNAL_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "zelto/client/controller.hpp"
#include "zelto/client/error.hpp"
#include "zelto/client/interrupts.hpp"

namespace zelto::client {

namespace detail {

/**
 * The process's one relay from signals to interrupt_all(): a handler that
 * writes a byte to a pipe, and a thread that reads it.  In chaining mode
 * (the Python module) it runs the handler it found first and never latches;
 * otherwise it replaces it and latches.  Chaining, a signal left at its
 * default action (never one ignored) is taken too: its first arrival
 * engages the stops and then ends the process as the signal would have
 * (status -signal, 128 + signal in a shell); a second one meanwhile ends it
 * at once.
 */
class SignalRelay {
public:
    static SignalRelay& instance() {
        static SignalRelay* relay = new SignalRelay();
        return *relay;
    }

    /** Starts relaying @p signals; false when the relay is in use already. */
    bool start(const std::vector<int>& signals, bool chain) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw Error(ZELTO_FAILURE_NONE, "no pipe for the signal relay");
        fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler never blocks on a full pipe
        read_fd_ = fds[0];
        write_fd().store(fds[1]);
        chain_flag().store(chain);
        signals_seen().store(0);
        ending_signal().store(0);
        last_signal().store(0);
        owner_pid().store(getpid());
        signals_ = signals;
        running_ = true;
        {
            std::lock_guard<std::mutex> lock(handled_mutex_);
            handled_ = relayed().load();
            watching_ = true;
        }
        thread_ = std::thread([this] { watch(); });
        for (int sig : signals_) install(sig, chain);
        return true;
    }

    /** Restores the handlers found at start() and ends the thread. */
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        for (int sig : signals_) {
            if (installed_[sig]) sigaction(sig, &previous()[sig], nullptr);
            installed_[sig] = false;
        }
        const int fd = write_fd().exchange(-1);
        const char end = 0;
        (void)!write(fd, &end, 1);
        thread_.join();
        close(fd);
        close(read_fd_);
        running_ = false;
    }

    /**
     * Chaining mode: puts the relay back in front of a handler that replaced
     * it since (two sigaction reads when nothing changed).  The watcher
     * thread does so too every kReassertPeriodMs, for a program that sets a
     * handler and then waits in its own code.
     */
    void reassert() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !chain_flag().load()) return;
        for (int sig : signals_) install(sig, true);
    }

    /**
     * The next signal is a first one again: the program went on after an
     * interrupt (StopOnSignal::clear()), so its arms may move again and a
     * signal must stop them instead of ending the process.
     */
    static void rearm() noexcept { signals_seen().store(0); }

    /** The latest signal relayed (0 for none). */
    static int latest() noexcept { return last_signal().load(); }

    /**
     * [blocking, until the interrupts of the signals relayed so far have
     * ended, at most @p bound] True when they have (or none is owed).  The
     * signal reaches Python's handler before the watcher thread has stopped
     * anything: a program that ends on the KeyboardInterrupt waits here
     * before it closes a connection, lest the close refuse the stops.
     */
    bool wait_for_relayed(std::chrono::milliseconds bound) {
        const uint64_t owed = relayed().load();
        std::unique_lock<std::mutex> lock(handled_mutex_);
        return handled_cv_.wait_for(lock, bound, [&] { return handled_ >= owed || !watching_; });
    }

private:
    SignalRelay() = default;

    // Function-local statics: the handler reads them, so they must exist
    // before the first signal and never be destroyed.
    static std::atomic<int>& write_fd() noexcept {
        static std::atomic<int> fd{-1};
        return fd;
    }
    static std::atomic<bool>& chain_flag() noexcept {
        static std::atomic<bool> chain{false};
        return chain;
    }
    static std::atomic<int>& signals_seen() noexcept {
        static std::atomic<int> seen{0};
        return seen;
    }
    static std::atomic<int>& last_signal() noexcept {
        static std::atomic<int> sig{0};
        return sig;
    }
    static std::atomic<uint64_t>& relayed() noexcept {
        static std::atomic<uint64_t> count{0};
        return count;
    }
    // Chaining: the signal whose default action ends the process once the
    // stops are engaged (0 for none yet).
    static std::atomic<int>& ending_signal() noexcept {
        static std::atomic<int> sig{0};
        return sig;
    }
    // A child forked without exec inherits the handler and the pipe: it must
    // not stop its parent's arms.
    static std::atomic<pid_t>& owner_pid() noexcept {
        static std::atomic<pid_t> pid{0};
        return pid;
    }
    static struct sigaction* previous() noexcept {
        static struct sigaction actions[NSIG];
        return actions;
    }

    static bool is_function(const struct sigaction& action) noexcept {
        if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
        return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
    }

    // What the signal does without the relay (pending until the handler returns).
    static void end_as_default(int sig) noexcept {
        signal(sig, SIG_DFL);
        raise(sig);
    }

    // Only async-signal-safe work: chain, count, write one byte.
    static void on_signal(int sig, siginfo_t* info, void* context) {
        const int saved_errno = errno;
        const struct sigaction& before = previous()[sig];
        const bool in_owner = getpid() == owner_pid().load();
        char byte = 1;                         // 1: interrupt; 2: interrupt, then end the process with ending_signal()
        if (in_owner) relayed().fetch_add(1);  // before Python's handler can raise for it
        if (chain_flag().load() && is_function(before)) {
            if (before.sa_flags & SA_SIGINFO) {
                before.sa_sigaction(sig, info, context);
            } else {
                before.sa_handler(sig);
            }
        } else if (!in_owner) {
            end_as_default(sig);
        } else if (chain_flag().load()) {
            int none = 0;
            if (!ending_signal().compare_exchange_strong(none, sig)) end_as_default(sig);  // the stops are under way
            byte = 2;
        } else if (signals_seen().fetch_add(1) > 0) {
            end_as_default(sig);  // a second signal
        }
        if (in_owner) {
            last_signal().store(sig);
            const int fd = write_fd().load();
            if (fd >= 0) (void)!write(fd, &byte, 1);
        }
        errno = saved_errno;
    }

    void install(int sig, bool chain) {
        if (sig <= 0 || sig >= NSIG) return;
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &SignalRelay::on_signal) return;
        const bool by_default = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
        if (chain && !is_function(current) && !by_default) return;  // ignored: it stays so
        previous()[sig] = current;
        struct sigaction ours {};
        ours.sa_sigaction = &SignalRelay::on_signal;
        ours.sa_mask = current.sa_mask;
        // Chaining keeps the flags the handler was installed with (without
        // SA_RESTART a wait of the program still ends with EINTR).
        ours.sa_flags =
            chain && !by_default ? ((current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND) : (SA_SIGINFO | SA_RESTART);
        if (sigaction(sig, &ours, nullptr) == 0) installed_[sig] = true;
    }

    // Chaining: how often the watcher takes back a signal whose handler was
    // replaced while no call waits (a program sleeping in Python).
    static constexpr int kReassertPeriodMs = 100;

    void watch() {
        for (;;) {
            pollfd fd{read_fd_, POLLIN, 0};
            const int ready = poll(&fd, 1, chain_flag().load() ? kReassertPeriodMs : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                reassert_unless_busy();
                continue;
            }
            char byte = 0;
            const ssize_t got = read(read_fd_, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || byte == 0) {
                std::lock_guard<std::mutex> lock(handled_mutex_);
                watching_ = false;
                handled_cv_.notify_all();
                return;
            }
            // Every signal counted so far came before this interrupt began.
            const uint64_t covered = relayed().load();
            InterruptHub& hub = InterruptHub::instance();
            if (!chain_flag().load()) hub.latch(true);
            hub.interrupt();
            if (byte == 2) end_after_stops(ending_signal().load());
            std::lock_guard<std::mutex> lock(handled_mutex_);
            handled_ = std::max(handled_, covered);
            handled_cv_.notify_all();
        }
    }

    // stop() holds the lock while it joins this thread: never wait for it here.
    void reassert_unless_busy() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || !running_) return;
        for (int sig : signals_) install(sig, true);
    }

    // The stops are engaged: the signal now does what it does by default.
    // Directed at this thread, unblocked here, so no other thread's mask
    // holds it back.
    static void end_after_stops(int sig) {
        if (sig <= 0) return;
        signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(sig);
    }

    std::mutex mutex_;
    bool running_ = false;
    int read_fd_ = -1;
    std::vector<int> signals_;
    bool installed_[NSIG] = {};
    std::thread thread_;
    std::mutex handled_mutex_;
    std::condition_variable handled_cv_;
    uint64_t handled_ = 0;   // relayed() when the latest interrupt began
    bool watching_ = false;  // the watcher thread runs
};

}  // namespace detail

/** See the file description: while it lives, SIGINT and SIGTERM stop the robot and interrupt the program. */
class StopOnSignal {
public:
    /** [non-blocking] As below, for SIGINT and SIGTERM. */
    explicit StopOnSignal(const Controller& controller) : StopOnSignal(controller, std::vector<int>{SIGINT, SIGTERM}) {}
    /**
     * [non-blocking] Relays @p signals to interrupt_all() until destroyed.
     * It covers every open Controller of the process, @p controller among
     * them.
     * @throws Error when another guard lives, or @p controller is closed.
     */
    StopOnSignal(const Controller& controller, const std::vector<int>& signals) {
        if (!controller.is_open()) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        if (!detail::SignalRelay::instance().start(signals, false)) {
            throw Error(ZELTO_FAILURE_NONE, "a StopOnSignal guard is already active");
        }
        detail::InterruptHub::instance().latch(false);
    }
    /** Restores the signal handlers found at construction; clears the latch. */
    ~StopOnSignal() {
        detail::SignalRelay::instance().stop();
        detail::InterruptHub::instance().latch(false);
    }
    /** Not copyable: one guard owns the signals. */
    StopOnSignal(const StopOnSignal&) = delete;
    /** Not copyable: one guard owns the signals. */
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    /** True once a signal has interrupted the process, until clear(). */
    bool interrupted() const noexcept { return detail::InterruptHub::instance().latched(); }
    /**
     * Lets calls run again after a signal (the stops stay engaged); the next
     * signal interrupts as the first did.
     */
    void clear() noexcept {
        detail::SignalRelay::rearm();
        detail::InterruptHub::instance().latch(false);
    }
    /** 128 + the latest signal relayed, as shells report a program a signal ended; 130 before any. */
    static int exit_status() noexcept {
        const int sig = detail::SignalRelay::latest();
        return 128 + (sig != 0 ? sig : SIGINT);
    }
};

}  // namespace zelto::client

#endif
