// The fixed-rate loop: how it ends (duration, body, a throwing body, a
// refused follow target, refused real-time options), overruns, and no
// allocation per tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "test_address.h"
#include "fake_controller.h"
#include "counting_new.h"
#include "zelto/client.hpp"

namespace {

using namespace std::chrono_literals;
using zelto::client::Arm;
using zelto::client::Controller;
using zelto::client::LoopOptions;
using zelto::client::LoopReport;
using zelto::client::Tick;
using zelto::testing::FakeController;
using zelto::testing::g_allocations;
using zelto::testing::Response;
using zelto::testing::t_counting;
namespace zc = zelto::client;

const std::string kAddress = zelto::testing::test_address();
const zc::Joints kJoints = {0, 0.5, -1, 1.2, 0, 0.3, 0};

// Members are built in declaration order, so the fake exists before the Controller is given the
// same address, and they are destroyed in reverse. TearDown runs ahead of both destructors, so
// zelto_cleanup() is called while robot_ is still alive.
class LoopTest : public ::testing::Test {
protected:
    void TearDown() override { zelto_cleanup(); }
    FakeController fc_{kAddress};
    Controller robot_{kAddress};
};

LoopOptions for_duration(std::chrono::nanoseconds d) {
    LoopOptions options;
    options.duration = d;
    return options;
}

TEST_F(LoopTest, RunsForItsDurationOnNominalTicks) {
    std::vector<uint64_t> indices;
    // Room for more than the 20 indices expected, so push_back does not reallocate inside the
    // timed body.
    indices.reserve(64);
    const LoopReport report = zc::run_at_rate(
        robot_, 200.0, [&](const Tick& tick) { indices.push_back(tick.index); }, for_duration(100ms));
    EXPECT_EQ(report.end, LoopReport::End::finished);
    EXPECT_TRUE(report.ok());
    ASSERT_EQ(report.ticks, indices.size());
    // 20 nominal periods of 5 ms; ticks skipped after an overrun are absent
    // (and a skip may run past the end).
    EXPECT_GE(report.ticks + report.skipped, 20u);
    EXPECT_EQ(indices.front(), 0u);
    // Tick 19 is nominally due at 95 ms, the last one inside 100 ms; index 20 would fall on the
    // end itself.
    EXPECT_LT(indices.back(), 20u);
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
}

TEST_F(LoopTest, BodyEndsItByReturningFalseOrThrowing) {
    // Counted by calls: a busy machine may skip tick indices.
    int calls = 0;
    // The body returns true for calls 1 to 4 and false on the fifth, which still counts as a tick,
    // hence 5. The 10 s are only a backstop: reaching them would end the loop as finished, not
    // stopped.
    const LoopReport stopped = zc::run_at_rate(
        robot_, 1000.0, [&](const Tick&) { return ++calls < 5; }, for_duration(10s));
    EXPECT_EQ(stopped.end, LoopReport::End::stopped);
    EXPECT_EQ(stopped.ticks, 5u);

    int after_throw = 0;
    calls = 0;
    const LoopReport failed = zc::run_at_rate(
        robot_, 1000.0,
        [&](const Tick&) {
            if (++calls == 3) throw std::runtime_error("target out of reach");
            if (calls > 3) ++after_throw;
        },
        for_duration(10s));
    EXPECT_EQ(failed.end, LoopReport::End::failed);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.reason, "target out of reach");
    EXPECT_EQ(after_throw, 0);
    // The exception itself is kept beside its text, so a caller can rethrow it with its original
    // type.
    EXPECT_THROW(std::rethrow_exception(failed.error), std::runtime_error);
}

TEST_F(LoopTest, RefusedFollowTargetEndsItWithTheControllersReason) {
    fc_.on("left_joint_follow",
           Response::line(R"({"service":"left_joint_follow","success":false,"error":"Arm is not enabled"})"));
    // The body does not look for the refusal; it has to end the loop through the report. At 200
    // ticks a second, 5 s would give 1000 ticks, the bound checked below.
    const LoopReport report = zc::run_at_rate(
        robot_, 200.0, [&](const Tick&) { robot_.joint_follow(Arm::left, kJoints); }, for_duration(5s));
    EXPECT_EQ(report.end, LoopReport::End::follow_refused);
    EXPECT_EQ(report.refused_arm, Arm::left);
    EXPECT_EQ(report.reason, "Arm is not enabled");
    EXPECT_LT(report.ticks, 1000u);  // it ended well before its 5 s
}

TEST_F(LoopTest, OverrunsAreCountedAndLaterTicksKeepTheirPhase) {
    // Periods of 1 ms: counted from tick 0, tick 1 comes at 1 ms at the earliest, so the 3.5 ms
    // sleep ends at 4.5 ms or later and the next index is at least 4.
    zc::Ticker ticker(1000.0);
    ticker.next();
    ticker.next();
    std::this_thread::sleep_for(3500us);  // the work of tick 1 runs past ticks 2 and 3
    const Tick& late = ticker.next();
    EXPECT_GE(ticker.overruns(), 1u);  // more when this machine is slow to hand out tick 1
    EXPECT_GE(late.index, 4u);
    // With indices 0, 1 and 4 handed out, 2 and 3 were skipped: 4 - 2 = 2.
    EXPECT_EQ(ticker.skipped(), late.index - 2);  // three ticks handed out: 0, 1 or later, this one
    EXPECT_THROW(zc::Ticker(0.0), zc::InvalidArgument);
}

TEST_F(LoopTest, RealtimeRefusalsAreReportedOrEndItBeforeTheFirstTick) {
    LoopOptions options = for_duration(20ms);
    options.realtime.cpus = {CPU_SETSIZE - 1};  // refused on any machine here, to root as well
    int calls = 0;
    const LoopReport ran = zc::run_at_rate(
        robot_, 1000.0, [&](const Tick&) { ++calls; }, options);
    EXPECT_EQ(ran.end, LoopReport::End::finished);
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(ran.realtime.affinity.asked);
    EXPECT_FALSE(ran.realtime.affinity.granted);
    EXPECT_FALSE(ran.realtime.scheduling.asked);

    options.realtime.require = true;
    calls = 0;
    const LoopReport refused = zc::run_at_rate(
        robot_, 1000.0, [&](const Tick&) { ++calls; }, options);
    EXPECT_EQ(refused.end, LoopReport::End::realtime_refused);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(refused.ticks, 0u);
    // rfind with position 0 tests for a prefix, leaving the system's own error text open. CPU 1023
    // is CPU_SETSIZE - 1.
    EXPECT_EQ(refused.reason.rfind("real-time set-up refused: affinity: CPUs 1023: ", 0), 0u) << refused.reason;
    EXPECT_THROW(std::rethrow_exception(refused.error), zc::RealtimeRefused);

    // A priority of 0 is a bad argument, not a refusal, so it comes out as an exception instead of
    // in the report.
    options.realtime.fifo_priority = 0;
    EXPECT_THROW(zc::run_at_rate(
                     robot_, 1000.0, [](const Tick&) {}, options),
                 zc::InvalidArgument);
}

TEST_F(LoopTest, TicksAllocateNothing) {
    size_t during = 0;
    int calls = 0;
    const LoopReport report = zc::run_at_rate(
        robot_, 1000.0,
        [&](const Tick&) {
            // Counting covers the loop's own work between calls 2 and 50, 48 trips round it.
            if (++calls == 2) t_counting = true;  // after the first tick's set-up
            if (calls == 50) {
                // Counting stops before the total is read; the checks, which may allocate, wait
                // until the loop has ended.
                t_counting = false;
                during = g_allocations.load();
                return false;
            }
            return true;
        },
        for_duration(10s));
    EXPECT_EQ(report.end, LoopReport::End::stopped);
    EXPECT_EQ(during, 0u);
}

}  // namespace
