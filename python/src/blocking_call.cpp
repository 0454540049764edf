/*
 * Lets threads wait in the library without the GIL and keeps them from taking it back once
 * interpreter exit has begun. ReleasedGil counts its thread in g_inside while the GIL is free and
 * in g_returning while it takes the GIL back. before_exit() sets g_exiting first, then reads the
 * counters to decide whether waiting calls need waking, and gives returning threads a bounded time
 * to finish.
 */
#include "blocking_call.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "timeouts_binding.h"
#include "zelto/client/interrupts.hpp"
#include "zelto/client/stop_on_signal.hpp"

namespace zelto::python {

namespace {

std::mutex g_mutex;
std::condition_variable g_returned;
bool g_exiting = false;
std::thread::id g_exit_thread;
int g_returning = 0;           // threads between the check below and holding the GIL again
std::atomic<int> g_inside{0};  // threads inside the library without the GIL
std::atomic<int> g_loops{0};   // fixed-rate loops alive

[[noreturn]] void wait_for_the_end_of_the_process() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

ReleasedGil::ReleasedGil() : state_(PyEval_SaveThread()) { g_inside.fetch_add(1); }

ReleasedGil::~ReleasedGil() {
    g_inside.fetch_sub(1);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_exiting && std::this_thread::get_id() != g_exit_thread) {
            lock.unlock();
            wait_for_the_end_of_the_process();
        }
        // Counted under the same lock as the exit check, so before_exit() cannot set g_exiting
        // between the two: a thread that passed the check is seen in g_returning.
        ++g_returning;
    }
    PyEval_RestoreThread(state_);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_returning;
    }
    g_returned.notify_all();
}

LoopUnderWay::LoopUnderWay() { g_loops.fetch_add(1); }
LoopUnderWay::~LoopUnderWay() { g_loops.fetch_sub(1); }

// The member released_ is constructed before this body, so reassert() runs with the GIL already
// released.
BlockingCall::BlockingCall() { zelto::client::detail::SignalRelay::instance().reassert(); }

void start_signal_relay() { zelto::client::detail::SignalRelay::instance().start({SIGINT, SIGTERM}, true); }

bool await_relayed_interrupts() {
    ReleasedGil unlocked;
    return zelto::client::detail::SignalRelay::instance().wait_for_relayed(zelto::client::kInterruptStopsWait);
}

void before_exit() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_exiting = true;
        g_exit_thread = std::this_thread::get_id();
    }
    PyThreadState* state = PyEval_SaveThread();
    if (g_inside.load() > 0 || g_loops.load() > 0) zelto::client::detail::InterruptHub::instance().interrupt();
    {
        // Threads already on their way back take the GIL once it is free;
        // let them, before the interpreter goes.
        std::unique_lock<std::mutex> lock(g_mutex);
        // The time limit lets exit go on even if a returning thread has not got the GIL by then.
        g_returned.wait_for(lock, kExitReturnWait, [] { return g_returning == 0; });
    }
    PyEval_RestoreThread(state);
}

}  // namespace zelto::python
