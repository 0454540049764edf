// State listeners of one connection, and the time each state was received.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "state_port.h"
#include "test_address.h"
#include "timing.h"
#include "zelto_api.h"
#include "zelto_command_only.h"
#include "zelto_failure.h"
#include "zelto_state_listener.h"

using zelto::testing::FakeController;

namespace {

// Index 0 to 2 belong to the first test and 3, 4 and 5 to one test each, so no two tests here talk
// to the same controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(6);

// Reads the monotonic clock in nanoseconds. The receipt-time test compares these values directly
// with the library's stamps, so both must come from the same clock.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Equal timestamps give equal bytes, which lets a test send the same datagram from two
// controllers.
std::string state_json(uint64_t timestamp) {
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"left\":{\"joints\":{\"positions\":[0.5,0,0,0,0,0,0]}}}";
}

// What one listener saw.
struct Seen {
    // Guards the three vectors, which the listener call fills while the test thread reads them.
    // The call counter is atomic and can be read without it.
    std::mutex mutex;
    // Gets an entry only for a state event that carries a state, while stamps and handles get one
    // on each call. Indexes match across the vectors only as long as no other event arrives.
    std::vector<uint64_t> timestamps;
    std::vector<int64_t> stamps;
    std::vector<zelto_handle_t*> handles;
    std::atomic<int> calls{0};

    // A static function fits the plain callback type; the object to record into comes back through
    // the user pointer given at registration.
    static void record(zelto_handle_t* handle, zelto_state_event_t event, const zelto_full_state_t* state,
                       int64_t received_ns, void* user) {
        Seen* self = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (event == ZELTO_STATE_EVENT_STATE && state != nullptr) self->timestamps.push_back(state->timestamp);
        self->stamps.push_back(received_ns);
        self->handles.push_back(handle);
        ++self->calls;
    }
    // Waits until the newest recorded timestamp is the given one. It looks at the last entry only,
    // so pass the state sent last: one that a later state has already overtaken is not found.
    bool saw(uint64_t timestamp) {
        return zelto::testing::eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !timestamps.empty() && timestamps.back() == timestamp;
        });
    }
    // Returns a copy taken under the lock, so the caller can compare it while calls go on.
    std::vector<uint64_t> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return timestamps;
    }
};

struct StateListener : ::testing::Test {
    void TearDown() override { zelto_cleanup(); }
};

// Two controllers that send byte-identical datagrams, a command-only
// connection and a connection without state yet: each listener gets the
// datagrams of its own controller only, and never an all-zero state of
// another one.
TEST_F(StateListener, EachConnectionHearsOnlyItsOwnController) {
    FakeController one(kAddress[0]), two(kAddress[1]), quiet(kAddress[2]);
    zelto_handle_t* a = zelto_init(kAddress[0].c_str());
    zelto_handle_t* b = zelto_init(kAddress[1].c_str());
    zelto_handle_t* command_only = zelto_init_command_only(kAddress[0].c_str());
    zelto_handle_t* silent = zelto_init(kAddress[2].c_str());
    ASSERT_TRUE(a && b && command_only && silent);
    ASSERT_TRUE(one.wait_for_hello() && two.wait_for_hello());
    Seen seen_a, seen_b, seen_command_only, seen_silent;
    ASSERT_GT(zelto_add_state_listener(a, Seen::record, &seen_a), 0);
    ASSERT_GT(zelto_add_state_listener(b, Seen::record, &seen_b), 0);
    ASSERT_GT(zelto_add_state_listener(command_only, Seen::record, &seen_command_only), 0);
    ASSERT_GT(zelto_add_state_listener(silent, Seen::record, &seen_silent), 0);

    // With no timestamp member the state decodes to timestamp 0, which is the leading 0 in both
    // expected lists.
    one.send_state("{}");  // an all-zero state
    two.send_state("{}");
    one.send_state(state_json(1));
    two.send_state(state_json(1));  // the same bytes from the other controller
    // Timestamp 2 goes out from the second controller only and 3 from the first only. A datagram
    // routed to the wrong listener would show up as an extra entry: a must end with 0, 1, 3 and b
    // with 0, 1, 2.
    two.send_state(state_json(2));
    ASSERT_TRUE(seen_b.saw(2));
    one.send_state(state_json(3));
    ASSERT_TRUE(seen_a.saw(3));

    EXPECT_EQ(seen_a.all(), (std::vector<uint64_t>{0, 1, 3}));
    EXPECT_EQ(seen_b.all(), (std::vector<uint64_t>{0, 1, 2}));
    // This connection shares its address with a, whose listener heard three states, yet its own
    // listener must not be called.
    EXPECT_EQ(seen_command_only.calls, 0);
    EXPECT_EQ(seen_silent.calls, 0);
    for (zelto_handle_t* h : seen_a.handles) EXPECT_EQ(h, a);

    // Starts at -1 so that the 0 expected below proves the call wrote it; 0 is the stamp of a
    // connection that has received no state.
    int64_t stamp = -1;
    zelto_full_state_t state;
    ASSERT_TRUE(zelto_get_current_state_stamped(command_only, &state, &stamp));
    EXPECT_EQ(stamp, 0);
    // The state pointer may be null when only the stamp is wanted.
    ASSERT_TRUE(zelto_get_current_state_stamped(silent, nullptr, &stamp));
    EXPECT_EQ(stamp, 0);
}

// Every state carries the time it was received: after the send, before it
// is read, never going back, and the same in the listener and the latest state.
TEST_F(StateListener, ReceiptTimesAreMonotonicAndAgreeWithTheLatestState) {
    FakeController fc(kAddress[3]);
    zelto_handle_t* h = zelto_init(kAddress[3].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    Seen seen;
    ASSERT_GT(zelto_add_state_listener(h, Seen::record, &seen), 0);
    // Taken before the first send, and its counterpart after the listener has heard state 20, so
    // the two readings enclose the receipt of the whole series.
    const int64_t before = now_ns();
    for (uint64_t i = 1; i <= 20; ++i) fc.send_state(state_json(i));
    ASSERT_TRUE(seen.saw(20));
    const int64_t after = now_ns();
    zelto_full_state_t state;
    int64_t latest = 0;
    ASSERT_TRUE(zelto_get_current_state_stamped(h, &state, &latest));
    EXPECT_EQ(state.timestamp, 20u);
    std::lock_guard<std::mutex> lock(seen.mutex);
    // State 20 was the last one sent, so the latest state must carry exactly the stamp its
    // listener call was given.
    EXPECT_EQ(latest, seen.stamps.back());
    for (size_t i = 0; i < seen.stamps.size(); ++i) {
        EXPECT_GE(seen.stamps[i], before);
        EXPECT_LE(seen.stamps[i], after);
        if (i > 0) {
            // Equal neighbours are allowed, since two datagrams may get the same clock reading.
            EXPECT_GE(seen.stamps[i], seen.stamps[i - 1]);
        }
    }
}

// A listener that is still running for 150 ms after it raises its first flag. A removal that
// returned without waiting would find the second flag still false.
struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    static void run(zelto_handle_t*, zelto_state_event_t, const zelto_full_state_t*, int64_t, void* user) {
        Slow* self = static_cast<Slow*>(user);
        self->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        self->finished = true;
    }
};

struct SelfRemoving {
    zelto_handle_t* handle = nullptr;
    // Filled in from the result of the registration, before any state is sent, so the callback
    // finds its own id here.
    int id = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> removed{false};
    static void run(zelto_handle_t* h, zelto_state_event_t, const zelto_full_state_t*, int64_t, void* user) {
        SelfRemoving* self = static_cast<SelfRemoving*>(user);
        ++self->calls;
        self->removed = zelto_remove_state_listener(h, self->id);  // must not wait for itself
    }
};

// Removing waits for the call under way and ends the calls; a listener may
// remove itself; bad arguments are refused.
TEST_F(StateListener, RemovalWaitsForTheRunningCallAndEndsTheCalls) {
    FakeController fc(kAddress[4]);
    zelto_handle_t* h = zelto_init(kAddress[4].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());

    Slow slow;
    const int slow_id = zelto_add_state_listener(h, Slow::run, &slow);
    SelfRemoving self;
    self.handle = h;
    self.id = zelto_add_state_listener(h, SelfRemoving::run, &self);
    ASSERT_GT(slow_id, 0);
    ASSERT_GT(self.id, slow_id);
    fc.send_state(state_json(1));
    // Removal starts only once the slow call is known to be under way; otherwise there would be
    // nothing to wait for.
    ASSERT_TRUE(zelto::testing::eventually([&] { return slow.inside.load(); }));
    EXPECT_TRUE(zelto_remove_state_listener(h, slow_id));
    EXPECT_TRUE(slow.finished) << "removal returned while the listener still ran";
    ASSERT_TRUE(zelto::testing::eventually([&] { return self.calls.load() == 1; }));
    EXPECT_TRUE(self.removed);

    Seen after;
    ASSERT_GT(zelto_add_state_listener(h, Seen::record, &after), 0);
    // Lowered so that another run of the removed listener would raise it again. The new listener
    // hearing state 2 marks the point at which to check.
    slow.inside = false;
    fc.send_state(state_json(2));
    ASSERT_TRUE(after.saw(2));
    EXPECT_FALSE(slow.inside);
    EXPECT_EQ(self.calls, 1);

    EXPECT_FALSE(zelto_remove_state_listener(h, slow_id));  // already gone
    // 0 is what a refused registration returns, so it never names a listener.
    EXPECT_FALSE(zelto_remove_state_listener(h, 0));
    EXPECT_EQ(zelto_add_state_listener(h, nullptr, nullptr), 0);
    EXPECT_EQ(zelto_add_state_listener(nullptr, Seen::record, &after), 0);
    EXPECT_FALSE(zelto_get_current_state_stamped(nullptr, nullptr, nullptr));
    zelto_disconnect(h);
    // A closed handle is refused for adding and removing alike.
    EXPECT_EQ(zelto_add_state_listener(h, Seen::record, &after), 0);
    EXPECT_FALSE(zelto_remove_state_listener(h, slow_id + 2));
}

// The state port held by a socket without address reuse: the connection
// still carries commands, and both the init's failure record and the
// connection's state failure say why it gets no state.
TEST_F(StateListener, APortThatCannotBeBoundIsReportedAndCommandsStillWork) {
    // Must be held before zelto_init, which is where the connection tries to bind the port.
    const int holder = zelto::testing::hold_state_port();
    ASSERT_GE(holder, 0) << "the state port is in use";
    FakeController fc(kAddress[5]);
    fc.succeed("left_enable_arm");
    // A handle is still returned when the port is taken; the reason has to be fetched from the
    // failure record.
    zelto_handle_t* h = zelto_init(kAddress[5].c_str());
    ASSERT_NE(h, nullptr);
    const std::string why = "the state port 8888 could not be bound: Address already in use";
    zelto_failure_t failure{};
    ASSERT_TRUE(zelto_get_failure(h, &failure));
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_CONNECTION);
    EXPECT_EQ(std::string(failure.reason), why);
    // A successful command in between shows that the state failure is stored apart from the
    // outcome of later calls.
    EXPECT_TRUE(zelto_enable_arm(h, ZELTO_ARM_LEFT, true));
    ASSERT_TRUE(zelto_get_state_failure(h, &failure));  // kept after other calls
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_CONNECTION);
    EXPECT_EQ(std::string(failure.reason), why);

    zelto_handle_t* command_only = zelto_init_command_only(kAddress[5].c_str());
    ASSERT_NE(command_only, nullptr);
    ASSERT_TRUE(zelto_get_failure(command_only, &failure));
    EXPECT_EQ(failure.kind, ZELTO_FAILURE_NONE);  // it never asks for the port
    // Held until here so that the command-only connection also meets an occupied port; releasing
    // it lets later tests bind it.
    close(holder);
}

}  // namespace
