// State through the client layer: waiting for the first and the next state,
// per-connection subscriptions, and settling after a non-blocking move.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test_address.h"
#include "client_support.h"
#include "fake_controller.h"
#include "state_port.h"
#include "zelto/client.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::client::Arm;
using zelto::client::Controller;
using zelto::client::State;
using zelto::testing::eventually;
using zelto::testing::FakeController;
using zelto::testing::state_json;
namespace zc = zelto::client;

const std::string kAddress = zelto::testing::test_address();
const std::string kOtherAddress = zelto::testing::test_address();
const std::string kQuietAddress = zelto::testing::test_address();

class StateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fc_.wait_for_hello()); }
    void TearDown() override { zelto_cleanup(); }
    FakeController fc_{kAddress};
    Controller robot_{kAddress};
};

TEST_F(StateTest, WaitForStateReturnsTheStateThatArrivesAndTimesOutWithNone) {
    EXPECT_THROW(robot_.wait_for_state(50ms), zc::Timeout);

    // Sent again until seen: one datagram may be lost on a busy loopback.
    std::atomic<bool> seen{false};
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 100 && !seen; ++i) {
            fc_.send_state(state_json(41, 0.25));
            std::this_thread::sleep_for(20ms);
        }
    });
    const State first = robot_.wait_for_state(5000ms);
    seen = true;
    sender.join();
    EXPECT_EQ(first.timestamp, 41u);
    EXPECT_DOUBLE_EQ(first.left.positions[0], 0.25);
    // With a state stored it returns that one at once; the next one is another.
    EXPECT_EQ(robot_.wait_for_state(0ms).timestamp, 41u);
    try {
        robot_.wait_for_next_state(30ms);
        ADD_FAILURE() << "no new state was sent";
    } catch (const zc::Timeout& timeout) {
        EXPECT_EQ(timeout.kind(), ZELTO_FAILURE_TIMEOUT);
        EXPECT_STREQ(timeout.what(), "no new state within 30 ms");
    }
    // Sent again until seen, as above.
    std::atomic<bool> next_seen{false};
    std::thread next_sender([&] {
        for (int i = 0; i < 100 && !next_seen; ++i) {
            fc_.send_state(state_json(42));
            std::this_thread::sleep_for(20ms);
        }
    });
    State next{};
    EXPECT_NO_THROW(next = robot_.wait_for_next_state(5000ms));
    next_seen = true;
    next_sender.join();
    EXPECT_EQ(next.timestamp, 42u);
}

// Both controllers send byte-identical datagrams, an all-zero one first:
// each subscriber hears its own controller only, and a command-only
// connection or one whose controller is silent hears nothing at all.
TEST_F(StateTest, SubscriptionsSeeOnlyTheirControllerAndStopWithTheirToken) {
    FakeController other_fc(kOtherAddress), quiet_fc(kQuietAddress);
    Controller other(kOtherAddress);
    Controller quiet(kQuietAddress);
    Controller command_only(kAddress, true);
    ASSERT_TRUE(other_fc.wait_for_hello() && quiet_fc.wait_for_hello());

    std::mutex mutex;
    std::vector<uint64_t> mine, theirs;
    std::atomic<int> strays{0};
    zc::Subscription a = robot_.subscribe([&](const State& s) {
        std::lock_guard<std::mutex> lock(mutex);
        mine.push_back(s.timestamp);
    });
    zc::Subscription b = other.subscribe([&](const State& s) {
        std::lock_guard<std::mutex> lock(mutex);
        theirs.push_back(s.timestamp);
    });
    zc::Subscription c = quiet.subscribe([&](const State&) { ++strays; });
    zc::Subscription d = command_only.subscribe([&](const State&) { ++strays; });
    fc_.send_state("{}");
    other_fc.send_state("{}");
    for (uint64_t t = 1; t <= 3; ++t) {
        fc_.send_state(state_json(t));
        other_fc.send_state(state_json(t));
    }
    auto counts = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::make_pair(mine.size(), theirs.size());
    };
    ASSERT_TRUE(eventually([&] { return counts() == std::make_pair<size_t, size_t>(4, 4); }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(mine, (std::vector<uint64_t>{0, 1, 2, 3}));
        EXPECT_EQ(theirs, (std::vector<uint64_t>{0, 1, 2, 3}));
    }
    EXPECT_EQ(strays.load(), 0);
    c.reset();
    d.reset();
    for (uint64_t t = 101; t <= 103; ++t) other_fc.send_state(state_json(t));
    ASSERT_TRUE(eventually([&] { return counts().second == 7; }));
    EXPECT_EQ(counts().first, 4u);

    a.reset();  // on return no further call
    fc_.send_state(state_json(4));
    other_fc.send_state(state_json(104));
    ASSERT_TRUE(eventually([&] { return counts().second == 8; }));
    ASSERT_TRUE(eventually([&] { return robot_.state().timestamp == 4; }));
    EXPECT_EQ(counts().first, 4u);
    EXPECT_EQ(zc::StateDispatcher::instance().size(), 1u);

    other.close();  // ends its subscriptions too; the token is then inert
    EXPECT_EQ(zc::StateDispatcher::instance().size(), 0u);
    b.reset();
}

// Every state says when it was received; waits and loops given a largest
// age end with StaleState (or End::stale_state) once the stream is older.
TEST_F(StateTest, StatesCarryTheirAgeAndWaitsEndOnAFrozenStream) {
    EXPECT_EQ(robot_.state().age(), std::chrono::nanoseconds::max());  // none yet
    const auto before = std::chrono::steady_clock::now();
    fc_.send_state(state_json(1));
    const State first = robot_.wait_for_state(5000ms);
    EXPECT_GE(first.received_at, before);
    EXPECT_LE(first.received_at, std::chrono::steady_clock::now());
    EXPECT_LT(first.age(), 5s);

    // Identical bytes still make a next state: it is a new datagram.
    std::thread sender([this] {
        std::this_thread::sleep_for(20ms);
        fc_.send_state(state_json(1));
    });
    const State again = robot_.wait_for_next_state(5000ms, 2s);
    sender.join();
    EXPECT_GT(again.received_at, first.received_at);

    // Nothing more arrives: a largest age ends the wait early, with the age.
    std::this_thread::sleep_for(60ms);
    const auto wait_start = std::chrono::steady_clock::now();
    try {
        robot_.wait_for_next_state(5000ms, 50ms);
        ADD_FAILURE() << "a stale stream was not reported";
    } catch (const zc::StaleState& stale) {
        EXPECT_EQ(stale.kind(), ZELTO_FAILURE_TIMEOUT);
        EXPECT_GE(stale.age(), 50ms);
        EXPECT_NE(std::string(stale.what()).find("more than the largest age of 50 ms"), std::string::npos)
            << stale.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - wait_start, 4s) << "the wait ran to its time-out";
    // wait_for_state with a largest age does not take the old state.
    EXPECT_THROW(robot_.wait_for_state(30ms, 10ms), zc::Timeout);

    zc::LoopOptions options;
    options.max_state_age = 50ms;
    options.duration = 5s;
    int ticks = 0;
    const zc::LoopReport report = zc::run_at_rate(
        robot_, 100, [&](const zc::Tick&) { ++ticks; }, options);
    EXPECT_EQ(report.end, zc::LoopReport::End::stale_state);
    EXPECT_EQ(ticks, 0);
    EXPECT_NE(report.reason.find("ms old, more than the largest age of 50 ms"), std::string::npos) << report.reason;
    EXPECT_FALSE(report.ok());
}

TEST_F(StateTest, SettlesWhenAStateShowsTheTargetAtRest) {
    const zc::Joints target = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    fc_.send_state(state_json(1, 0.5, 0.0));  // before the wait: not taken as settled
    ASSERT_TRUE(eventually([&] { return robot_.state().timestamp == 1; }));
    std::thread mover([this] {
        fc_.send_state(state_json(2, 0.2, 0.4));  // moving
        fc_.send_state(state_json(3, 0.5, 0.2));  // there, still moving
        std::this_thread::sleep_for(20ms);
        fc_.send_state(state_json(4, 0.5, 0.0));  // there, at rest
    });
    const State settled = robot_.wait_until_settled(Arm::left, target, {1e-3, 1e-3, 5000ms});
    mover.join();
    EXPECT_EQ(settled.timestamp, 4u);

    zc::SettleOptions quick;
    quick.timeout = 50ms;
    fc_.send_state(state_json(5, 0.1, 0.0));
    EXPECT_THROW(robot_.wait_until_settled(Arm::left, target, quick), zc::Timeout);
    std::thread tool_mover([this] {
        std::this_thread::sleep_for(20ms);
        fc_.send_state(state_json(6, 0.1, 0.0, 0.1));
    });
    EXPECT_EQ(robot_.wait_until_settled(Arm::left, zc::Position{0.1, 0, 0}, {0.01, 1e-3, 5000ms}).timestamp, 6u);
    tool_mover.join();
}

// A time-out too long for the clock waits instead of ending at once.
TEST_F(StateTest, LongestTimeoutsWaitForTheState) {
    std::thread sender([this] {
        std::this_thread::sleep_for(30ms);
        fc_.send_state(state_json(7, 0.5, 0.0));
    });
    State next{};
    EXPECT_NO_THROW(next = robot_.wait_for_next_state(std::chrono::milliseconds::max()));
    sender.join();
    EXPECT_EQ(next.timestamp, 7u);
    std::thread mover([this] {
        std::this_thread::sleep_for(30ms);
        fc_.send_state(state_json(8, 0.5, 0.0));
    });
    zc::SettleOptions forever;
    forever.timeout = std::chrono::milliseconds::max();
    State settled{};
    EXPECT_NO_THROW(settled =
                        robot_.wait_until_settled(Arm::left, zc::Joints{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, forever));
    mover.join();
    EXPECT_EQ(settled.timestamp, 8u);
}

// A callable may subscribe, unsubscribe or close its controller from inside
// a delivery; the callable under way must stay intact meanwhile.
TEST_F(StateTest, CallablesMaySubscribeUnsubscribeAndCloseFromInsideADelivery) {
    struct Counts {
        std::atomic<int> inner{0};
        std::atomic<int> after_subscribing{0};
        std::vector<zc::Subscription> added;  // the state thread's until reset below
    } counts;
    // Two references, small enough to be stored inside the std::function
    // itself: growing the dispatcher's table must not move the callable that
    // is running.
    zc::Subscription outer = robot_.subscribe([this, &counts](const State&) {
        if (!counts.added.empty()) return;
        for (int i = 0; i < 40; ++i) {
            counts.added.push_back(robot_.subscribe([&counts](const State& s) {
                if (s.timestamp == 2) ++counts.inner;
            }));
        }
        counts.after_subscribing += static_cast<int>(counts.added.size());
    });
    fc_.send_state(state_json(1));
    ASSERT_TRUE(eventually([&] { return counts.after_subscribing.load() == 40; }));
    fc_.send_state(state_json(2));
    ASSERT_TRUE(eventually([&] { return counts.inner.load() == 40; }));
    outer.reset();
    counts.added.clear();

    // A token reset inside its own callable: no further call, the monitor
    // goes off with the last subscription.
    std::atomic<int> calls{0};
    zc::Subscription self;
    std::mutex self_mutex;
    {
        zc::Subscription made = robot_.subscribe([&](const State&) {
            {
                std::lock_guard<std::mutex> inner(self_mutex);
                self.reset();
            }
            ++calls;
        });
        std::lock_guard<std::mutex> lock(self_mutex);
        self = std::move(made);
    }
    fc_.send_state(state_json(3));
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(zc::StateDispatcher::instance().size(), 0u);
    fc_.send_state(state_json(4));
    ASSERT_TRUE(eventually([&] { return robot_.state().timestamp == 4; }));
    EXPECT_EQ(calls.load(), 1);

    // Closing the controller from inside its own subscription.
    std::atomic<bool> closed{false};
    zc::Subscription closer = robot_.subscribe([&](const State&) {
        robot_.close();
        closed = true;
    });
    fc_.send_state(state_json(5));
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_FALSE(robot_.is_open());
    EXPECT_FALSE(closer.active());
    EXPECT_EQ(zc::StateDispatcher::instance().size(), 0u);
}

// Without the state port a state wait fails at once with the reason.
TEST(StatePort, StateWaitsFailAtOnceWhenThePortCannotBeBound) {
    const int holder = zelto::testing::hold_state_port();
    ASSERT_GE(holder, 0) << "the state port is in use";
    FakeController fc(kAddress);
    {
        Controller robot(kAddress);
        const auto start = std::chrono::steady_clock::now();
        try {
            robot.wait_for_state(5000ms);
            ADD_FAILURE() << "a state wait without the port succeeded";
        } catch (const zc::ConnectionError& error) {
            EXPECT_STREQ(error.what(), "the state port 8888 could not be bound: Address already in use");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_THROW(robot.wait_for_next_state(5000ms), zc::ConnectionError);
    }
    close(holder);
    zelto_cleanup();
}

}  // namespace
