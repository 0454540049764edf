// Kinematics and joint limits against the fake controller.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_address.h"
#include "timing.h"
#include "connected_test.h"
#include "fake_controller.h"
#include "texts/error_texts.h"
#include "zelto_api.h"

namespace {

using zelto::testing::FakeController;
using zelto::testing::Response;
using zelto::testing::Stopwatch;
using zelto::testing::timed_out_at;

// Checks reading and setting joint limits, and the forward and inverse kinematics calls built on
// them. Both kinematics calls make two exchanges in a fixed order: they read the arm's limits,
// then send the fk or ik request. Forward kinematics checks its input joints between the two,
// inverse kinematics checks the solution after the second. Tests therefore script a limits reply
// first, usually with answer_limits, and read settled_lines() to see how far a call got. This
// address is obtained once and given to the base fixture of each test.
const std::string kAddress = zelto::testing::test_address();
constexpr zelto::testing::milliseconds kTimeout{1000};  // every kinematics exchange
// A value that no scripted reply contains, so an output still holding it was not written.
constexpr double kUntouched = 42;
// Bounds of -1 and 1 for all seven joints, written without outer braces so that it can follow a
// success member.
constexpr const char* kLimits = R"("upper_limits":[1,1,1,1,1,1,1],"lower_limits":[-1,-1,-1,-1,-1,-1,-1])";
// Seeing this line alone among the settled lines means a call stopped after its first exchange.
constexpr const char* kLimitsRequest = R"({"service":"left_get_joint_limit"})";
constexpr const char* kPose = R"("position":{"x":0.1,"y":0.2,"z":0.3},"euler":{"x":4,"y":5,"z":6})";

// Adds the comma after the service itself, so rest starts with a member name and must not be
// empty; otherwise the object would end in a stray comma.
Response reply(const std::string& service, const std::string& rest) {
    return Response::line("{\"service\":\"" + service + "\"," + rest + "}");
}

std::vector<double> seven(double value) { return std::vector<double>(7, value); }

class KinematicsTest : public zelto::testing::ConnectedTest {
protected:
    KinematicsTest() : ConnectedTest(kAddress) {}

    // Scripts the left arm only; tests on the right arm set their own reply. A later call replaces
    // the earlier reply, which lets one test move from refused to accepted limits.
    void answer_limits(const std::string& rest = std::string("\"success\":true,") + kLimits) {
        fc_.on("left_get_joint_limit", reply("left_get_joint_limit", rest));
    }
    // Every line sent so far, a stray request included.
    std::vector<std::string> settled_lines() { return lines_before_marker(); }
};

// Three replies cover a success with only upper limits, a success with both, and a refusal that
// still carries values.
TEST_F(KinematicsTest, LimitReadsSendNameOnlyTextsAndFillWhatTheReplyCarries) {
    fc_.on("left_get_default_joint_limit",
           reply("left_get_default_joint_limit", R"("success":true,"upper_limits":[1,2,3,4,5,6,7])"));
    answer_limits(std::string("\"success\":true,") + kLimits);
    fc_.on("right_get_joint_limit",
           reply("right_get_joint_limit", R"("success":false,"upper_limits":[1,2,3,4,5,6,7])"));

    auto upper = seven(kUntouched);
    auto lower = seven(kUntouched);
    EXPECT_TRUE(zelto_get_default_joint_limit(handle_, ZELTO_ARM_LEFT, upper.data(), lower.data()));
    EXPECT_EQ(upper, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
    // The reply had no lower limits, so that array keeps its preset, and the call still counts as
    // a success.
    EXPECT_EQ(lower, seven(kUntouched));

    EXPECT_TRUE(zelto_get_joint_limit(handle_, ZELTO_ARM_LEFT, upper.data(), lower.data()));
    EXPECT_EQ(upper, seven(1));
    EXPECT_EQ(lower, seven(-1));

    // The successful read above overwrote both arrays, so the preset is restored before testing
    // that a refusal writes nothing.
    upper = lower = seven(kUntouched);
    EXPECT_FALSE(zelto_get_joint_limit(handle_, ZELTO_ARM_RIGHT, upper.data(), lower.data()));
    EXPECT_EQ(upper, seven(kUntouched));

    // Either output being null makes the call fail without a request, as the byte-for-byte
    // comparison below confirms.
    EXPECT_FALSE(zelto_get_joint_limit(handle_, ZELTO_ARM_LEFT, nullptr, lower.data()));
    EXPECT_FALSE(zelto_get_default_joint_limit(handle_, ZELTO_ARM_LEFT, upper.data(), nullptr));
    ASSERT_TRUE(fc_.wait_for_requests(3));
    EXPECT_EQ(fc_.received_bytes(),
              "{\"service\":\"left_get_default_joint_limit\"}\n"
              "{\"service\":\"left_get_joint_limit\"}\n"
              "{\"service\":\"right_get_joint_limit\"}\n");
}

// The result follows the reply's success flag, and a null array is refused before sending. Upper
// limits come before lower limits in the request text.
TEST_F(KinematicsTest, SetJointLimitSendsUpperFirstAndReturnsTheReplySuccess) {
    const double upper[7] = {3, 2, 3, 2, 3, 2, 3};
    const double lower[7] = {-3, -2, -3, -2, -3, -2, -3};
    fc_.on("left_set_joint_limit", reply("left_set_joint_limit", R"("success":true,"message":"stored")"));
    fc_.on("right_set_joint_limit", reply("right_set_joint_limit", R"("success":false)"));
    EXPECT_TRUE(zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, upper, lower));
    EXPECT_FALSE(zelto_set_joint_limit(handle_, ZELTO_ARM_RIGHT, upper, lower));
    EXPECT_FALSE(zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, upper, nullptr));
    // Three calls were made but only two lines may exist. Settling first means a late request from
    // the null call would be counted.
    const auto lines = settled_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        R"({"service":"left_set_joint_limit","upper_limits":[3,2,3,2,3,2,3],"lower_limits":[-3,-2,-3,-2,-3,-2,-3]})");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(lines[1].rfind(R"({"service":"right_set_joint_limit",)", 0), 0u);
}

TEST_F(KinematicsTest, ForwardKinematicsReadsLimitsThenAsksTheController) {
    answer_limits();
    fc_.on("left_fk",
           reply("left_fk", R"("success":true,"position":{"x":0.1,"y":0.2,"z":0.3},"euler":{"x":1,"y":2,"z":3})"));
    // The values 1 and -1 equal the limits and must pass: the bounds are inclusive.
    const double joints[7] = {0, 0.5, 0, 1, 0, 0.3, -1};  // two joints exactly on a bound
    zelto_position_t position{kUntouched, kUntouched, kUntouched};
    zelto_euler_t euler{kUntouched, kUntouched, kUntouched};
    EXPECT_TRUE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    // Exact equality holds because the reply's decimal text and the literal here round to the same
    // double.
    EXPECT_EQ(position.x, 0.1);
    EXPECT_EQ(position.z, 0.3);
    EXPECT_EQ(euler.y, 2);
    const auto lines = settled_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kLimitsRequest);
    EXPECT_EQ(lines[1], R"({"service":"left_fk","joints":[0,0.5,0,1,0,0.3,-1]})");
}

// A success without the whole pose is no answer: false, outputs untouched,
// last error unchanged.
TEST_F(KinematicsTest, ForwardKinematicsWithoutACompletePoseFailsAndKeepsTheOutputs) {
    answer_limits();
    const double joints[7] = {};
    // The four replies lack euler, lack the z of position, give a string as euler x, and carry no
    // pose at all. The second and third would betray code that writes members as it reads them.
    for (const char* members : {R"("success":true,"position":{"x":0.1,"y":0.2,"z":0.3})",
                                R"("success":true,"position":{"x":0.1,"y":0.2},"euler":{"x":1,"y":2,"z":3})",
                                R"("success":true,"position":{"x":0.1,"y":0.2,"z":0.3},"euler":{"x":"1","y":2,"z":3})",
                                R"("success":true)"}) {
        fc_.on("left_fk", reply("left_fk", members));
        zelto_position_t position{kUntouched, kUntouched, kUntouched};
        zelto_euler_t euler{kUntouched, kUntouched, kUntouched};
        EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler)) << members;
        EXPECT_EQ(position.x, kUntouched) << members;
        EXPECT_EQ(position.y, kUntouched) << members;
        EXPECT_EQ(euler.x, kUntouched) << members;
        // An incomplete pose records no error text. The handle has had no earlier failure in this
        // test, so the text is still empty.
        EXPECT_STREQ(zelto_get_last_error(handle_), "") << members;
    }
    // The same call with a complete pose succeeds, which ties the failures above to the pose
    // members and not to the joints or limits.
    fc_.on("left_fk", reply("left_fk", std::string("\"success\":true,") + kPose));
    zelto_position_t position{};
    zelto_euler_t euler{};
    EXPECT_TRUE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    EXPECT_EQ(position.y, 0.2);
    EXPECT_EQ(euler.z, 6);
}

TEST_F(KinematicsTest, ForwardKinematicsRefusesJointsOutsideTheReadLimits) {
    answer_limits();
    // Only the last joint is out, and by a billionth, so the check has to cover all seven joints
    // and allow no tolerance.
    const double joints[7] = {0, 0, 0, 0, 0, 0, 1 + 1e-9};
    zelto_position_t position{kUntouched, kUntouched, kUntouched};
    zelto_euler_t euler{kUntouched, kUntouched, kUntouched};
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kOutOfLimit);
    EXPECT_EQ(position.x, kUntouched);
    EXPECT_EQ(euler.z, kUntouched);
    // The refusal happens in the client after the limits were read: no fk request follows.
    EXPECT_EQ(settled_lines(), std::vector<std::string>{kLimitsRequest});
}

TEST_F(KinematicsTest, LimitsTheReplyDoesNotCarryDoNotBoundTheCheck) {
    // Only upper limits, and only for the first two joints.
    answer_limits(R"("success":true,"upper_limits":[1,1])");
    fc_.on("left_fk", reply("left_fk", std::string("\"success\":true,") + kPose));
    zelto_position_t position{};
    zelto_euler_t euler{};
    // The first joint sits on its upper bound of 1 and the second is far below it, which is fine
    // as no lower limits came. Joints three to seven have no bounds, so a million either way
    // passes.
    const double far_joints[7] = {1, -1e6, 1e6, -1e6, 1e6, -1e6, 1e6};
    EXPECT_TRUE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, far_joints, &position, &euler));
    // The second joint does have an upper limit of 1, so 1.5 is refused. Partial limits are still
    // enforced where they exist.
    const double above_second[7] = {0, 1.5, 0, 0, 0, 0, 0};
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, above_second, &position, &euler));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kOutOfLimit);
}

// NaN is neither above nor below a bound, so the limit check does not stop it, and JSON has no
// number for it, so it is written as null. The inverse call differs: it refuses a NaN reference
// before sending.
TEST_F(KinematicsTest, ForwardKinematicsPassesANaNJointOnAsNull) {
    answer_limits();
    fc_.on("left_fk", reply("left_fk", std::string("\"success\":true,") + kPose));
    const double joints[7] = {0, 0, NAN, 0, 0, 0, 0};
    zelto_position_t position{};
    zelto_euler_t euler{};
    EXPECT_TRUE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    const auto lines = settled_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"service":"left_fk","joints":[0,0,null,0,0,0,0]})");
}

// Walks through four failures in order: limits refused, limits unanswered, fk refused, fk
// unanswered. The order matters, because the empty error text can be checked only before the first
// timeout has been recorded.
TEST_F(KinematicsTest, ForwardKinematicsFailsAtEitherExchange) {
    const double joints[7] = {};
    zelto_position_t position{kUntouched, kUntouched, kUntouched};
    zelto_euler_t euler{};

    // Limits refused: no fk request, last error untouched.
    answer_limits(R"("success":false)");
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    EXPECT_STREQ(zelto_get_last_error(handle_), "");
    EXPECT_EQ(settled_lines(), std::vector<std::string>{kLimitsRequest});

    // Limits never answered: one wait of about a second, still no fk request.
    fc_.clear_requests();
    fc_.on("left_get_joint_limit", Response::none());
    // Not const, because it is restarted for the second timing further down.
    Stopwatch watch;
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    EXPECT_TRUE(timed_out_at(watch.elapsed(), kTimeout));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout);
    EXPECT_EQ(settled_lines(), std::vector<std::string>{kLimitsRequest});

    // Limits answered, fk refused or never answered.
    answer_limits();
    fc_.on("left_fk", reply("left_fk", R"("success":false,"position":{"x":1,"y":1,"z":1})"));
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    // The refused reply contained a position of ones, which must not reach the caller.
    EXPECT_EQ(position.x, kUntouched);
    fc_.on("left_fk", Response::none());
    // Drops the lines of the refused attempt, so the two counted below belong to the timed one.
    fc_.clear_requests();
    watch = Stopwatch();
    EXPECT_FALSE(zelto_forward_kinematics(handle_, ZELTO_ARM_LEFT, joints, &position, &euler));
    // The limits are answered at once, so the measured time is a single timeout spent waiting for
    // fk, not two.
    EXPECT_TRUE(timed_out_at(watch.elapsed(), kTimeout));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout);
    const auto lines = settled_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"service":"left_fk","joints":[0,0,0,0,0,0,0]})");
}

TEST_F(KinematicsTest, InverseKinematicsChecksTheSolutionAfterTheReply) {
    fc_.on("right_get_joint_limit", reply("right_get_joint_limit", std::string("\"success\":true,") + kLimits));
    const double reference[7] = {5, 5, 5, 5, 5, 5, 5};  // outside the limits: never checked
    const zelto_position_t target{0.4, 0, 0.3};
    const zelto_euler_t angles{3.14, 0, 0};

    // The last joint is exactly on the bound, showing that the solution check is inclusive too.
    fc_.on("right_ik", reply("right_ik", R"("success":true,"joints":[0.1,0.2,0.3,0.4,0.5,0.6,1])"));
    auto result = seven(kUntouched);
    EXPECT_TRUE(zelto_inverse_kinematics(handle_, ZELTO_ARM_RIGHT, reference, &target, &angles, result.data()));
    EXPECT_EQ(result, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 1}));

    // Outside the limits: refused, yet written, and nothing recorded.
    const std::string before = zelto_get_last_error(handle_);
    fc_.on("right_ik", reply("right_ik", R"("success":true,"joints":[0,0,0,2,0,0,0])"));
    EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_RIGHT, reference, &target, nullptr, result.data()));
    // The fourth joint is 2 against a limit of 1. A caller must therefore look at the return
    // value: after false the array may hold a solution that was rejected.
    EXPECT_EQ(result, (std::vector<double>{0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(zelto_get_last_error(handle_), before);

    const auto lines = settled_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"service":"right_get_joint_limit"})");
    EXPECT_EQ(
        lines[1],
        R"({"service":"right_ik","joints":[5,5,5,5,5,5,5],"position":{"x":0.4,"y":0,"z":0.3},"euler":{"x":3.14,"y":0,"z":0}})");
    // The second call passed null angles, and the request leaves the euler member out instead of
    // sending zeros.
    EXPECT_EQ(lines[3], R"({"service":"right_ik","joints":[5,5,5,5,5,5,5],"position":{"x":0.4,"y":0,"z":0.3}})");
}

// Mirrors the forward case for inverse kinematics, and counts requests across the whole test
// without clearing them.
TEST_F(KinematicsTest, InverseKinematicsFailsAtEitherExchange) {
    const double reference[7] = {};
    const zelto_position_t target{0.4, 0, 0.3};
    auto result = seven(kUntouched);

    answer_limits(R"("success":false)");
    EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, &target, nullptr, result.data()));
    EXPECT_EQ(settled_lines(), std::vector<std::string>{kLimitsRequest});

    answer_limits();
    fc_.on("left_ik", reply("left_ik", R"("success":false,"joints":[0,0,0,0,0,0,0])"));
    EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, &target, nullptr, result.data()));
    // Joints inside a refused reply are ignored. This differs from a solution outside the limits,
    // which is written.
    EXPECT_EQ(result, seven(kUntouched));

    fc_.on("left_ik", Response::none());
    const Stopwatch watch;
    EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, &target, nullptr, result.data()));
    EXPECT_TRUE(timed_out_at(watch.elapsed(), kTimeout));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout);
    // One request from the call whose limits were refused, then two from each of the next two
    // calls, makes five. The markers behind settled_lines are not part of the count.
    EXPECT_EQ(settled_lines().size(), 5u);

    EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, nullptr, nullptr, result.data()));
    EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, &target, nullptr, nullptr));
    // Still five: a null target or a null result array is refused before even the limits are read.
    EXPECT_EQ(settled_lines().size(), 5u);
}

// Success without seven numbers is no solution: false, the caller's array
// untouched, and no limit check on whatever the array held.
TEST_F(KinematicsTest, InverseKinematicsWithoutACompleteSolutionFails) {
    answer_limits();
    const double reference[7] = {};
    const zelto_position_t target{0.4, 0, 0.3};
    // The replies carry no joints, only five numbers, a string among the numbers, an object in
    // place of an array, and 1e999, which is too large for a double. Each must fail as a whole,
    // with no leading numbers copied.
    for (const char* members :
         {R"("success":true)", R"("success":true,"joints":[0.1,0.2,0.3,0.4,0.5])",
          R"("success":true,"joints":[0.1,"a",0.3,0.4,0.5,0.6,0.7])", R"("success":true,"joints":{"0":0.1})",
          R"("success":true,"joints":[0.1,1e999,0.3,0.4,0.5,0.6,0.7])"}) {
        fc_.on("left_ik", reply("left_ik", members));
        auto result = seven(0.5);  // inside the limits, as a stale buffer might be
        EXPECT_FALSE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, &target, nullptr, result.data()))
            << members;
        EXPECT_EQ(result, seven(0.5)) << members;
    }
    // Nine numbers: the first seven are the solution.
    fc_.on("left_ik", reply("left_ik", R"("success":true,"joints":[0.1,0.2,0.3,0.4,0.5,0.6,0.7,9,9])"));
    auto result = seven(kUntouched);
    EXPECT_TRUE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, reference, &target, nullptr, result.data()));
    EXPECT_EQ(result, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}));
}

// A null on the wire could be taken as a target or as "no limit": limits
// and inverse-kinematics inputs that are not finite never leave the client.
TEST_F(KinematicsTest, NonFiniteLimitsAndTargetsAreRefusedBeforeSending) {
    // Every service is scripted to succeed, so a false result in the cases below can come only
    // from the client's own check.
    answer_limits();
    fc_.succeed("left_set_joint_limit");
    fc_.on("left_ik", reply("left_ik", R"("success":true,"joints":[0,0,0,0,0,0,0])"));
    const double finite[7] = {1, 1, 1, 1, 1, 1, 1};
    const double infinite[7] = {1, 1, 1, INFINITY, 1, 1, 1};
    const double nan[7] = {0, 0, 0, 0, 0, 0, NAN};
    const zelto_position_t target{0.4, 0, 0.3};
    const zelto_position_t nan_target{0.4, NAN, 0.3};
    const zelto_euler_t nan_angles{0, 0, -INFINITY};
    double result[7] = {};
    // Pairs a label for failure messages with a call. The lambdas capture by reference, which is
    // sound because the arrays and targets are declared before the cases and outlive them.
    struct Case {
        const char* label;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"upper limit", [&] { return zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, infinite, finite); }},
        {"lower limit", [&] { return zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, finite, nan); }},
        {"ik position",
         [&] { return zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, finite, &nan_target, nullptr, result); }},
        {"ik euler",
         [&] { return zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, finite, &target, &nan_angles, result); }},
        {"ik reference",
         [&] { return zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, nan, &target, nullptr, result); }},
    };
    for (const Case& c : cases) {
        // Starts each case with no recorded requests, so the emptiness check concerns that case
        // alone.
        fc_.clear_requests();
        EXPECT_FALSE(c.call()) << c.label;
        EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kNotFinite) << c.label;
        // Empty means that not even a limits request went out: inverse kinematics examines its
        // inputs before its first exchange.
        EXPECT_TRUE(settled_lines().empty()) << c.label;
    }
    // The same calls with finite values go out.
    EXPECT_TRUE(zelto_set_joint_limit(handle_, ZELTO_ARM_LEFT, finite, finite));
    // The target, the limits and the scripted solution are all valid here, so the refusals above
    // were due to the non-finite values.
    EXPECT_TRUE(zelto_inverse_kinematics(handle_, ZELTO_ARM_LEFT, finite, &target, nullptr, result));
}

}  // namespace
