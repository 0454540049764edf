// The view's source of events: the latest controller state, filled from the
// library's state thread, is turned into one event text at most 60 times a
// second by a thread of its own and handed to every open page.  Pages always
// take the newest event; a slow page skips events instead of queueing them,
// so neither the state thread nor the other pages wait for it.
#ifndef ZELTO_TOOLS_CLI_VIEW_FEED_H
#define ZELTO_TOOLS_CLI_VIEW_FEED_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "zelto_api.h"

namespace zelto::cli {

class ViewFeed {
public:
    // No state for this long counts as stale: the page shows its banner.
    static constexpr std::chrono::milliseconds kStaleAfter{250};
    // Events go out at most this often while states arrive ...
    static constexpr std::chrono::microseconds kEventPeriod{1000000 / 60};
    // ... and at least this often otherwise, so pages see staleness and can
    // tell a silent view from a silent controller.
    static constexpr std::chrono::milliseconds kHeartbeat{100};

    struct Event {
        std::uint64_t sequence = 0;
        std::shared_ptr<const std::string> text;  // null: none (time-out or stopped)
    };

    ViewFeed();
    ViewFeed(const ViewFeed&) = delete;
    ViewFeed& operator=(const ViewFeed&) = delete;
    ~ViewFeed();

    // Stores a received state.  Any thread; copies and returns.
    void push(const zelto_full_state_t& state);

    // The joint limits the controller reported for an arm (radians), shown
    // beside the state; forget_limits() when they can no longer be read.
    struct Limits {
        double upper[ZELTO_JOINTS_PER_ARM];
        double lower[ZELTO_JOINTS_PER_ARM];
    };
    void set_limits(zelto_arm_t arm, const Limits& limits);
    void forget_limits(zelto_arm_t arm);

    void start();
    // Whether no state has arrived for `span` (counted from start() while
    // none has come yet).
    bool silent_for(std::chrono::milliseconds span) const;
    // Wakes every waiting page and ends the event thread; idempotent.
    void stop();
    bool stopped() const;

    // Waits at most `timeout` for an event newer than `after`.
    Event next(std::uint64_t after, std::chrono::milliseconds timeout);

    // Open event streams, reported in the events.  open_stream() refuses
    // (returns false) when `limit` are open already.
    bool open_stream(int limit);
    void stream_closed();
    int streams() const;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    std::string encode(Clock::time_point now);

    mutable std::mutex state_mutex_;
    zelto_full_state_t state_{};
    std::uint64_t received_ = 0;
    Clock::time_point arrived_{};
    // Under state_mutex_: left, right.
    bool has_limits_[2] = {false, false};
    Limits limits_[2]{};

    // Owned by the event thread: (time, states received) over the last second.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> rate_window_;

    mutable std::mutex event_mutex_;
    std::condition_variable event_changed_;
    Event latest_;
    bool stopping_ = false;
    int streams_ = 0;

    std::thread thread_;
};

}  // namespace zelto::cli

#endif
