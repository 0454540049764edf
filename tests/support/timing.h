// Time in tests: one stopwatch, one tolerance, one polling wait.
//
// Only a time-out is checked against the clock; everything else waits for an
// event with a bound.  The tolerance is how late a bounded call may return on
// a loaded machine; instrumented runs (ASan, TSan, valgrind) are several
// times slower, so it widens there.  scripts/valgrind also sets
// ZELTO_TEST_SLOW=1 for builds where valgrind.h was missing.
#ifndef ZELTO_TESTS_TIMING_H
#define ZELTO_TESTS_TIMING_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace zelto::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline bool instrumented_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

inline bool slow_run() {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return true;
#endif
    const char* slow = std::getenv("ZELTO_TEST_SLOW");
    return instrumented_build() || (slow && *slow && std::string(slow) != "0");
}

// How much later than its bound a bounded call may return.
inline milliseconds tolerance() { return milliseconds(slow_run() ? 2000 : 400); }
// How much earlier than its bound a time-out may be seen: the library counts
// from before the send, the test from before the call.
constexpr milliseconds kEarly{50};

inline long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}
inline long ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

class Stopwatch {
public:
    Stopwatch() : start_(Clock::now()) {}
    milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - start_); }
    Clock::time_point started() const { return start_; }

private:
    Clock::time_point start_;
};

// A call that must give up at `bound`: not before it, and not much after.
inline ::testing::AssertionResult timed_out_at(milliseconds took, milliseconds bound) {
    if (took >= bound - kEarly && took < bound + tolerance()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "took " << took.count() << " ms, expected " << bound.count() << " ms (-"
                                         << kEarly.count() << "/+" << tolerance().count() << ")";
}
// A call that must end by `bound`, plus the tolerance.
inline ::testing::AssertionResult ended_within(milliseconds took, milliseconds bound) {
    if (took < bound + tolerance()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "took " << took.count() << " ms, bound " << bound.count() << " ms (+"
                                         << tolerance().count() << ")";
}
// A call that must still have been waiting at `at`.
inline ::testing::AssertionResult waited_at_least(milliseconds took, milliseconds at) {
    if (took >= at - kEarly) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "took only " << took.count() << " ms, expected at least " << at.count()
                                         << " ms";
}

// Polls `predicate` until it holds or `timeout_ms` (widened on slow runs) passes.
template <typename Predicate>
bool eventually(Predicate predicate, int timeout_ms = 2000) {
    const auto deadline = Clock::now() + milliseconds(slow_run() ? timeout_ms * 5 : timeout_ms);
    while (Clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return predicate();
}

}  // namespace zelto::testing

#endif
