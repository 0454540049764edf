// Interrupts of the client layer against fake controllers: a signal under a
// StopOnSignal guard stops every arm the process commanded, on every
// connection, before the waiting calls end; both-arm moves fail as one; and
// close() never lets a call reach a connection opened after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "fake_controller.h"
#include "test_address.h"
#include "zelto/client.hpp"

namespace {

using zelto::client::Arm;
using zelto::client::Controller;
using zelto::client::Joints;
using zelto::testing::FakeController;
using zelto::testing::Response;
using zelto::testing::Stopwatch;
namespace zc = zelto::client;

const std::vector<std::string> kAddress = zelto::testing::test_addresses(3);
const Joints kJoints = {0, 0.5, -1, 1.2, 0, 0.3, 0};

// Emergency stops engaged (data true) on a fake, as "left"/"right".
std::vector<std::string> stops_engaged(const FakeController& fc) {
    std::vector<std::string> arms;
    for (const auto& request : fc.requests()) {
        if (request.service.find("_emergency_stop") == std::string::npos) continue;
        if (request.line.find("true") == std::string::npos) continue;
        arms.push_back(request.service.substr(0, request.service.find('_')));
    }
    return arms;
}

// Sends `sig` to this process after `delay` (the guard's handler catches it).
std::thread signal_after(int sig, std::chrono::milliseconds delay) {
    return std::thread([sig, delay] {
        std::this_thread::sleep_for(delay);
        kill(getpid(), sig);
    });
}

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (FakeController* fc : {&first_, &second_}) {
            fc->on("left_movej", Response::line(R"({"service":"left_movej","success":true})", 5000));
            fc->succeed("right_movej");
            fc->succeed("left_emergency_stop");
            fc->succeed("right_emergency_stop");
        }
    }
    void TearDown() override { zelto_cleanup(); }
    FakeController first_{kAddress[0]};
    FakeController second_{kAddress[1]};
};

// The issue's case: a blocking move of the left arm while the right arm moves
// from a non-blocking one, on two controllers: SIGINT stops all four arms'
// motion that was commanded (here left and right of the first, right of the
// second), before the blocking move ends with Interrupted naming them.
TEST_F(InterruptTest, SignalStopsEveryCommandedArmOnEveryConnectionBeforeTheWaitEnds) {
    Controller robot(first_.address());
    Controller other(second_.address());
    other.move_joint(Arm::right, kJoints, {0.5, 0.5, false});
    robot.move_joint(Arm::right, kJoints, {0.5, 0.5, false});
    zc::StopOnSignal guard{robot};
    std::thread sender = signal_after(SIGINT, std::chrono::milliseconds(100));
    Stopwatch watch;
    try {
        robot.move_joint(Arm::left, kJoints);
        ADD_FAILURE() << "the move was not interrupted";
    } catch (const zc::Error& error) {  // an Error of its own kind
        EXPECT_STREQ(error.kind_name(), "interrupted");
        const auto* interrupted = dynamic_cast<const zc::Interrupted*>(&error);
        ASSERT_NE(interrupted, nullptr);
        EXPECT_EQ(interrupted->stops().size(), 3u);
        EXPECT_TRUE(interrupted->all_stopped());
        const std::string what = error.what();
        EXPECT_NE(what.find("emergency stop of the right arm engaged (" + second_.address() + ")"), std::string::npos)
            << what;
        EXPECT_NE(what.find("emergency stop of the left arm engaged (" + first_.address() + ")"), std::string::npos);
        EXPECT_NE(what.find("release with release_emergency_stop(Arm::left)"), std::string::npos);
    }
    sender.join();
    EXPECT_TRUE(zelto::testing::ended_within(watch.elapsed(), std::chrono::milliseconds(100)));
    // The stops went out before the exception: they are on the wire now.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_TRUE(first_.wait_for_service("right_emergency_stop"));
    EXPECT_EQ(sorted(stops_engaged(first_)), (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(stops_engaged(second_), std::vector<std::string>{"right"});

    // Latched: later calls end before they start, emergency stops still go
    // out, and clear() lets calls run again.
    EXPECT_TRUE(guard.interrupted());
    EXPECT_EQ(zc::StopOnSignal::exit_status(), 130);
    EXPECT_THROW(robot.move_joint(Arm::right, kJoints), zc::Interrupted);
    EXPECT_NO_THROW(robot.emergency_stop(Arm::right));
    guard.clear();
    EXPECT_NO_THROW(robot.move_joint(Arm::right, kJoints));
}

// A controller that never answers its emergency stops holds no other arm's
// stop back: the stops of every commanded arm go out at once, so the arm of
// the answering controller is stopped at once although the silent one was
// opened (and is listed) first and has both arms commanded.
TEST_F(InterruptTest, SilentControllerDoesNotDelayTheOtherArmsStops) {
    second_.on("left_emergency_stop", Response::none());
    second_.on("right_emergency_stop", Response::none());
    second_.succeed("left_movej");
    Controller silent(second_.address());
    Controller robot(first_.address());
    silent.move_joint(Arm::left, kJoints, {0.5, 0.5, false});
    silent.move_joint(Arm::right, kJoints, {0.5, 0.5, false});
    robot.move_joint(Arm::right, kJoints, {0.5, 0.5, false});
    Stopwatch watch;
    std::vector<zc::ArmStop> stops;
    std::thread interrupting([&] { stops = zc::interrupt_all(); });
    EXPECT_TRUE(first_.wait_for_service("right_emergency_stop", 1, 5000));
    EXPECT_TRUE(zelto::testing::ended_within(watch.elapsed(), std::chrono::milliseconds(100)));
    // Both silent stops are on the wire before either gives up.
    EXPECT_TRUE(second_.wait_for_service("left_emergency_stop", 1, 500));
    EXPECT_TRUE(second_.wait_for_service("right_emergency_stop", 1, 500));
    interrupting.join();
    ASSERT_EQ(stops.size(), 3u);
    int engaged = 0;
    for (const auto& stop : stops) {
        EXPECT_EQ(stop.engaged, stop.address == first_.address()) << stop.address << " " << stop.reason;
        engaged += stop.engaged ? 1 : 0;
    }
    EXPECT_EQ(engaged, 1);
}

// An arm seen at rest (its blocking move arrived) or stopped is not
// commanded any more; an interrupt with nothing commanded stops nothing.
TEST_F(InterruptTest, ArmsAtRestOrStoppedAreNotStoppedAgain) {
    first_.succeed("left_movej");
    Controller robot(first_.address());
    robot.move_joint(Arm::right, kJoints);  // blocking, arrived
    robot.move_joint(Arm::left, kJoints, {0.5, 0.5, false});
    robot.emergency_stop(Arm::left);
    first_.clear_requests();
    EXPECT_TRUE(zc::interrupt_all().empty());
    EXPECT_TRUE(stops_engaged(first_).empty());
}

// The guard restores the handlers it found, and only one lives at a time;
// SIGTERM ends a wait as SIGINT does, with its own exit status.
TEST_F(InterruptTest, GuardRestoresHandlersAndSigtermInterruptsToo) {
    Controller robot(first_.address());
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        zc::StopOnSignal guard{robot};
        EXPECT_THROW(zc::StopOnSignal second{robot}, zc::Error);
        std::thread sender = signal_after(SIGTERM, std::chrono::milliseconds(50));
        EXPECT_THROW(robot.wait_until_settled(Arm::left, kJoints, {1e-3, 1e-3, std::chrono::milliseconds(5000)}),
                     zc::Interrupted);
        sender.join();
        EXPECT_EQ(zc::StopOnSignal::exit_status(), 143);
        EXPECT_EQ(stops_engaged(first_), std::vector<std::string>{"left"});  // a settle wait commands its arm
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    first_.succeed("left_set_zero");
    EXPECT_NO_THROW(robot.set_zero(Arm::left)) << "the latch went with the guard";
}

// A loop sleeping between ticks wakes at once.
TEST_F(InterruptTest, InterruptEndsALoopSleep) {
    Controller robot(first_.address());
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        zc::interrupt_all();
    });
    Stopwatch watch;
    zc::LoopOptions options;
    options.duration = std::chrono::seconds(10);
    const zc::LoopReport report = zc::run_at_rate(
        robot, 0.5, [&](const zc::Tick&) { robot.joint_follow(Arm::left, kJoints); }, options);
    interrupter.join();
    EXPECT_EQ(report.end, zc::LoopReport::End::interrupted);
    EXPECT_TRUE(zelto::testing::ended_within(watch.elapsed(), std::chrono::milliseconds(100)));
    EXPECT_EQ(stops_engaged(first_), std::vector<std::string>{"left"});  // a follow target commands its arm
}

class BothArmsTest : public ::testing::Test {
protected:
    void TearDown() override { zelto_cleanup(); }
    FakeController fc_{kAddress[2]};
};

// Both blocking moves run at once: the call takes one move's time, not two.
TEST_F(BothArmsTest, BlockingMovesOfBothArmsRunAtOnce) {
    fc_.on("left_movej", Response::line(R"({"service":"left_movej","success":true})", 300));
    fc_.on("right_movej", Response::line(R"({"service":"right_movej","success":true})", 300));
    Controller robot(fc_.address());
    Stopwatch watch;
    robot.move_joint_both(kJoints, kJoints);
    EXPECT_GE(watch.elapsed(), std::chrono::milliseconds(300) - zelto::testing::kEarly);
    EXPECT_LT(watch.elapsed(), std::chrono::milliseconds(550));
    EXPECT_TRUE(zc::interrupt_all().empty()) << "both arms arrived: neither is commanded";
}

// One arm failing fails the whole operation with its reason and stops the
// other arm, which is still on its way.
TEST_F(BothArmsTest, FailureOfOneArmStopsTheOtherAndNamesTheFailedArm) {
    // As a controller does, the stop ends the left move, whose reply then says so.
    fc_.on("left_movej", Response::none());
    fc_.on("right_movej",
           Response::line(R"({"service":"right_movej","success":false,"message":"Arm is not enabled"})"));
    fc_.on("left_emergency_stop", Response{{{R"({"service":"left_movej","success":false,"message":"Emergency stop"})"
                                             "\n"},
                                            {R"({"service":"left_emergency_stop","success":true})"
                                             "\n"}},
                                           false});
    Controller robot(fc_.address());
    try {
        robot.move_joint_both(kJoints, kJoints);
        ADD_FAILURE() << "no failure";
    } catch (const zc::Refused& refused) {
        EXPECT_STREQ(refused.what(), "right arm: Arm is not enabled; emergency stop of the left arm engaged");
    }
    EXPECT_EQ(stops_engaged(fc_), std::vector<std::string>{"left"});
}

// An interrupt ends both moves after it engaged both arms' stops: the
// operation adds no stop of its own for the arm whose move ended second (a
// controller slow to answer stops would make the interrupt wait for it).
TEST_F(BothArmsTest, InterruptedMovesStopEachArmOnce) {
    fc_.on("left_movej", Response::none());
    fc_.on("right_movej", Response::none());
    fc_.succeed("left_emergency_stop");
    fc_.succeed("right_emergency_stop");
    Controller robot(fc_.address());
    std::thread interrupting([&] {
        EXPECT_TRUE(fc_.wait_for_service("left_movej") && fc_.wait_for_service("right_movej"));
        zc::interrupt_all();
    });
    EXPECT_THROW(robot.move_joint_both(kJoints, kJoints), zc::Interrupted);
    interrupting.join();
    std::vector<std::string> stops = stops_engaged(fc_);
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"left", "right"}));
}

// Without block a refused first arm leaves the second unstarted and unstopped.
TEST_F(BothArmsTest, NonBlockingRefusalOfTheLeftArmStartsNothingElse) {
    fc_.on("left_movejp", Response::line(R"({"service":"left_movejp","success":false,"message":"No solution"})"));
    fc_.succeed("right_movejp");
    Controller robot(fc_.address());
    const zc::Pose pose{{0.3, 0.1, 0.4}, {0, 1.5, 0}};
    EXPECT_THROW(robot.move_pose_both(pose, pose, {0.5, 0.5, false}), zc::Refused);
    for (const auto& request : fc_.requests()) EXPECT_EQ(request.service, "left_movejp");
}

// close() racing calls on other threads: calls under way end with
// ConnectionError, later ones fail at once, and none reaches the controller
// opened right after the close (the flat library may hand out the same
// handle again).  Run under ThreadSanitizer by scripts/sanitize.
TEST(CloseRaceTest, NoCallReachesAConnectionOpenedAfterClose) {
    FakeController old_fc(zelto::testing::test_address());
    FakeController new_fc(zelto::testing::test_address());
    old_fc.succeed("get_controller_info");
    for (int round = 0; round < 10; ++round) {
        auto robot = std::make_unique<Controller>(old_fc.address());
        std::atomic<bool> closed{false};
        std::atomic<int> other_errors{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 2000 && !(closed && i > 50); ++i) {
                    try {
                        robot->info();
                        (void)robot->state();
                    } catch (const zc::ConnectionError&) {
                    } catch (...) {
                        ++other_errors;
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        robot->close();
        EXPECT_FALSE(robot->is_open());
        Controller next(new_fc.address(), true);
        closed = true;
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(other_errors.load(), 0);
        EXPECT_THROW(robot->info(), zc::ConnectionError);
        next.close();
    }
    for (const auto& request : new_fc.requests()) EXPECT_NE(request.service, "get_controller_info");
    zelto_cleanup();
}

}  // namespace
