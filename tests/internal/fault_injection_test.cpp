// A misbehaving controller: connections that die at the worst moment, garbage,
// trickling replies, floods of state and of bad datagrams, and many
// connections coming and going at once.  After every fault the library must
// still answer, within its time-outs, on every other connection and on a
// fresh one.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "fake_controller.h"
#include "test_address.h"
#include "timing.h"
#include "ops/exchange.h"
#include "transport/command_channel.h"
#include "texts/error_texts.h"
#include "zelto_api.h"

using zelto::testing::Clock;
using zelto::testing::ended_within;
using zelto::testing::FakeController;
using zelto::testing::milliseconds;
using zelto::testing::Request;
using zelto::testing::Response;
using zelto::testing::Write;

namespace {

// One loopback address per controller the tests below talk to; an index used
// in two tests is one controller.
const std::vector<std::string> kAddress = zelto::testing::test_addresses(7);

uint64_t handle_id(const zelto_handle_t* h) { return __atomic_load_n(&h->id, __ATOMIC_ACQUIRE); }

// Heap bytes in use by the whole process (freed blocks that a sanitizer
// holds in quarantine do not count).
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

struct Outcome {
    bool ok;
    std::string reply;
    milliseconds took;
};

Outcome command(zelto_handle_t* h, const std::string& service, int timeout_ms = 1000) {
    const std::string request = "{\"service\":\"" + service + "\"}";
    char reply[zelto::ops::kReplyCapacity] = {};
    const zelto::testing::Stopwatch watch;
    const bool ok = send_tcp_command(h, request.c_str(), reply, sizeof reply, service.c_str(), timeout_ms);
    return {ok, ok ? std::string(reply) : std::string(), watch.elapsed()};
}

std::string state_json(uint64_t timestamp, double x = 0.0) {
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"left\":{\"position\":{\"x\":" + std::to_string(x) +
           ",\"y\":0,\"z\":0}},\"right\":{\"header\":{\"sec\":1,\"nanosec\":2,\"frame_id\":\"base\"}}}";
}

template <typename Pred>
bool wait_state(zelto_handle_t* h, Pred done, zelto_full_state_t* out, int timeout_ms = 3000) {
    return zelto::testing::eventually([&] { return zelto_get_current_state(h, out) && done(*out); }, timeout_ms);
}

// The library works from scratch: cleanup, then a new connection that
// answers a command.
void expect_fresh_start(FakeController& fc) {
    zelto_cleanup();
    fc.succeed("left_set_zero");
    zelto_handle_t* h = zelto_init(fc.address().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(handle_id(h), 1u);
    EXPECT_TRUE(command(h, "left_set_zero").ok);
}

struct FaultInjection : ::testing::Test {
    void TearDown() override {
        zelto_stop_state_monitor();
        zelto_cleanup();
    }
};

// ---- the controller closes the connection ----------------------------------

struct CloseCase {
    const char* name;
    Response response;  // the answer to "left_movej"
    int wait_ms;        // the call's time-out
};

const CloseCase kCloseCases[] = {
    {"between_request_and_reply", Response::close(), ZELTO_MOVE_TIMEOUT_MS},
    {"mid_reply", Response{{{"{\"service\":\"left_movej\",\"success\":tr", 50}}, true}, ZELTO_MOVE_TIMEOUT_MS},
    {"during_a_blocking_move", Response{{{"", 400}}, true}, ZELTO_BLOCKING_MOVE_TIMEOUT_MS},
};

// Names the case; the default printer would dump its bytes, padding included.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class ControllerCloses : public FaultInjection, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ControllerCloses, WaitsEndAtOnceOtherConnectionsCarryOnAndReconnectWorks) {
    FakeController dying(kAddress[0]);
    FakeController healthy(kAddress[1]);
    dying.on("left_movej", GetParam().response);
    dying.succeed("left_set_zero");
    healthy.succeed("left_set_zero");
    zelto_handle_t* h = zelto_init(kAddress[0].c_str());
    zelto_handle_t* other = zelto_init(kAddress[1].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(other, nullptr);

    // A second call on the dying handle waits for another service meanwhile.
    Outcome stop{};
    std::thread stopper([&] { stop = command(h, "left_emergency_stop", 3000); });
    const Outcome move = command(h, "left_movej", GetParam().wait_ms);
    stopper.join();
    EXPECT_FALSE(move.ok);
    EXPECT_FALSE(stop.ok);
    EXPECT_TRUE(ended_within(move.took, milliseconds(1000))) << "the wait outlived the connection";
    EXPECT_TRUE(ended_within(stop.took, milliseconds(1000)));

    // The lost handle fails at once and reads as unusable; the other is untouched.
    EXPECT_EQ(handle_id(h), ~0ull);
    const Outcome later = command(h, "left_set_zero");
    EXPECT_FALSE(later.ok);
    EXPECT_TRUE(ended_within(later.took, milliseconds(0)));
    EXPECT_STREQ(zelto_get_last_error(h), zelto::texts::kNotInitialized);
    EXPECT_TRUE(command(other, "left_set_zero").ok);
    EXPECT_STREQ(zelto_get_last_error(other), "");

    // Releasing the lost handle frees its position for a new connection to
    // the same controller.
    EXPECT_TRUE(zelto_disconnect(h));
    zelto_handle_t* again = zelto_init(kAddress[0].c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(handle_id(again), 1u);
    EXPECT_TRUE(command(again, "left_set_zero").ok);
    expect_fresh_start(healthy);
}

INSTANTIATE_TEST_SUITE_P(Moments, ControllerCloses, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// ---- garbage and trickles ----------------------------------------------------

TEST_F(FaultInjection, TenMegabytesOfGarbageWithoutLineEndsCostNoMemoryAndBlockNothing) {
    FakeController fc(kAddress[2]);
    FakeController bystander(kAddress[3]);
    fc.succeed("left_set_zero");
    bystander.succeed("left_set_zero");
    zelto_handle_t* h = zelto_init(kAddress[2].c_str());
    zelto_handle_t* other = zelto_init(kAddress[3].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(command(h, "left_set_zero").ok);

    // Every byte value but the line end, braces and quotes included, so the
    // framer both discards over-long runs and cuts (and rejects) pieces.
    std::string chunk(64 * 1024, '\0');
    uint32_t seed = 12345;
    for (char& c : chunk) {
        do {
            seed = seed * 1664525u + 1013904223u;
            c = static_cast<char>(seed >> 24);
        } while (c == '\n');
    }
    const size_t before = live_heap_bytes();
    constexpr int kChunks = 160;  // 10 MiB
    for (int i = 0; i < kChunks; ++i) {
        fc.send_to_all(chunk);
        ASSERT_TRUE(fc.wait_for_writes(10000)) << "the library stopped reading at chunk " << i;
        if (i % 40 == 0) {
            EXPECT_TRUE(command(other, "left_set_zero").ok) << "at chunk " << i;
        }
    }
    // A line end resynchronises the stream: the same handle works again.
    // Its reply comes after all the garbage, so by then the library has
    // read every byte of it.
    fc.send_to_all("\n");
    ASSERT_TRUE(fc.wait_for_writes());
    const Outcome resynced = command(h, "left_set_zero", 30000);
    EXPECT_TRUE(resynced.ok) << zelto_get_last_error(h);
    const size_t after = live_heap_bytes();
    EXPECT_LT(after, before + 1024 * 1024) << "heap grew from " << before << " to " << after;
    // And a new connection to that controller starts clean.
    zelto_handle_t* fresh = zelto_init(kAddress[2].c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(command(fresh, "left_set_zero").ok);
    expect_fresh_start(fc);
}

TEST_F(FaultInjection, ReplyTricklingInByteByByteArrivesWholeWithinTheTimeOut) {
    FakeController fc(kAddress[4]);
    const std::string reply =
        R"({"service":"left_get_current_tool_frame","success":true,"name":"tip","position":{"x":0.1,"y":0.2,"z":0.3},"euler":{"x":1,"y":2,"z":3}})";
    Response trickle;
    for (char c : reply) trickle.writes.push_back(Write{std::string(1, c), 4});
    trickle.writes.push_back(Write{"\n", 4});
    fc.on("left_get_current_tool_frame", trickle);
    zelto_handle_t* h = zelto_init(kAddress[4].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_LT(reply.size() * 4, 900u) << "the trickle must fit in the 1000 ms time-out";

    char* name = nullptr;
    zelto_position_t position{};
    zelto_euler_t euler{};
    ASSERT_TRUE(zelto_get_current_tool_frame(h, ZELTO_ARM_LEFT, &name, &position, &euler)) << zelto_get_last_error(h);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "tip");
    std::free(name);
    EXPECT_DOUBLE_EQ(position.z, 0.3);
    EXPECT_DOUBLE_EQ(euler.z, 3.0);
    expect_fresh_start(fc);
}

// ---- the state stream --------------------------------------------------------

TEST_F(FaultInjection, FloodOfStateAndBadDatagramsLeavesTheLatestStateOnTheLastOneSent) {
    FakeController fc(kAddress[5]);
    FakeController stranger(kAddress[6]);  // no connection of ours talks to it
    fc.succeed("left_set_zero");
    zelto_handle_t* h = zelto_init(kAddress[5].c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(fc.wait_for_hello());

    constexpr int kFlood = 50000;
    std::atomic<bool> flooding{true};
    std::atomic<int> commands_failed{0};
    std::thread commander([&] {
        while (flooding) {
            if (!command(h, "left_set_zero").ok) ++commands_failed;
            usleep(5000);
        }
    });
    const std::string oversized = "{\"timestamp\":777777,\"pad\":\"" + std::string(65000, 'p') + "\"}";
    for (int i = 1; i <= kFlood; ++i) {
        fc.send_state(state_json(static_cast<uint64_t>(i), 1.0));
        if (i % 1000 == 0) {
            stranger.send_state(state_json(888888, 66.0));
            fc.send_state(oversized);  // cut at 8191 bytes, so never JSON
        }
    }
    flooding = false;
    commander.join();
    EXPECT_EQ(commands_failed, 0) << "commands failed while state flooded in";

    usleep(50 * 1000);
    fc.send_state(state_json(kFlood + 1, 2.0));
    zelto_full_state_t state;
    ASSERT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == kFlood + 1; }, &state))
        << "the state thread stopped keeping up; latest " << state.timestamp;
    EXPECT_DOUBLE_EQ(state.left.position.x, 2.0);
    EXPECT_STREQ(state.right.header.frame_id, "base");
    expect_fresh_start(fc);
}

// ---- many connections coming and going ---------------------------------------

TEST_F(FaultInjection, FiveConnectionsChurningWhileStateStreamsStayConsistent) {
    constexpr int kConnections = 5;
    const auto duration = std::chrono::seconds(10);
    std::vector<std::unique_ptr<FakeController>> controllers;
    for (int i = 0; i < kConnections; ++i) {
        controllers.push_back(std::make_unique<FakeController>(zelto::testing::test_address()));
        FakeController& fc = *controllers.back();
        fc.succeed("left_set_zero");
        // Every 25th frame change is answered by dropping the connection.
        auto changes = std::make_shared<std::atomic<int>>(0);
        fc.on("left_change_tool_frame", Response::success("left_change_tool_frame"));
        fc.set_handler([changes](const Request& r) {
            if (r.service == "left_change_tool_frame" && ++*changes % 25 == 0) return Response::close();
            return Response::none();
        });
    }

    std::atomic<bool> running{true};
    std::thread streamer([&] {
        for (uint64_t n = 1; running; ++n) {
            for (auto& fc : controllers) fc->send_state(state_json(n));
            usleep(1000);
        }
    });

    struct Tally {
        int rounds = 0, commands = 0, drops = 0, wrong = 0, init_failures = 0;
    };
    std::vector<Tally> tallies(kConnections);
    std::vector<std::thread> workers;
    const auto deadline = Clock::now() + duration;
    for (int w = 0; w < kConnections; ++w) {
        workers.emplace_back([&, w] {
            Tally& t = tallies[w];
            const std::string address = controllers[w]->address();
            while (Clock::now() < deadline) {
                zelto_handle_t* h = zelto_init(address.c_str());
                if (h == nullptr) {
                    ++t.init_failures;  // never more than five handles are open
                    usleep(10000);
                    continue;
                }
                ++t.rounds;
                for (int i = 0; i < 20 && Clock::now() < deadline; ++i) {
                    ++t.commands;
                    const bool changed = zelto_change_tool_frame(h, ZELTO_ARM_LEFT, "tip");
                    if (!changed) {
                        // Only a dropped connection may fail a call, and then
                        // the handle reads as unusable.
                        if (handle_id(h) == ~0ull &&
                            std::string(zelto_get_last_error(h)) == zelto::texts::kNotInitialized) {
                            ++t.drops;
                        } else {
                            ++t.wrong;
                        }
                        break;
                    }
                    if (!command(h, "left_set_zero").ok) ++t.wrong;
                    zelto_full_state_t state;
                    if (!zelto_get_current_state(h, &state)) ++t.wrong;
                }
                zelto_disconnect(h);
            }
        });
    }
    for (std::thread& t : workers) t.join();
    running = false;
    streamer.join();

    Tally total;
    for (const Tally& t : tallies) {
        EXPECT_GT(t.rounds, 1) << "a worker never got to reconnect";
        total.rounds += t.rounds;
        total.commands += t.commands;
        total.drops += t.drops;
        total.wrong += t.wrong;
        total.init_failures += t.init_failures;
    }
    EXPECT_EQ(total.wrong, 0);
    EXPECT_EQ(total.init_failures, 0);
    EXPECT_GT(total.drops, 0) << "no connection was dropped; the test proves less than it claims";
    RecordProperty("rounds", total.rounds);
    RecordProperty("commands", total.commands);

    // Streaming state still reaches a connection made afterwards.
    zelto_handle_t* h = zelto_init(controllers[0]->address().c_str());
    ASSERT_NE(h, nullptr);
    controllers[0]->send_state(state_json(424242));
    zelto_full_state_t state;
    EXPECT_TRUE(wait_state(
        h, [](const zelto_full_state_t& s) { return s.timestamp == 424242; }, &state));
    expect_fresh_start(*controllers[1]);
}

}  // namespace
