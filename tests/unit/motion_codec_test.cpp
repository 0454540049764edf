// Request texts of the motion builders and the follow reply reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "owned_text.h"
#include "zelto_api.h"

namespace {

using zelto::testing::take;

struct RequestCase {
    const char* label;
    std::function<char*()> build;
    const char* expected;
};

// The joints mix whole, fractional and negative numbers; whole ones are expected without a decimal
// point, as in 0 and -1.
const double kJoints[7] = {0, 0.5, -1, 1.2, 0, 0.3, 0};
const double kZeros[7] = {0, 0, 0, 0, 0, 0, 0};
const zelto_position_t kPosition{0.3, -0.2, 0.5};
// The middle angle is zero on purpose: it has to appear as "y":0 and must not be dropped as if it
// were unset.
const zelto_euler_t kEuler{3.14, 0, 1.57};

// The service name does not always follow the builder's name: zelto_create_movep_request produces
// "movejp". Members come in a fixed order, first the target, then speed, acce and block, and full
// texts are compared, so that order has to be kept.
TEST(MotionRequests, AreBuiltByteForByte) {
    const RequestCase cases[] = {
        {"movej left, blocking", [] { return zelto_create_movej_request(ZELTO_ARM_LEFT, kJoints, 0.5, 0.5, true); },
         R"({"service":"left_movej","joints":[0,0.5,-1,1.2,0,0.3,0],"speed":0.5,"acce":0.5,"block":true})"},
        {"movej arm value 2 is right, not blocking",
         [] { return zelto_create_movej_request(static_cast<zelto_arm_t>(2), kZeros, 1, 2, false); },
         R"({"service":"right_movej","joints":[0,0,0,0,0,0,0],"speed":1,"acce":2,"block":false})"},
        {"movejp right with Euler angles",
         [] { return zelto_create_movep_request(ZELTO_ARM_RIGHT, &kPosition, &kEuler, 0.2, 0.1, false); },
         R"({"service":"right_movejp","position":{"x":0.3,"y":-0.2,"z":0.5},"euler":{"x":3.14,"y":0,"z":1.57},"speed":0.2,"acce":0.1,"block":false})"},
        {"movejp left without Euler angles",
         [] { return zelto_create_movep_request(ZELTO_ARM_LEFT, &kPosition, nullptr, 0.2, 0.1, true); },
         R"({"service":"left_movejp","position":{"x":0.3,"y":-0.2,"z":0.5},"speed":0.2,"acce":0.1,"block":true})"},
        {"movel left without Euler angles",
         [] { return zelto_create_movel_request(ZELTO_ARM_LEFT, &kPosition, nullptr, 0.2, 0.1, false); },
         R"({"service":"left_movel","position":{"x":0.3,"y":-0.2,"z":0.5},"speed":0.2,"acce":0.1,"block":false})"},
        {"movel right with Euler angles",
         [] { return zelto_create_movel_request(ZELTO_ARM_RIGHT, &kPosition, &kEuler, 0.2, 0.1, true); },
         R"({"service":"right_movel","position":{"x":0.3,"y":-0.2,"z":0.5},"euler":{"x":3.14,"y":0,"z":1.57},"speed":0.2,"acce":0.1,"block":true})"},
        {"joint follow left", [] { return zelto_create_joint_follow_request(ZELTO_ARM_LEFT, kZeros); },
         R"({"service":"left_joint_follow","joints":[0,0,0,0,0,0,0]})"},
        {"pose follow right always carries both objects",
         [] {
             // Position and angles are passed by value here, so neither can be null and the
             // request has no form without "euler", unlike movejp and movel.
             return zelto_create_pose_follow_request(ZELTO_ARM_RIGHT, {0.3, 0.1, 0.4}, {0, 1.5, 0});
         },
         R"({"service":"right_pose_follow","position":{"x":0.3,"y":0.1,"z":0.4},"euler":{"x":0,"y":1.5,"z":0}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(c.build()), c.expected) << c.label;
}

// The joints or the position are required, while the angles may be null. Giving angles without a
// position still builds nothing.
TEST(MotionRequests, NullTargetsBuildNothing) {
    EXPECT_EQ(zelto_create_movej_request(ZELTO_ARM_LEFT, nullptr, 1, 1, true), nullptr);
    EXPECT_EQ(zelto_create_movep_request(ZELTO_ARM_LEFT, nullptr, &kEuler, 1, 1, true), nullptr);
    EXPECT_EQ(zelto_create_movel_request(ZELTO_ARM_LEFT, nullptr, nullptr, 1, 1, true), nullptr);
    EXPECT_EQ(zelto_create_joint_follow_request(ZELTO_ARM_LEFT, nullptr), nullptr);
}

TEST(JointFollowReply, ReadsSuccessAndError) {
    // The return value says only that the text parsed. A reply without a "success" flag, or even
    // an array, returns true with success set to false.
    struct Case {
        const char* reply;
        bool parses;
        bool success;
        const char* error;  // nullptr: no error text
    };
    // In the last two rows the text does not parse, so both outputs must keep their starting
    // values: true and the "untouched" text.
    const Case cases[] = {
        {R"({"service":"left_joint_follow","success":true})", true, true, nullptr},
        {R"({"success":false,"error":"joint 3 out of range"})", true, false, "joint 3 out of range"},
        {R"({"success":"true","error":7})", true, false, nullptr},
        {R"({"error":"no flag"})", true, false, "no flag"},
        {"[1,2]", true, false, nullptr},
        {R"({"success":true)", false, true, "untouched"},
        {"", false, true, "untouched"},
    };
    for (const auto& c : cases) {
        // Starting from true shows that the reader itself writes false when the flag is missing or
        // is not a boolean.
        bool success = true;
        // A writable array is needed because the reader takes the address of a char pointer. For a
        // parsed reply without error text this pointer must be replaced by null.
        char untouched[] = "untouched";
        char* error = untouched;
        ASSERT_EQ(zelto_parse_joint_follow_response(c.reply, &success, &error), c.parses) << c.reply;
        EXPECT_EQ(success, c.success) << c.reply;
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr) << c.reply;
        } else {
            ASSERT_NE(error, nullptr) << c.reply;
            EXPECT_STREQ(error, c.error) << c.reply;
        }
        // The array on the stack must never reach free. Only a pointer that the reader put in its
        // place, or null, is released.
        if (error != untouched) std::free(error);
    }
}

}  // namespace
