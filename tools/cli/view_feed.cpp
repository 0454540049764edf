/*
 * Turns pushed controller states into server-sent event texts and hands the newest to waiting
 * readers. push() and the limit setters only fill fields under state_mutex_. run(), on the thread
 * begun by start(), samples them on a steady tick, has encode() build the JSON and publishes it in
 * latest_ under event_mutex_, where next() picks it up. The two mutexes are never held together,
 * so a producer does not wait for readers. stop() raises a flag that ends both run() and the waits
 * in next().
 */
#include "view_feed.h"

#include <cjson/cJSON.h>

#include <cstdlib>

#include "output.h"

namespace zelto::cli {

ViewFeed::ViewFeed() = default;

ViewFeed::~ViewFeed() { stop(); }

void ViewFeed::push(const zelto_full_state_t& state) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    state_ = state;
    // A count rather than a flag: run() compares it with the count last published to notice new
    // states, and encode() derives the rate from it.
    ++received_;
    arrived_ = Clock::now();
}

void ViewFeed::set_limits(zelto_arm_t arm, const Limits& limits) {
    const int side = arm == ZELTO_ARM_LEFT ? 0 : 1;
    std::lock_guard<std::mutex> lock(state_mutex_);
    limits_[side] = limits;
    has_limits_[side] = true;
}

// The old numbers stay in limits_; clearing the flag is enough, since encode() then writes null
// for the arm.
void ViewFeed::forget_limits(zelto_arm_t arm) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    has_limits_[arm == ZELTO_ARM_LEFT ? 0 : 1] = false;
}

bool ViewFeed::silent_for(std::chrono::milliseconds span) const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return Clock::now() - arrived_ > span;
}

void ViewFeed::start() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Gives silent_for() a starting point, but keeps the real arrival time once a state has
        // come.
        if (received_ == 0) {
            arrived_ = Clock::now();
        }
    }
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void ViewFeed::stop() {
    {
        // Set under the mutex so that a waiter between its check and its sleep cannot miss the
        // wake-up; released before join(), because run() needs it to finish.
        std::lock_guard<std::mutex> lock(event_mutex_);
        stopping_ = true;
    }
    event_changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool ViewFeed::stopped() const {
    std::lock_guard<std::mutex> lock(event_mutex_);
    return stopping_;
}

ViewFeed::Event ViewFeed::next(std::uint64_t after, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(event_mutex_);
    // The first published event has sequence 1, so 0 accepts whichever is newest. A caller that
    // saw 5 when 9 is the latest gets 9; 6 to 8 are skipped.
    const bool fresh = event_changed_.wait_for(lock, timeout, [&] { return stopping_ || latest_.sequence > after; });
    if (!fresh || stopping_) {
        return {};
    }
    return latest_;
}

// Test and increment share one lock, so two pages cannot both take the last place. Each success
// must be matched by one stream_closed().
bool ViewFeed::open_stream(int limit) {
    std::lock_guard<std::mutex> lock(event_mutex_);
    if (streams_ >= limit) {
        return false;
    }
    ++streams_;
    return true;
}

void ViewFeed::stream_closed() {
    std::lock_guard<std::mutex> lock(event_mutex_);
    --streams_;
}

int ViewFeed::streams() const {
    std::lock_guard<std::mutex> lock(event_mutex_);
    return streams_;
}

void ViewFeed::run() {
    std::uint64_t published_count = 0;
    Clock::time_point published_at{};
    Clock::time_point tick = Clock::now();
    std::unique_lock<std::mutex> lock(event_mutex_);
    while (!stopping_) {
        // encode() calls streams(), which locks event_mutex_ itself; still holding it there would
        // deadlock.
        lock.unlock();
        const Clock::time_point now = Clock::now();
        std::uint64_t count = 0;
        {
            std::lock_guard<std::mutex> state_lock(state_mutex_);
            count = received_;
        }
        rate_window_.emplace_back(now, count);
        // The entry just added has age zero, so the window never empties and encode() can read its
        // front.
        while (now - rate_window_.front().first > std::chrono::seconds(1)) {
            rate_window_.pop_front();
        }
        std::shared_ptr<const std::string> text;
        // With no new states, six periods of 16.666 ms make 99.996 ms, so a heartbeat falls on
        // about the sixth or seventh tick.
        if (count != published_count || now - published_at >= kHeartbeat) {
            text = std::make_shared<const std::string>(encode(now));
            published_count = count;
            published_at = now;
        }
        lock.lock();
        if (text) {
            // Readers share this immutable text, so one still sending it keeps it alive after a
            // newer event replaces it here.
            latest_.text = std::move(text);
            ++latest_.sequence;
            event_changed_.notify_all();
        }
        tick += kEventPeriod;
        if (tick < Clock::now()) {
            tick = Clock::now();  // fell behind: do not burst to catch up
        }
        // Releases event_mutex_ while sleeping, which lets next() and open_stream() in; stop()
        // cuts the sleep short.
        event_changed_.wait_until(lock, tick, [&] { return stopping_; });
    }
}

// One server-sent event: "data: {json}\n\n".  "state" is null until the
// first state arrives; "age_ms" is the time since the latest one.
// "limits" holds each arm's {"upper", "lower"} as the controller reported
// them, or null for an arm whose limits could not be read.
std::string ViewFeed::encode(Clock::time_point now) {
    zelto_full_state_t state{};
    std::uint64_t received = 0;
    Clock::time_point arrived{};
    bool has_limits[2] = {false, false};
    Limits limits[2]{};
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state = state_;
        received = received_;
        arrived = arrived_;
        for (int side = 0; side < 2; ++side) {
            has_limits[side] = has_limits_[side];
            limits[side] = limits_[side];
        }
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - arrived);
    double rate = 0.0;
    const auto& [oldest_time, oldest_count] = rate_window_.front();
    const double span = std::chrono::duration<double>(now - oldest_time).count();
    // Too short a window would give a jumpy rate, so it stays 0 at first. Later, 500 states over
    // 1.0 s give 500 Hz.
    if (span > 0.2) {
        rate = static_cast<double>(received - oldest_count) / span;
    }

    cJSON* root = cJSON_CreateObject();
    cJSON_AddBoolToObject(root, "stale", received == 0 || age > kStaleAfter);
    if (received == 0) {
        cJSON_AddNullToObject(root, "age_ms");
        cJSON_AddNullToObject(root, "state");
    } else {
        cJSON_AddNumberToObject(root, "age_ms", static_cast<double>(age.count()));
        cJSON_AddItemToObject(root, "state", full_state_to_json(state));
    }
    cJSON* limits_json = cJSON_AddObjectToObject(root, "limits");
    const char* sides[] = {"left", "right"};
    for (int side = 0; side < 2; ++side) {
        if (!has_limits[side]) {
            cJSON_AddNullToObject(limits_json, sides[side]);
            continue;
        }
        cJSON* arm = cJSON_AddObjectToObject(limits_json, sides[side]);
        cJSON_AddItemToObject(arm, "upper", numbers_to_json(limits[side].upper, ZELTO_JOINTS_PER_ARM));
        cJSON_AddItemToObject(arm, "lower", numbers_to_json(limits[side].lower, ZELTO_JOINTS_PER_ARM));
    }
    cJSON_AddNumberToObject(root, "received", static_cast<double>(received));
    cJSON_AddNumberToObject(root, "rate_hz", rate);
    cJSON_AddNumberToObject(root, "pages", streams());
    char* json = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    std::string text = "data: ";
    if (json != nullptr) {
        text += json;
        std::free(json);
    }
    text += "\n\n";
    return text;
}

}  // namespace zelto::cli
