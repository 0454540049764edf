#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace zelto::cli {
namespace {

// Atomic, not a volatile sig_atomic_t: the signal may be handled on any of
// the process's threads (the web view's workers too) while the main thread
// reads the flag, and only a lock-free atomic is safe both in a handler and
// across threads.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_signal(int) { g_interrupted.store(true, std::memory_order_relaxed); }

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return g_interrupted.load(std::memory_order_relaxed); }

}  // namespace zelto::cli
