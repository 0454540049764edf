// Hand operations against the fake controller.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connected_test.h"
#include "fake_controller.h"
#include "timing.h"
#include "texts/error_texts.h"
#include "zelto_api.h"

namespace {

using zelto::testing::FakeController;
using zelto::testing::Request;
using zelto::testing::Response;

// Checks the hand commands by their exact request lines and by how the result follows the reply's
// success flag. Most tests script the fake first, through answer_all for any service or fc_ for a
// single one, then call the API on handle_ and compare fc_.lines(). Tests that expect a sequence
// to stop early use lines_before_marker instead, so that a request sent too late is still noticed.
// The constant commands below feed the table in operation_cases(), which pairs each call with its
// line.
class HandsTest : public zelto::testing::ConnectedTest {
protected:
    HandsTest() = default;

    // Answers every request with its own service name and `success`.
    void answer_all(bool success) {
        // Takes success by value because the lambda runs later, when requests arrive and this call
        // has returned. Echoing r.service matters: a reply under any other name is not accepted as
        // the answer.
        fc_.set_fallback([success](const Request& r) { return Response::success(r.service, success); });
    }
};

// Includes 0, 128 and 255 so that bytes above 127 are seen to travel as unsigned numbers.
const uint8_t kPava[6] = {0, 128, 255, 10, 20, 30};
// Ten distinct values in falling order, so a shifted, reversed or shortened array changes the
// request text.
const uint8_t kTesk[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// Six values are given, but the expected request carries only the first five as cmd, and the
// trailing 3 as finger.
const zelto_morv_series_cmd_t kSeries = {{1, 2, 3, 4, 5, 6}, 3};
// The negative number goes out as cmd with its sign kept, while the five array values go under a
// member named after the quantity being set.
const zelto_morv_parallel_cmd_t kParallel = {{50, 51, 52, 53, 54}, -2};
const zelto_morv_finger_cmd_t kFinger = {{10, 20, 30, 40, 50, 60}, 4};

// One row of the operation table: a call and the single line it must produce. The arm is fixed
// inside the call and shows up as the prefix of the service name.
struct OperationCase {
    const char* line;  // the request line expected on the wire
    std::function<bool(zelto_handle_t*)> call;
};

const std::vector<OperationCase>& operation_cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for the loops that use it.
    static const std::vector<OperationCase> cases = {
        {R"({"service":"left_set_pava_hand_position","cmd":[0,128,255,10,20,30]})",
         [](zelto_handle_t* h) { return zelto_pava_set_position(h, ZELTO_ARM_LEFT, kPava); }},
        {R"({"service":"right_set_pava_hand_velocity","cmd":[0,128,255,10,20,30]})",
         [](zelto_handle_t* h) { return zelto_pava_set_velocity(h, ZELTO_ARM_RIGHT, kPava); }},
        {R"({"service":"left_set_pava_hand_effort","cmd":[0,128,255,10,20,30]})",
         [](zelto_handle_t* h) { return zelto_pava_set_effort(h, ZELTO_ARM_LEFT, kPava); }},
        {R"({"service":"right_set_tesk_hand_position","cmd":[9,8,7,6,5,4,3,2,1,0]})",
         [](zelto_handle_t* h) { return zelto_tesk_set_position(h, ZELTO_ARM_RIGHT, kTesk); }},
        {R"({"service":"left_set_tesk_hand_velocity","cmd":[9,8,7,6,5,4,3,2,1,0]})",
         [](zelto_handle_t* h) { return zelto_tesk_set_velocity(h, ZELTO_ARM_LEFT, kTesk); }},
        {R"({"service":"right_set_tesk_hand_effort","cmd":[9,8,7,6,5,4,3,2,1,0]})",
         [](zelto_handle_t* h) { return zelto_tesk_set_effort(h, ZELTO_ARM_RIGHT, kTesk); }},
        {R"({"service":"right_set_morv_hand_position","finger":3,"cmd":[1,2,3,4,5]})",
         [](zelto_handle_t* h) { return zelto_morv_set_series_position(h, ZELTO_ARM_RIGHT, &kSeries); }},
        {R"({"service":"left_set_morv_hand_parallel_position","cmd":-2,"motor_position":[50,51,52,53,54]})",
         [](zelto_handle_t* h) { return zelto_morv_set_parallel_position(h, ZELTO_ARM_LEFT, &kParallel); }},
        {R"({"service":"left_set_morv_hand_parallel_velocity","cmd":-2,"motor_velocity":[50,51,52,53,54]})",
         [](zelto_handle_t* h) { return zelto_morv_set_parallel_velocity(h, ZELTO_ARM_LEFT, &kParallel); }},
        {R"({"service":"right_set_morv_hand_parallel_effort","cmd":-2,"motor_effort":[50,51,52,53,54]})",
         [](zelto_handle_t* h) { return zelto_morv_set_parallel_effort(h, ZELTO_ARM_RIGHT, &kParallel); }},
        {R"({"service":"left_set_morv_hand_series_velocity","cmd":4,"finger_velocity":[10,20,30,40,50,60]})",
         [](zelto_handle_t* h) { return zelto_morv_set_series_velocity(h, ZELTO_ARM_LEFT, &kFinger); }},
        {R"({"service":"right_set_morv_hand_series_effort","cmd":4,"finger_effort":[10,20,30,40,50,60]})",
         [](zelto_handle_t* h) { return zelto_morv_set_series_effort(h, ZELTO_ARM_RIGHT, &kFinger); }},
    };
    return cases;
}

// Runs the whole table under an accepting and then a refusing controller. The request must be the
// same both times; only the returned value changes.
TEST_F(HandsTest, EveryOperationSendsItsRequestAndReportsTheReply) {
    for (bool success : {true, false}) {
        answer_all(success);
        for (const auto& c : operation_cases()) {
            SCOPED_TRACE(c.line);
            fc_.clear_requests();
            EXPECT_EQ(c.call(handle_), success);
            // Comparing the complete list, not just its first entry, also rules out a second
            // request for the same command. As an assertion it ends the test at the first wrong
            // line, while a wrong result above lets the loop go on.
            ASSERT_EQ(fc_.lines(), std::vector<std::string>{c.line});
        }
    }
}

TEST_F(HandsTest, ReplyUnderAnotherNameIsNotTaken) {
    // The reply must carry the request's own service name, arm prefix included.
    fc_.on("left_set_pava_hand_position", Response::success("right_set_pava_hand_position"));
    // The left hand's request is answered with the right hand's name. That reply is passed over,
    // so the call runs into its timeout and reports that, not a refusal.
    EXPECT_FALSE(zelto_pava_set_position(handle_, ZELTO_ARM_LEFT, kPava));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout);
}

TEST_F(HandsTest, ReplyMessageAndNonJsonReply) {
    // An extra message member must not disturb reading the result. The second reply uses the
    // number 1 for success, which does not count as true.
    fc_.on("left_set_tesk_hand_position",
           Response::line(R"({"service":"left_set_tesk_hand_position","success":true,"message":"moved"})"));
    EXPECT_TRUE(zelto_tesk_set_position(handle_, ZELTO_ARM_LEFT, kTesk));
    // A reply without boolean "success" is a refusal.
    fc_.on("left_set_tesk_hand_position", Response::line(R"({"service":"left_set_tesk_hand_position","success":1})"));
    EXPECT_FALSE(zelto_tesk_set_position(handle_, ZELTO_ARM_LEFT, kTesk));
}

TEST_F(HandsTest, UnansweredCommandGivesUpAfterAboutTwoHundredMilliseconds) {
    const zelto::testing::Stopwatch watch;
    // No reply is scripted for this service, so the fake stays silent and the call can end only by
    // its own time limit.
    EXPECT_FALSE(zelto_pava_set_effort(handle_, ZELTO_ARM_RIGHT, kPava));
    EXPECT_STREQ(zelto_get_last_error(handle_), zelto::texts::kTimeout);
    EXPECT_TRUE(zelto::testing::timed_out_at(watch.elapsed(), zelto::testing::milliseconds(200)));
}

// A null command is refused by the client itself: with every request answered by success, a call
// that had reached the controller would have returned true.
TEST_F(HandsTest, NullCommandSendsNothing) {
    answer_all(true);
    EXPECT_FALSE(zelto_pava_set_position(handle_, ZELTO_ARM_LEFT, nullptr));
    EXPECT_FALSE(zelto_tesk_set_effort(handle_, ZELTO_ARM_LEFT, nullptr));
    EXPECT_FALSE(zelto_morv_set_series_position(handle_, ZELTO_ARM_LEFT, nullptr));
    EXPECT_FALSE(zelto_morv_set_parallel_position(handle_, ZELTO_ARM_LEFT, nullptr));
    EXPECT_FALSE(zelto_morv_set_series_velocity(handle_, ZELTO_ARM_LEFT, nullptr));
    // This call would otherwise send one request per finger, so it has the most to give away if
    // the null check came late.
    EXPECT_FALSE(zelto_morv_set_all_position(handle_, ZELTO_ARM_LEFT, nullptr));
    // A request sent after them is the first one the controller sees.
    EXPECT_TRUE(zelto_pava_set_position(handle_, ZELTO_ARM_LEFT, kPava));
    EXPECT_EQ(fc_.requests().size(), 1u);
}

// Sixteen input values and the request lines they must turn into, in sending order.
struct AllPositionCase {
    const char* label;
    int32_t input[16];
    std::vector<std::string> lines;
};

// Finger 0 takes input[0] to input[2]; a later finger f takes input[3f+1] to input[3f+3], so
// finger 2 gets input[7] to input[9], here 8, 9 and 10. The fourth number is input[3] for every
// finger and the fifth is 0.
TEST_F(HandsTest, AllPositionSendsFiveFingersCarryingTheFourthValue) {
    // In the second case each value is reduced modulo 256: 300 becomes 44, 1000 becomes 232, -1
    // becomes 255, -2 becomes 254 and 65537 becomes 1. Out-of-range input is thus wrapped, neither
    // clamped nor refused.
    const AllPositionCase cases[] = {
        {"one to sixteen",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {R"({"service":"left_set_morv_hand_position","finger":0,"cmd":[1,2,3,4,0]})",
          R"({"service":"left_set_morv_hand_position","finger":1,"cmd":[5,6,7,4,0]})",
          R"({"service":"left_set_morv_hand_position","finger":2,"cmd":[8,9,10,4,0]})",
          R"({"service":"left_set_morv_hand_position","finger":3,"cmd":[11,12,13,4,0]})",
          R"({"service":"left_set_morv_hand_position","finger":4,"cmd":[14,15,16,4,0]})"}},
        {"low eight bits kept",
         {256, 300, -1, 511, -256, 1000, 255, 0, 0, 0, 0, 0, 0, -2, 65537, 128},
         {R"({"service":"left_set_morv_hand_position","finger":0,"cmd":[0,44,255,255,0]})",
          R"({"service":"left_set_morv_hand_position","finger":1,"cmd":[0,232,255,255,0]})",
          R"({"service":"left_set_morv_hand_position","finger":2,"cmd":[0,0,0,255,0]})",
          R"({"service":"left_set_morv_hand_position","finger":3,"cmd":[0,0,0,255,0]})",
          R"({"service":"left_set_morv_hand_position","finger":4,"cmd":[254,1,128,255,0]})"}},
    };
    fc_.succeed("left_set_morv_hand_position");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fc_.clear_requests();
        EXPECT_TRUE(zelto_morv_set_all_position(handle_, ZELTO_ARM_LEFT, c.input));
        EXPECT_EQ(fc_.lines(), c.lines);
    }
}

TEST_F(HandsTest, AllPositionStopsAtTheFirstRefusedFinger) {
    // Refuses finger 1 only. The comma in the search text makes the number match as a whole.
    fc_.set_handler([](const Request& r) {
        const bool refused = r.line.find("\"finger\":1,") != std::string::npos;
        return Response::success(r.service, !refused);
    });
    const int32_t input[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_FALSE(zelto_morv_set_all_position(handle_, ZELTO_ARM_RIGHT, input));
    const std::vector<std::string> expected = {
        R"({"service":"right_set_morv_hand_position","finger":0,"cmd":[1,2,3,4,0]})",
        R"({"service":"right_set_morv_hand_position","finger":1,"cmd":[5,6,7,4,0]})",
    };
    // Fingers 0 and 1 were sent and fingers 2 to 4 were not, so a refusal leaves the hand partly
    // commanded. Nothing is sent to undo finger 0.
    EXPECT_EQ(lines_before_marker(), expected);
}

// With no reply scripted, the first finger times out. Exactly one request shows that a timeout
// ends the sequence like a refusal does, and that all-zero input is still a command worth sending.
TEST_F(HandsTest, AllPositionStopsWhenTheFirstFingerIsUnanswered) {
    const int32_t input[16] = {};
    EXPECT_FALSE(zelto_morv_set_all_position(handle_, ZELTO_ARM_LEFT, input));
    EXPECT_EQ(lines_before_marker().size(), 1u);
}

}  // namespace
