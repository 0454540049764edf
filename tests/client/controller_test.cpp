// The client layer's connection object against the fake controller:
// results as values, failures as the right exception with the reason,
// and a destructor that closes its own connection only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "client_support.h"
#include "fake_controller.h"
#include "zelto/client.hpp"

namespace {

using zelto::client::Arm;
using zelto::client::Controller;
using zelto::client::Joints;
using zelto::testing::FakeController;
using zelto::testing::Response;
namespace zc = zelto::client;

const std::string kAddress = zelto::testing::test_address();
const std::string kOtherAddress = zelto::testing::test_address();
const Joints kJoints = {0, 0.5, -1, 1.2, 0, 0.3, 0};

class ControllerTest : public ::testing::Test {
protected:
    void TearDown() override { zelto_cleanup(); }
    FakeController fc_{kAddress};
};

TEST_F(ControllerTest, OperationsReturnTheReplysValues) {
    fc_.on(
        "get_controller_info",
        Response::line(
            R"({"service":"get_controller_info","success":true,"robot_model":"R7","controller_software_version":"2.1"})"));
    fc_.on(
        "left_get_all_tool_frame",
        Response::line(R"({"service":"left_get_all_tool_frame","success":true,"frames":[{"name":"a"},{"name":"b"}]})"));
    fc_.on("right_get_joint_limit",
           Response::line(R"({"service":"right_get_joint_limit","success":true,)"
                          R"("upper_limits":[1,2,3,4,5,6,7],"lower_limits":[-1,-2,-3,-4,-5,-6,-7]})"));
    Controller robot(kAddress);
    const zc::ControllerInfo info = robot.info();
    EXPECT_EQ(info.robot_model.value_or("?"), "R7");
    EXPECT_EQ(info.software_version.value_or("?"), "2.1");
    EXPECT_EQ(robot.tool_frames(Arm::left), (std::vector<std::string>{"a", "b"}));
    const zc::JointLimits limits = robot.joint_limits(Arm::right);
    EXPECT_EQ(limits.upper[6], 7);
    EXPECT_EQ(limits.lower[2], -3);
}

// Each way a call fails, with the subclass and what() it must raise.
TEST_F(ControllerTest, FailuresRaiseTheirSubclassWithTheReason) {
    fc_.on("left_movej",
           Response::line(R"({"service":"left_movej","success":false,"error":"Emergency stop is active"})"));
    fc_.on("left_get_joint_limit",
           Response::line(R"({"service":"left_get_joint_limit","success":true,)"
                          R"("upper_limits":[1,1,1,1,1,1,1],"lower_limits":[-1,-1,-1,-1,-1,-1,-1]})"));
    // "left_enable_arm" is never answered: a time-out.
    Controller robot(kAddress);

    struct Case {
        const char* what;
        std::function<void()> call;
        zelto_failure_kind_t kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"refused move", [&] { robot.move_joint(Arm::left, kJoints); }, ZELTO_FAILURE_REFUSED,
         "Emergency stop is active"},
        {"no answer", [&] { robot.enable(Arm::left); }, ZELTO_FAILURE_TIMEOUT, "TCP command timeout"},
        {"fk outside the limits",
         [&] {
             robot.forward_kinematics(Arm::left, {2, 0, 0, 0, 0, 0, 0});
         },
         ZELTO_FAILURE_OUT_OF_LIMITS, "Joint angle out of limit"},
        {"not finite",
         [&] {
             robot.joint_follow(Arm::left, {NAN, 0, 0, 0, 0, 0, 0});
         },
         ZELTO_FAILURE_NOT_FINITE, "Motion value is not a finite number"},
        {"its turn never came (an earlier call of the service goes unanswered)",
         [&] {
             std::thread earlier([&] { EXPECT_THROW(robot.enable(Arm::right), zc::Timeout); });
             const bool sent = fc_.wait_for_service("right_enable_arm");
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             try {
                 if (sent) robot.enable(Arm::right);
             } catch (...) {
                 earlier.join();
                 throw;
             }
             earlier.join();
         },
         ZELTO_FAILURE_NOT_SENT, "Not sent: the time-out ended while an earlier call of the service waited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const zc::Error& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.what(), c.reason);
            switch (c.kind) {
                case ZELTO_FAILURE_REFUSED:
                    EXPECT_NE(dynamic_cast<const zc::Refused*>(&error), nullptr);
                    break;
                case ZELTO_FAILURE_TIMEOUT:
                case ZELTO_FAILURE_NOT_SENT:  // a time-out that ended before the call's turn to send came
                    EXPECT_NE(dynamic_cast<const zc::Timeout*>(&error), nullptr);
                    break;
                default:
                    EXPECT_NE(dynamic_cast<const zc::InvalidArgument*>(&error), nullptr);
                    break;
            }
        }
    }
}

TEST_F(ControllerTest, LostConnectionRaisesConnectionError) {
    Controller robot(kAddress);
    ASSERT_TRUE(fc_.wait_for_connections(1));
    fc_.close_all();
    EXPECT_THROW(
        {
            for (int i = 0; i < 200; ++i) {  // until the library has seen the close
                robot.joint_follow(Arm::left, kJoints);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        },
        zc::ConnectionError);
}

TEST_F(ControllerTest, DestructorClosesOnlyItsOwnConnectionAndMovesTransferIt) {
    FakeController other(kOtherAddress);
    other.succeed("left_set_zero");
    fc_.succeed("left_set_zero");
    Controller kept(kOtherAddress);
    {
        Controller first(kAddress);
        Controller moved = std::move(first);
        EXPECT_FALSE(first.is_open());
        EXPECT_THROW(first.set_zero(Arm::left), zc::ConnectionError);
        moved.set_zero(Arm::left);
    }
    kept.set_zero(Arm::left);  // the other connection is still open
    EXPECT_EQ(other.requests().size(), 1u);
    ASSERT_TRUE(zelto::testing::eventually([&] { return fc_.connections_accepted() == 1; }));
    // The closed connection's socket is gone: a new one connects afresh.
    Controller again(kAddress);
    again.set_zero(Arm::left);
    EXPECT_EQ(fc_.connections_accepted(), 2u);
}

TEST_F(ControllerTest, CommandOnlyConnectionSaysNoHello) {
    fc_.succeed("left_set_zero");
    Controller robot(kAddress, true);
    robot.set_zero(Arm::left);
    EXPECT_EQ(fc_.hello_count(), 0u);
    EXPECT_THROW(robot.wait_for_state(std::chrono::milliseconds(10)), zc::ConnectionError);
}

// An interrupt check that says stop during a blocking move ends it at once,
// after the arm's stop, also when the controller does not answer the move
// after the stop; and it ends every later call before it starts.
TEST_F(ControllerTest, InterruptCheckEndsABlockingMoveAfterTheEmergencyStop) {
    fc_.on("left_movej", Response::line(R"({"service":"left_movej","success":true})", 5000));
    fc_.succeed("left_emergency_stop");
    Controller robot(kAddress);
    const auto started = std::chrono::steady_clock::now();
    robot.set_interrupt_check(
        [started] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(100); });
    try {
        robot.move_joint(Arm::left, kJoints);
        ADD_FAILURE() << "the move was not interrupted";
    } catch (const zc::Interrupted& interrupted) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
        ASSERT_EQ(interrupted.stops().size(), 1u);
        EXPECT_EQ(interrupted.stops()[0].arm, Arm::left);
        EXPECT_TRUE(interrupted.all_stopped());
        EXPECT_NE(std::string(interrupted.what()).find("emergency stop of the left arm engaged"), std::string::npos);
    }
    bool stop_sent = false;
    for (const auto& request : fc_.requests()) {
        stop_sent =
            stop_sent || (request.service == "left_emergency_stop" && request.line.find("true") != std::string::npos);
    }
    EXPECT_TRUE(stop_sent);
    fc_.clear_requests();
    EXPECT_THROW(robot.info(), zc::Interrupted);
    // A marker through the flat interface, past the layer's check: it comes
    // after anything the refused call sent.
    const double zeros[7] = {};
    ASSERT_TRUE(zelto_joint_follow(robot.handle(), ZELTO_ARM_LEFT, zeros));
    ASSERT_TRUE(fc_.wait_for_service("left_joint_follow"));
    ASSERT_EQ(fc_.requests().size(), 1u) << fc_.requests().front().line;
}

// The interrupted move gives up with its call: a later move of that arm is
// sent (once the reply owed to the interrupted one is given up, at most 1 s)
// instead of waiting behind the interrupted call for a lost reply.
TEST_F(ControllerTest, MoveAfterAnInterruptedUnansweredMoveIsSent) {
    fc_.on("left_movej", Response::none());
    fc_.succeed("left_emergency_stop");
    Controller robot(kAddress);
    const auto started = std::chrono::steady_clock::now();
    robot.set_interrupt_check(
        [started] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(100); });
    EXPECT_THROW(robot.move_joint(Arm::left, kJoints), zc::Interrupted);
    robot.set_interrupt_check({});
    fc_.succeed("left_movej");
    robot.move_joint(Arm::left, kJoints, zc::MoveOptions{0.5, 0.5, false});
    size_t moves = 0;
    for (const auto& request : fc_.requests()) moves += request.service == "left_movej";
    EXPECT_EQ(moves, 2u);
}

}  // namespace
