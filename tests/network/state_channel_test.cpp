// The state stream: hello, routing by sender, latest state and the monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_controller.h"
#include "test_address.h"
#include "timing.h"
#include "zelto_api.h"

using zelto::testing::FakeController;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(14);

std::string state_json(uint64_t timestamp, double first_joint = 0.0) {
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"left\":{\"joints\":{\"positions\":[" +
           std::to_string(first_joint) +
           ",0.1,0,1.2,0,0.3,0]}},\"right\":{\"position\":{\"x\":0.4,\"y\":0.2,\"z\":0.3}}}";
}

// Polls the latest state until `done` holds; bounded.
template <typename Pred>
bool wait_state(zelto_handle_t* h, Pred done, zelto_full_state_t* out, int timeout_ms = 2000) {
    return zelto::testing::eventually([&] { return zelto_get_current_state(h, out) && done(*out); }, timeout_ms);
}

std::mutex g_seen_mutex;
std::vector<uint64_t> g_seen;
std::atomic<int> g_callbacks{0};

void record_state(const zelto_full_state_t* state) {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.push_back(state->timestamp);
    ++g_callbacks;
}

// The timestamps the monitor has seen, once it has seen `last`: sent after
// the datagrams under test, `last` shows the monitor is done with them.
std::vector<uint64_t> seen_through(uint64_t last) {
    EXPECT_TRUE(zelto::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        return !g_seen.empty() && g_seen.back() == last;
    })) << "the monitor never saw "
        << last;
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen;
}
void ignore_error(int, const char*) {}

// A follow target (sent without a reply) as a marker request.
const double kMarkerJoints[7] = {};

struct StateChannel : ::testing::Test {
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen.clear();
        g_callbacks = 0;
    }
    void TearDown() override {
        zelto_stop_state_monitor();
        zelto_cleanup();
    }
};

TEST_F(StateChannel, HelloThenStateReachesLatestStateAndMonitor) {
    FakeController fc(kAddress[0]);
    zelto_handle_t* h = zelto_init(kAddress[0].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    EXPECT_EQ(fc.last_hello_port(), 8888);
    EXPECT_EQ(fc.datagrams().front(), "API_CLIENT_CONNECT");

    zelto_full_state_t state;
    ASSERT_TRUE(zelto_get_current_state(h, &state));
    const zelto_full_state_t zeros{};
    EXPECT_EQ(memcmp(&state, &zeros, sizeof state), 0);

    fc.send_state(state_json(7, 0.5));  // stored with monitoring off
    ASSERT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 7; }, &state));
    EXPECT_DOUBLE_EQ(state.left.positions[0], 0.5);
    EXPECT_DOUBLE_EQ(state.right.position.x, 0.4);
    EXPECT_EQ(g_callbacks, 0);

    EXPECT_FALSE(zelto_start_state_monitor(record_state, nullptr));
    ASSERT_TRUE(zelto_start_state_monitor(record_state, ignore_error));
    fc.send_state("HEARTBEAT_ACK");
    fc.send_state("SERVER_ACK");
    fc.send_state(state_json(8));
    ASSERT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 8; }, &state));
    fc.send_state(state_json(9));
    EXPECT_EQ(seen_through(9), (std::vector<uint64_t>{8, 9}));
}

TEST_F(StateChannel, OnlyTheControllersOwnDatagramsAreStored) {
    FakeController fc(kAddress[1]);
    FakeController stranger(kAddress[2]);
    zelto_handle_t* h = zelto_init(kAddress[1].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    ASSERT_TRUE(zelto_start_state_monitor(record_state, ignore_error));
    stranger.send_state(state_json(666));  // to the client's port, from an unknown sender
    fc.send_state(state_json(1));
    stranger.send_state(state_json(667));
    // The controller's state sent last is the marker: one thread takes the
    // datagrams in turn, so the stranger's were dealt with before it.
    fc.send_state(state_json(2));
    EXPECT_EQ(seen_through(2), (std::vector<uint64_t>{1, 2}));
    zelto_full_state_t state;
    ASSERT_TRUE(zelto_get_current_state(h, &state));
    EXPECT_EQ(state.timestamp, 2u);
}

TEST_F(StateChannel, EveryHandleToTheControllerReceivesItsState) {
    FakeController fc(kAddress[3]);
    zelto_handle_t* a = zelto_init(kAddress[3].c_str());
    zelto_handle_t* b = zelto_init(kAddress[3].c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    // A hello goes out within zelto_init: b's marker request comes after it.
    ASSERT_TRUE(zelto_joint_follow(b, ZELTO_ARM_LEFT, kMarkerJoints));
    ASSERT_TRUE(fc.wait_for_service("left_joint_follow"));
    EXPECT_EQ(fc.hello_count(), 1u);  // the second handle shares the open state socket
    fc.send_state(state_json(3));
    zelto_full_state_t state;
    EXPECT_TRUE(wait_state(
        a, [](const zelto_full_state_t& s) { return s.timestamp == 3; }, &state));
    EXPECT_TRUE(wait_state(
        b, [](const zelto_full_state_t& s) { return s.timestamp == 3; }, &state));
}

// The latest state belongs to the controller: one decode per datagram, the
// same record in every connection to it, one callback, and a connection
// opened later starts from that state rather than from zeros.
TEST_F(StateChannel, OneDatagramOneStateForEveryConnectionOfTheController) {
    FakeController fc(kAddress[4]);
    zelto_handle_t* a = zelto_init(kAddress[4].c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    fc.send_state(state_json(1, 0.75));
    zelto_full_state_t first;
    ASSERT_TRUE(wait_state(
        a, [](const zelto_full_state_t& s) { return s.timestamp == 1; }, &first));

    zelto_handle_t* b = zelto_init(kAddress[4].c_str());
    ASSERT_NE(b, nullptr);
    zelto_full_state_t later;
    ASSERT_TRUE(zelto_get_current_state(b, &later));
    EXPECT_EQ(memcmp(&later, &first, sizeof later), 0) << "the new connection did not start from the latest state";

    ASSERT_TRUE(zelto_start_state_monitor(record_state, ignore_error));
    fc.send_state("{\"timestamp\":2}");  // leaves every other member as it was
    fc.send_state("{\"timestamp\":3,\"right\":{\"position\":{\"y\":-0.5}}}");
    zelto_full_state_t state_a;
    zelto_full_state_t state_b;
    ASSERT_TRUE(wait_state(
        a, [](const zelto_full_state_t& s) { return s.timestamp == 3; }, &state_a));
    ASSERT_TRUE(wait_state(
        b, [](const zelto_full_state_t& s) { return s.timestamp == 3; }, &state_b));
    EXPECT_EQ(memcmp(&state_a, &state_b, sizeof state_a), 0);
    EXPECT_DOUBLE_EQ(state_b.left.positions[0], 0.75);
    EXPECT_DOUBLE_EQ(state_b.right.position.y, -0.5);
    fc.send_state("{\"timestamp\":4}");
    EXPECT_EQ(seen_through(4), (std::vector<uint64_t>{2, 3, 4}));
}

// With no connection to it open, the controller's datagrams are dropped, so
// what the library last held of it is no longer its latest state.
TEST_F(StateChannel, AConnectionOpenedAfterTheLastClosedStartsFromZeros) {
    FakeController fc(kAddress[5]);
    zelto_handle_t* a = zelto_init(kAddress[5].c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    fc.send_state(R"({"timestamp":1,"left":{"header":{"frame_id":"before"},"position":{"x":9.5}}})");
    zelto_full_state_t state;
    ASSERT_TRUE(wait_state(
        a, [](const zelto_full_state_t& s) { return s.timestamp == 1; }, &state));
    ASSERT_TRUE(zelto_disconnect(a));

    zelto_handle_t* b = zelto_init(kAddress[5].c_str());
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(zelto_get_current_state(b, &state));
    const zelto_full_state_t zeros{};
    EXPECT_EQ(memcmp(&state, &zeros, sizeof state), 0) << "started from timestamp " << state.timestamp;
    fc.send_state(R"({"timestamp":2})");  // decoded on top of zeros, not of the old session
    ASSERT_TRUE(wait_state(
        b, [](const zelto_full_state_t& s) { return s.timestamp == 2; }, &state));
    EXPECT_STREQ(state.left.header.frame_id, "");
    EXPECT_EQ(state.left.position.x, 0.0);
}

TEST_F(StateChannel, MissingMembersKeepTheConnectionsOwnValues) {
    FakeController one(kAddress[6]);
    FakeController two(kAddress[7]);
    zelto_handle_t* a = zelto_init(kAddress[6].c_str());
    zelto_handle_t* b = zelto_init(kAddress[7].c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(one.wait_for_hello());
    ASSERT_TRUE(two.wait_for_hello());
    one.send_state(state_json(10, 1.5));
    zelto_full_state_t state;
    ASSERT_TRUE(wait_state(
        a, [](const zelto_full_state_t& s) { return s.timestamp == 10; }, &state));
    two.send_state("{\"timestamp\":20}");
    ASSERT_TRUE(wait_state(
        b, [](const zelto_full_state_t& s) { return s.timestamp == 20; }, &state));
    EXPECT_EQ(state.left.positions[0], 0.0);  // never the other controller's value
    one.send_state("{\"timestamp\":11}");
    ASSERT_TRUE(wait_state(
        a, [](const zelto_full_state_t& s) { return s.timestamp == 11; }, &state));
    EXPECT_EQ(state.left.positions[0], 1.5);
}

TEST_F(StateChannel, BurstKeepsUpInOrderAndEndsOnTheLastState) {
    FakeController fc(kAddress[8]);
    zelto_handle_t* h = zelto_init(kAddress[8].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    ASSERT_TRUE(zelto_start_state_monitor(record_state, ignore_error));
    constexpr int kBurst = 5000;
    for (int i = 1; i <= kBurst; ++i) fc.send_state(state_json(static_cast<uint64_t>(i)));
    // The kernel may drop some of a burst that outruns its socket buffer; the
    // last datagram, sent once the burst is out, must still become the latest.
    usleep(20 * 1000);
    fc.send_state(state_json(kBurst + 1));
    zelto_full_state_t state;
    // Generous: under valgrind the decoding of the burst alone takes seconds.
    EXPECT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == kBurst + 1; }, &state, 15000));
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    ASSERT_FALSE(g_seen.empty());
    for (size_t i = 1; i < g_seen.size(); ++i) ASSERT_LT(g_seen[i - 1], g_seen[i]) << "out of order at " << i;
    EXPECT_EQ(g_seen.back(), static_cast<uint64_t>(kBurst + 1));
    EXPECT_GT(g_seen.size(), static_cast<size_t>(kBurst / 10)) << "almost the whole burst was lost";
}

TEST_F(StateChannel, LostCommandConnectionKeepsReceivingState) {
    FakeController fc(kAddress[9]);
    zelto_handle_t* h = zelto_init(kAddress[9].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    fc.close_all();
    ASSERT_TRUE(zelto::testing::eventually([&] { return __atomic_load_n(&h->id, __ATOMIC_ACQUIRE) == ~0ull; }));
    fc.send_state(state_json(5));
    zelto_full_state_t state;
    EXPECT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 5; }, &state));
}

zelto_handle_t* g_reentrant_handle = nullptr;
std::atomic<int> g_reentrant_calls{0};
void stop_from_callback(const zelto_full_state_t*) {
    zelto_full_state_t copy;
    zelto_get_current_state(g_reentrant_handle, &copy);
    zelto_get_last_error(g_reentrant_handle);
    zelto_stop_state_monitor();
    ++g_reentrant_calls;
}

TEST_F(StateChannel, CallbackMayCallBackIntoTheLibraryAndStopTheMonitor) {
    FakeController fc(kAddress[10]);
    g_reentrant_handle = zelto_init(kAddress[10].c_str());
    ASSERT_NE(g_reentrant_handle, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    ASSERT_TRUE(zelto_start_state_monitor(stop_from_callback, ignore_error));
    fc.send_state(state_json(1));
    fc.send_state(state_json(2));
    zelto_full_state_t state;
    // The monitor runs on the thread that stores the states: once the
    // marker state 3 is stored, a callback for 2 would have returned.
    fc.send_state(state_json(3));
    ASSERT_TRUE(wait_state(
        g_reentrant_handle, [](const zelto_full_state_t& s) { return s.timestamp == 3; }, &state));
    EXPECT_EQ(g_reentrant_calls, 1);  // stopped by the first call
}

TEST_F(StateChannel, BadDatagramsChangeNothingAndTheThreadKeepsRunning) {
    FakeController fc(kAddress[11]);
    zelto_handle_t* h = zelto_init(kAddress[11].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());
    fc.send_state(state_json(1, 0.25));
    zelto_full_state_t state;
    ASSERT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 1; }, &state));
    fc.send_state("not json");
    fc.send_state(std::string(20000, '['));
    fc.send_state("{\"timestamp\":99,\"pad\":\"" + std::string(8200, 'x') + "\"}");  // cut at 8191 bytes
    fc.send_state("{\"timestamp\":\"98\",\"left\":[],\"right\":7}");
    fc.send_state("{\"timestamp\":2}");
    ASSERT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 2; }, &state));
    EXPECT_DOUBLE_EQ(state.left.positions[0], 0.25);
}

TEST_F(StateChannel, ReconnectToTheSameAddressReusesTheStateSocket) {
    FakeController fc(kAddress[12]);
    zelto_disconnect(zelto_init(kAddress[12].c_str()));
    ASSERT_TRUE(fc.wait_for_hello());
    zelto_handle_t* h = zelto_init(kAddress[12].c_str());
    ASSERT_NE(h, nullptr);
    // A hello goes out within zelto_init: the marker request comes after it.
    ASSERT_TRUE(zelto_joint_follow(h, ZELTO_ARM_LEFT, kMarkerJoints));
    ASSERT_TRUE(fc.wait_for_service("left_joint_follow"));
    EXPECT_EQ(fc.hello_count(), 1u);
    fc.send_state(state_json(4));
    zelto_full_state_t state;
    EXPECT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 4; }, &state));
}

TEST_F(StateChannel, SeventhControllerInTurnStillGetsItsState) {
    // A connection that stays registered throughout must keep its state
    // socket while entries of closed connections are taken over.
    FakeController kept(kAddress[13]);
    zelto_handle_t* steady = zelto_init(kAddress[13].c_str());
    ASSERT_NE(steady, nullptr);
    ASSERT_TRUE(kept.wait_for_hello());
    for (int i = 0; i < 7; ++i) {
        const std::string address = zelto::testing::test_address();
        auto fc = std::make_unique<FakeController>(address);
        zelto_handle_t* h = zelto_init(address.c_str());
        ASSERT_NE(h, nullptr) << address;
        ASSERT_TRUE(fc->wait_for_hello()) << address;
        fc->send_state(state_json(100 + i));
        zelto_full_state_t state;
        EXPECT_TRUE(wait_state(
            h, [i](const zelto_full_state_t& s) { return s.timestamp == 100u + i; }, &state))
            << address;
        kept.send_state(state_json(200 + i));
        EXPECT_TRUE(wait_state(
            steady, [i](const zelto_full_state_t& s) { return s.timestamp == 200u + i; }, &state))
            << "steady connection after " << address;
        zelto_disconnect(h);
    }
}

}  // namespace
