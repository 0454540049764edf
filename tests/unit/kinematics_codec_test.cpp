// Request texts, reply readers and the limit check of the kinematics family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "owned_text.h"
#include "zelto_api.h"

namespace {

using zelto::testing::take;

// None of the replies below carries this number, so finding it in an output means the reader did
// not write that slot. It is stored and never calculated with, so exact comparison works.
constexpr double kUntouched = 42;

std::vector<double> seven(double value) { return std::vector<double>(7, value); }

TEST(KinematicsRequests, AreBuiltByteForByte) {
    // These objects are static so that the lambdas in the table can use them without capturing
    // anything.
    static const double fk_joints[7] = {0, 0.5, 0, 1.2, 0, 0.3, 0};
    static const double zeros[7] = {0, 0, 0, 0, 0, 0, 0};
    // JSON has no NaN. The expected text puts null in its place, which keeps the array at seven
    // entries and the later joints at their own index.
    static const double nan_joint[7] = {0, NAN, 0, 0, 0, 0, 0};
    static const double upper3[7] = {3, 2, 3, 2, 3, 2, 3};
    static const double lower3[7] = {-3, -2, -3, -2, -3, -2, -3};
    // Upper and lower limits have the same type, so the compiler cannot notice a swap. With all
    // ones against all minus ones, a swap shows in the text.
    static const double ones[7] = {1, 1, 1, 1, 1, 1, 1};
    static const double minus_ones[7] = {-1, -1, -1, -1, -1, -1, -1};
    // 0.4 and 3.14 have no exact binary form, so the expected texts also fix that numbers print in
    // their short decimal form and not with 17 digits.
    static const zelto_position_t target{0.4, 0, 0.3};
    static const zelto_euler_t angles{3.14, 0, 0};
    struct Case {
        const char* label;
        std::function<char*()> build;
        const char* expected;
    };
    // Euler angles are optional for the ik request. When they are absent the "euler" member is
    // left out altogether instead of being sent as null.
    const Case cases[] = {
        {"fk left", [] { return zelto_create_fk_request(ZELTO_ARM_LEFT, fk_joints); },
         R"({"service":"left_fk","joints":[0,0.5,0,1.2,0,0.3,0]})"},
        {"fk prints a NaN joint as null", [] { return zelto_create_fk_request(ZELTO_ARM_RIGHT, nan_joint); },
         R"({"service":"right_fk","joints":[0,null,0,0,0,0,0]})"},
        {"ik right with Euler angles", [] { return zelto_create_ik_request(ZELTO_ARM_RIGHT, zeros, &target, &angles); },
         R"({"service":"right_ik","joints":[0,0,0,0,0,0,0],"position":{"x":0.4,"y":0,"z":0.3},"euler":{"x":3.14,"y":0,"z":0}})"},
        {"ik left without Euler angles",
         [] { return zelto_create_ik_request(ZELTO_ARM_LEFT, zeros, &target, nullptr); },
         R"({"service":"left_ik","joints":[0,0,0,0,0,0,0],"position":{"x":0.4,"y":0,"z":0.3}})"},
        {"set limits left", [] { return zelto_create_set_joint_limit_request(ZELTO_ARM_LEFT, upper3, lower3); },
         R"({"service":"left_set_joint_limit","upper_limits":[3,2,3,2,3,2,3],"lower_limits":[-3,-2,-3,-2,-3,-2,-3]})"},
        {"set limits arm 1, upper first",
         [] { return zelto_create_set_joint_limit_request(ZELTO_ARM_RIGHT, ones, minus_ones); },
         R"({"service":"right_set_joint_limit","upper_limits":[1,1,1,1,1,1,1],"lower_limits":[-1,-1,-1,-1,-1,-1,-1]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(c.build()), c.expected) << c.label;

    // The joints, the position and both limit arrays are required, unlike the Euler angles:
    // supplying angles does not make up for a missing position.
    EXPECT_EQ(zelto_create_fk_request(ZELTO_ARM_LEFT, nullptr), nullptr);
    EXPECT_EQ(zelto_create_ik_request(ZELTO_ARM_LEFT, zeros, nullptr, &angles), nullptr);
    EXPECT_EQ(zelto_create_ik_request(ZELTO_ARM_LEFT, nullptr, &target, &angles), nullptr);
    EXPECT_EQ(zelto_create_set_joint_limit_request(ZELTO_ARM_LEFT, ones, nullptr), nullptr);
}

// These cases fit a check that rejects an angle only when it is strictly above the upper or
// strictly below the lower limit. Any comparison with NaN is false, so a NaN angle or limit
// rejects nothing. Rewriting the test as "lower <= angle and angle <= upper" would turn the NaN
// cases around.
TEST(JointLimitCheck, BoundsAreInclusiveWithoutToleranceAndNaNNeverFails) {
    struct Case {
        const char* label;
        int joint;  // the joint that differs from the middle value 0
        double angle;
        double upper;  // limit of that joint
        double lower;
        bool in_limit;
    };
    // A double near 1 resolves steps of about 2e-16, so 1 + 1e-9 really differs from 1 and any
    // tolerance of that size would be noticed. For the NaN upper limit, 5 > NaN and 5 < -1 are
    // both false, so the joint passes; the lower limit still applies on its own.
    const Case cases[] = {
        {"inside", 2, 0.5, 1, -1, true},
        {"equal to upper", 0, 1, 1, -1, true},
        {"equal to lower", 6, -1, 1, -1, true},
        {"1e-9 above upper", 3, 1 + 1e-9, 1, -1, false},
        {"1e-9 below lower", 4, -1 - 1e-9, 1, -1, false},
        {"last joint above upper", 6, 2, 1, -1, false},
        {"NaN angle", 5, NAN, 1, -1, true},
        {"NaN upper limit", 1, 5, NAN, -1, true},
        {"NaN lower limit", 1, -5, 1, NAN, true},
        {"unbounded entry", 0, 1e300, INFINITY, -INFINITY, true},
        {"infinite angle against finite upper", 0, INFINITY, 1, -1, false},
    };
    for (const auto& c : cases) {
        // The other six joints stay at 0 between -1 and 1, so the verdict depends only on the
        // joint the case overwrites. Using joints 0 to 6 across the table covers both ends of the
        // array.
        auto joints = seven(0);
        auto upper = seven(1);
        auto lower = seven(-1);
        joints[c.joint] = c.angle;
        upper[c.joint] = c.upper;
        lower[c.joint] = c.lower;
        EXPECT_EQ(is_joint_in_limit(joints.data(), upper.data(), lower.data()), c.in_limit) << c.label;
    }
    // Every joint at its own bound at once.
    const double upper[7] = {1, 2, 3, 4, 5, 6, 7};
    // The limits differ from joint to joint, so pairing a joint with another joint's limit is
    // noticed: the last angle, 7, would fail against the first upper limit, 1.
    const double lower[7] = {-1, -2, -3, -4, -5, -6, -7};
    // The limit arrays themselves are passed as the angles, which puts all seven joints exactly on
    // a bound.
    EXPECT_TRUE(is_joint_in_limit(upper, upper, lower));
    EXPECT_TRUE(is_joint_in_limit(lower, upper, lower));
    // Missing joints count as not within the limits, so a caller that acts only on true does not
    // go ahead.
    EXPECT_FALSE(is_joint_in_limit(nullptr, upper, lower));
}

TEST(ForwardKinematicsReply, WritesOnlyWhatASuccessfulReplyCarries) {
    // The return value tells whether the reply reports success, and well_formed whether the text
    // parsed and held a boolean "success". A reply with success false therefore gives false but is
    // well formed, while "true" in quotes gives false for both.
    struct Case {
        const char* reply;
        bool result;
        bool well_formed;
        zelto_position_t position;
        zelto_euler_t euler;
    };
    const zelto_position_t p0{kUntouched, kUntouched, kUntouched};
    const zelto_euler_t e0{kUntouched, kUntouched, kUntouched};
    // Fields are taken one by one. In the third reply x is stored, y is a string and z is missing,
    // so those two keep 42, and an array under "euler" leaves all three angles alone. None of this
    // changes the result, which stays true.
    const Case cases[] = {
        {R"({"success":true,"position":{"x":1,"y":2,"z":3},"euler":{"x":4,"y":5,"z":6}})",
         true,
         true,
         {1, 2, 3},
         {4, 5, 6}},
        {R"({"success":true,"position":{"x":1,"y":2,"z":3}})", true, true, {1, 2, 3}, e0},
        {R"({"success":true,"position":{"x":1,"y":"2"},"euler":[1,2,3]})", true, true, {1, kUntouched, kUntouched}, e0},
        {R"({"success":false,"position":{"x":1,"y":2,"z":3}})", false, true, p0, e0},
        {R"({"success":"true","position":{"x":1,"y":2,"z":3}})", false, false, p0, e0},
        {R"({"position":{"x":1,"y":2,"z":3}})", false, false, p0, e0},
        {R"({"success":true,"position":{"x":1)", false, false, p0, e0},
    };
    for (const auto& c : cases) {
        zelto_position_t position = p0;
        zelto_euler_t euler = e0;
        // Starting from the opposite value proves that the reader sets this flag even for text it
        // cannot parse.
        bool well_formed = !c.well_formed;
        EXPECT_EQ(zelto_parse_fk_response(c.reply, &position, &euler, &well_formed), c.result) << c.reply;
        EXPECT_EQ(well_formed, c.well_formed) << c.reply;
        EXPECT_EQ(position.x, c.position.x) << c.reply;
        EXPECT_EQ(position.y, c.position.y) << c.reply;
        EXPECT_EQ(position.z, c.position.z) << c.reply;
        EXPECT_EQ(euler.x, c.euler.x) << c.reply;
        EXPECT_EQ(euler.y, c.euler.y) << c.reply;
        EXPECT_EQ(euler.z, c.euler.z) << c.reply;
    }
}

// The output array holds exactly seven numbers, so the reply with nine entries also checks that
// the reader stops before writing past its end.
TEST(InverseKinematicsReply, FillsAtMostSevenNumbersInPlace) {
    const double u = kUntouched;
    struct Case {
        const char* reply;
        bool result;
        bool well_formed;
        std::vector<double> joints;
    };
    // An entry that is not a number is skipped without closing the gap: from [1,"a",3] the 3 goes
    // to index 2 and index 1 keeps 42. Missing or mistyped joints still give true, so the return
    // value alone does not tell a caller that all seven were filled.
    const Case cases[] = {
        {R"({"success":true,"joints":[1,2,3,4,5,6,7,8,9]})", true, true, {1, 2, 3, 4, 5, 6, 7}},
        {R"({"success":true,"joints":[1,2,3,4,5]})", true, true, {1, 2, 3, 4, 5, u, u}},
        {R"({"success":true,"joints":[1,"a",3]})", true, true, {1, u, 3, u, u, u, u}},
        {R"({"success":true,"joints":{"0":1}})", true, true, seven(u)},
        {R"({"success":true})", true, true, seven(u)},
        {R"({"success":false,"joints":[1,2,3,4,5,6,7]})", false, true, seven(u)},
        {R"({"success":null,"joints":[1,2,3,4,5,6,7]})", false, false, seven(u)},
        {"not json", false, false, seven(u)},
    };
    for (const auto& c : cases) {
        auto joints = seven(u);
        bool well_formed = !c.well_formed;
        EXPECT_EQ(zelto_parse_ik_response(c.reply, joints.data(), &well_formed), c.result) << c.reply;
        EXPECT_EQ(well_formed, c.well_formed) << c.reply;
        EXPECT_EQ(joints, c.joints) << c.reply;
    }
}

TEST(JointLimitReply, IsWellFormedWhateverSuccessAndFillsEachArrayIndependently) {
    const double u = kUntouched;
    // The return value has another meaning here than in the two readers above: it is true for any
    // reply with a boolean "success", and the reported value comes out separately. A refusal,
    // success false, therefore returns true and leaves both arrays alone.
    struct Case {
        const char* reply;
        bool result;
        bool success;
        std::vector<double> upper;
        std::vector<double> lower;
    };
    // The arrays do not depend on each other. Two upper limits fill indexes 0 and 1 only, while
    // the lower list beside them skips "x" at index 1 and drops its eighth entry.
    const Case cases[] = {
        {R"({"success":true,"upper_limits":[1,2,3,4,5,6,7],"lower_limits":[-1,-2,-3,-4,-5,-6,-7]})",
         true,
         true,
         {1, 2, 3, 4, 5, 6, 7},
         {-1, -2, -3, -4, -5, -6, -7}},
        {R"({"success":true,"upper_limits":[1,2,3,4,5,6,7]})", true, true, {1, 2, 3, 4, 5, 6, 7}, seven(u)},
        {R"({"success":true,"upper_limits":[1,2],"lower_limits":[-1,"x",-3,-4,-5,-6,-7,-8]})",
         true,
         true,
         {1, 2, u, u, u, u, u},
         {-1, u, -3, -4, -5, -6, -7}},
        {R"({"success":false,"upper_limits":[1,2,3,4,5,6,7]})", true, false, seven(u), seven(u)},
        {R"({"success":"true","upper_limits":[1,2,3,4,5,6,7]})", false, false, seven(u), seven(u)},
        {"{", false, false, seven(u), seven(u)},
    };
    for (const auto& c : cases) {
        auto upper = seven(u);
        auto lower = seven(u);
        bool success = !c.success;
        char sentinel[] = "kept";
        // None of these replies has an "error" member, and the pointer is expected to stay as it
        // was. A caller therefore has to initialise it before the call and must not free it unless
        // it changed.
        char* error = sentinel;
        EXPECT_EQ(zelto_parse_get_joint_limit_response(c.reply, &success, upper.data(), lower.data(), &error), c.result)
            << c.reply;
        EXPECT_EQ(success, c.success) << c.reply;
        EXPECT_EQ(upper, c.upper) << c.reply;
        EXPECT_EQ(lower, c.lower) << c.reply;
        EXPECT_EQ(error, sentinel) << c.reply;
    }
}

}  // namespace
