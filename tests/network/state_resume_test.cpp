// The opt-in that keeps a state stream going: when a silence is told, how
// often the hello is said again, and that it stops once the stream is back.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "test_address.h"
#include "timing.h"
#include "zelto_api.h"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"

using zelto::testing::FakeController;
using zelto::testing::Stopwatch;
using namespace std::chrono_literals;

namespace {

// Drives a connection against a fake controller and checks the events a listener is told and the
// hellos the controller counts. Each test opens the connection first, then sets the resume span in
// milliseconds. One lets the stream fall silent and brings it back, the other turns the setting
// off again. The callback and the test body share the recorded events under a mutex.
std::string state_json(uint64_t timestamp) { return "{\"timestamp\":" + std::to_string(timestamp) + "}"; }

struct Events {
    std::mutex mutex;
    std::vector<zelto_state_event_t> seen;
    std::vector<zelto::testing::Clock::time_point> at;

    // Static so that it can be passed as a plain callback; the Events object comes back through
    // `user`.
    static void record(zelto_handle_t*, zelto_state_event_t event, const zelto_full_state_t*, int64_t, void* user) {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(event);
        self->at.push_back(zelto::testing::Clock::now());
    }
    size_t count(zelto_state_event_t event) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (zelto_state_event_t e : seen) n += e == event;
        return n;
    }
};

class StateResume : public ::testing::Test {
protected:
    // Runs before fc_ is destroyed, so the connection is closed while its controller still exists,
    // even after a failed ASSERT.
    void TearDown() override { zelto_cleanup(); }

    // A connection whose hello has arrived, its listener telling `events`.
    zelto_handle_t* open(Events& events) {
        // ASSERT macros need a void function, so this uses EXPECT and callers check HasFailure()
        // before using the handle.
        zelto_handle_t* h = zelto_init(fc_.address().c_str());
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(fc_.wait_for_hello(1));
        EXPECT_GT(zelto_add_state_listener(h, &Events::record, &events), 0);
        return h;
    }

    FakeController fc_{zelto::testing::test_address()};
};

TEST_F(StateResume, SilenceIsToldOnceAndTheHelloRepeatedOncePerSpanUntilTheStreamIsBack) {
    Events events;
    zelto_handle_t* h = open(events);
    ASSERT_FALSE(HasFailure());
    fc_.send_state(state_json(1));
    // Waiting here fixes STATE as the first event, ahead of SILENT.
    ASSERT_TRUE(zelto::testing::eventually([&] { return events.count(ZELTO_STATE_EVENT_STATE) == 1; }));
    const Stopwatch since_state;
    ASSERT_TRUE(zelto_set_state_resume(h, 200));

    ASSERT_TRUE(zelto::testing::eventually([&] { return events.count(ZELTO_STATE_EVENT_SILENT) == 1; }));
    EXPECT_TRUE(zelto::testing::ended_within(since_state.elapsed(), 200ms));
    EXPECT_TRUE(zelto::testing::waited_at_least(since_state.elapsed(), 200ms));
    // Silent for about 1.1 s in all: hellos at 0.2, 0.4, ... 1.0 s, never more often.
    std::this_thread::sleep_for(1100ms - since_state.elapsed());
    // Less the hello that opened the connection.
    const size_t hellos = fc_.hello_count() - 1;
    // Five are due by 1.0 s; 3 to 6 leaves room for a loaded host.
    EXPECT_GE(hellos, 3u);
    EXPECT_LE(hellos, 6u);
    EXPECT_EQ(events.count(ZELTO_STATE_EVENT_SILENT), 1u);

    // Back: RESUMED, then the state; no more hellos while it flows.
    for (uint64_t t = 2; t < 14; ++t) {
        // Twelve states 50 ms apart last about 600 ms, three spans of 200 ms, so a hello still
        // repeating would show up about three times.
        fc_.send_state(state_json(t));
        std::this_thread::sleep_for(50ms);
    }
    const size_t hellos_while_flowing = fc_.hello_count() - 1 - hellos;
    // One is allowed because a hello may go out between the count above and the first new state.
    EXPECT_LE(hellos_while_flowing, 1u) << "the hello is repeated while states arrive";
    // Held to the end for reading `seen` directly; count() locks the same mutex and must not be
    // called from here on.
    std::lock_guard<std::mutex> lock(events.mutex);
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(events.seen.size(), 4u);
    EXPECT_EQ(events.seen[0], ZELTO_STATE_EVENT_STATE);
    EXPECT_EQ(events.seen[1], ZELTO_STATE_EVENT_SILENT);
    EXPECT_EQ(events.seen[2], ZELTO_STATE_EVENT_RESUMED);
    EXPECT_EQ(events.seen[3], ZELTO_STATE_EVENT_STATE);
}

TEST_F(StateResume, OffMeansNoEventsAndNoHellos) {
    Events events;
    zelto_handle_t* h = open(events);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(zelto_set_state_resume(h, 100));
    // Zero replaces the 100 ms span just set, so this covers switching off, not merely never
    // switching on.
    ASSERT_TRUE(zelto_set_state_resume(h, 0));
    std::this_thread::sleep_for(400ms);
    // The one hello is the opening one.
    EXPECT_EQ(fc_.hello_count(), 1u);
    EXPECT_EQ(events.count(ZELTO_STATE_EVENT_SILENT), 0u);
}

}  // namespace
