#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace zelto::cli {
namespace {

// Atomic, not a volatile sig_atomic_t: the handler may run on any thread
// (the view's server workers among them) while the main thread reads it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_signal(int) { g_interrupted.store(true); }

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

}  // namespace zelto::cli
