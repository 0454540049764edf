// Request texts and reply readers of the hand commands.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include "owned_text.h"
#include "zelto_api.h"

// The command records are shared with applications compiled elsewhere, so
// their layout is part of the interface: natural alignment, 32-bit field at 8.
static_assert(sizeof(zelto_morv_series_cmd_t) == 12, "series record size");
// Size alone would not pin this layout: with the 32-bit field first and the array after it, the
// record would still take 12 bytes, yet both members would sit at other offsets. The offsets are
// therefore checked separately for each record.
static_assert(offsetof(zelto_morv_series_cmd_t, cmd) == 0, "series cmd offset");
static_assert(offsetof(zelto_morv_series_cmd_t, finger) == 8, "series finger offset");
static_assert(sizeof(zelto_morv_parallel_cmd_t) == 12, "parallel record size");
static_assert(offsetof(zelto_morv_parallel_cmd_t, values) == 0, "parallel values offset");
static_assert(offsetof(zelto_morv_parallel_cmd_t, cmd) == 8, "parallel cmd offset");
static_assert(sizeof(zelto_morv_finger_cmd_t) == 12, "finger record size");
static_assert(offsetof(zelto_morv_finger_cmd_t, values) == 0, "finger values offset");
static_assert(offsetof(zelto_morv_finger_cmd_t, cmd) == 8, "finger cmd offset");

namespace {

using zelto::testing::arm_value;
using zelto::testing::take;

// Values from 128 up would print as negative numbers if they passed through a signed 8-bit type,
// so 128 and 255 here and 250 in kTesk pin unsigned handling.
const uint8_t kPava[6] = {0, 128, 255, 10, 20, 30};
const uint8_t kTesk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 250};
// The sixth value is a nonzero 6, so a builder that sent it would show up as an extra entry in the
// expected text.
const zelto_morv_series_cmd_t kSeriesFinger3 = {{1, 2, 3, 4, 5, 6}, 3};
// The fifth and sixth values are both 0 and the expected array is [8,9,10,4,0]: the cut is made by
// position, and a zero in fifth place is still sent.
const zelto_morv_series_cmd_t kSeriesFinger2 = {{8, 9, 10, 4, 0, 0}, 2};
const zelto_morv_parallel_cmd_t kParallelEffort = {{50, 50, 50, 50, 50}, 1};
const zelto_morv_parallel_cmd_t kParallelZero = {{1, 2, 3, 4, 5}, 0};
// The negative cmd must come out as -2, which shows that the 32-bit field is printed as signed.
const zelto_morv_parallel_cmd_t kParallelNegative = {{255, 0, 7, 8, 9}, -2};
// This record type sends all six of its values, unlike the series position command, which stops
// after five.
const zelto_morv_finger_cmd_t kFinger = {{10, 20, 30, 40, 50, 60}, 7};

// The request is held as a callable and built only inside the loop, after the label has been put
// in scope, so any failure is reported under the right case.
struct BuilderCase {
    const char* label;
    std::function<char*()> build;
    const char* expected;
};

// Whole texts are compared, so member order, the absence of spaces and the number format are all
// part of what is checked. Changing the order in which a builder adds its members breaks these
// cases.
TEST(HandRequests, BuildersProduceExactText) {
    // The key "cmd" changes meaning between requests. For pava, tesk and series position it holds
    // the value array, while for the parallel, series velocity and series effort requests it holds
    // the record's number and the values go under a name such as "motor_effort". Arm value 7 is
    // expected to give the "right_" prefix, just as ZELTO_ARM_RIGHT does.
    const BuilderCase cases[] = {
        {"pava position left", [] { return zelto_create_pava_set_position_request(ZELTO_ARM_LEFT, kPava); },
         R"({"service":"left_set_pava_hand_position","cmd":[0,128,255,10,20,30]})"},
        {"pava velocity right", [] { return zelto_create_pava_set_velocity_request(ZELTO_ARM_RIGHT, kPava); },
         R"({"service":"right_set_pava_hand_velocity","cmd":[0,128,255,10,20,30]})"},
        {"pava effort arm 7", [] { return zelto_create_pava_set_effort_request(arm_value(7), kPava); },
         R"({"service":"right_set_pava_hand_effort","cmd":[0,128,255,10,20,30]})"},
        {"tesk position", [] { return zelto_create_tesk_set_position_request(ZELTO_ARM_LEFT, kTesk); },
         R"({"service":"left_set_tesk_hand_position","cmd":[1,2,3,4,5,6,7,8,9,250]})"},
        {"tesk velocity", [] { return zelto_create_tesk_set_velocity_request(ZELTO_ARM_RIGHT, kTesk); },
         R"({"service":"right_set_tesk_hand_velocity","cmd":[1,2,3,4,5,6,7,8,9,250]})"},
        {"tesk effort", [] { return zelto_create_tesk_set_effort_request(ZELTO_ARM_LEFT, kTesk); },
         R"({"service":"left_set_tesk_hand_effort","cmd":[1,2,3,4,5,6,7,8,9,250]})"},
        {"series position drops sixth value",
         [] { return zelto_create_morv_set_series_position_request(ZELTO_ARM_RIGHT, &kSeriesFinger3); },
         R"({"service":"right_set_morv_hand_position","finger":3,"cmd":[1,2,3,4,5]})"},
        {"series position finger 2",
         [] { return zelto_create_morv_set_series_position_request(ZELTO_ARM_RIGHT, &kSeriesFinger2); },
         R"({"service":"right_set_morv_hand_position","finger":2,"cmd":[8,9,10,4,0]})"},
        {"parallel effort",
         [] { return zelto_create_morv_set_parallel_effort_request(ZELTO_ARM_LEFT, &kParallelEffort); },
         R"({"service":"left_set_morv_hand_parallel_effort","cmd":1,"motor_effort":[50,50,50,50,50]})"},
        {"parallel position cmd 0",
         [] { return zelto_create_morv_set_parallel_position_request(ZELTO_ARM_LEFT, &kParallelZero); },
         R"({"service":"left_set_morv_hand_parallel_position","cmd":0,"motor_position":[1,2,3,4,5]})"},
        {"parallel position cmd -2",
         [] { return zelto_create_morv_set_parallel_position_request(ZELTO_ARM_RIGHT, &kParallelNegative); },
         R"({"service":"right_set_morv_hand_parallel_position","cmd":-2,"motor_position":[255,0,7,8,9]})"},
        {"parallel velocity",
         [] { return zelto_create_morv_set_parallel_velocity_request(ZELTO_ARM_RIGHT, &kParallelEffort); },
         R"({"service":"right_set_morv_hand_parallel_velocity","cmd":1,"motor_velocity":[50,50,50,50,50]})"},
        {"series velocity sends six",
         [] { return zelto_create_morv_set_series_velocity_request(ZELTO_ARM_LEFT, &kFinger); },
         R"({"service":"left_set_morv_hand_series_velocity","cmd":7,"finger_velocity":[10,20,30,40,50,60]})"},
        {"series effort sends six",
         [] { return zelto_create_morv_set_series_effort_request(ZELTO_ARM_RIGHT, &kFinger); },
         R"({"service":"right_set_morv_hand_series_effort","cmd":7,"finger_effort":[10,20,30,40,50,60]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The result of take is compared by content with the expected literal; comparing two raw
        // char pointers here would compare addresses instead.
        EXPECT_EQ(take(c.build()), c.expected);
    }
}

// A missing command must give a null pointer and not a text without its values, so a caller can
// test the result before sending. The calls sample the pava, tesk, series and parallel builders.
TEST(HandRequests, NullCommandGivesNoRequest) {
    EXPECT_EQ(zelto_create_pava_set_position_request(ZELTO_ARM_LEFT, nullptr), nullptr);
    EXPECT_EQ(zelto_create_tesk_set_effort_request(ZELTO_ARM_LEFT, nullptr), nullptr);
    EXPECT_EQ(zelto_create_morv_set_series_position_request(ZELTO_ARM_LEFT, nullptr), nullptr);
    EXPECT_EQ(zelto_create_morv_set_parallel_velocity_request(ZELTO_ARM_LEFT, nullptr), nullptr);
    EXPECT_EQ(zelto_create_morv_set_series_effort_request(ZELTO_ARM_LEFT, nullptr), nullptr);
}

// Each call passes a valid command and a null first argument, so the false result can only come
// from the check of that first argument.
TEST(HandOperations, NullArgumentsFailWithoutCrashing) {
    EXPECT_FALSE(zelto_pava_set_position(nullptr, ZELTO_ARM_LEFT, kPava));
    EXPECT_FALSE(zelto_tesk_set_velocity(nullptr, ZELTO_ARM_LEFT, kTesk));
    EXPECT_FALSE(zelto_morv_set_series_position(nullptr, ZELTO_ARM_LEFT, &kSeriesFinger3));
    EXPECT_FALSE(zelto_morv_set_parallel_effort(nullptr, ZELTO_ARM_LEFT, &kParallelEffort));
    EXPECT_FALSE(zelto_morv_set_series_velocity(nullptr, ZELTO_ARM_LEFT, &kFinger));
    // A real array of 16 entries is passed for the same reason: the null first argument must be
    // the only ground for failure.
    const int32_t values[16] = {};
    EXPECT_FALSE(zelto_morv_set_all_position(nullptr, ZELTO_ARM_LEFT, values));
}

// The reader's return value and the success flag are separate answers: parsed says whether the
// text could be read, success what the reply reported. A reply such as {"success":1} is parsed but
// not successful.
struct ReaderCase {
    const char* reply;
    bool parsed;
    bool success;
    const char* error;  // null: no error text expected
};

TEST(HandReplies, PavaAndTeskReadSuccessAndError) {
    using Reader = bool (*)(const char*, bool*, char**);
    // Both readers have the same signature and are held to one table, so a rule changed in one of
    // them has to be changed in the other as well.
    const Reader readers[] = {zelto_parse_pava_response, zelto_parse_tesk_response};
    // Only a JSON boolean true counts as success and only a JSON string counts as error text:
    // "true" in quotes gives false, and the number 5 gives no text. The error is delivered even
    // when success is true, and an array parses but has no members to read.
    const ReaderCase cases[] = {
        {R"({"success":true,"error":"finger jammed"})", true, true, "finger jammed"},
        {R"({"success":false,"error":"busy"})", true, false, "busy"},
        {R"({"success":"true","error":5})", true, false, nullptr},
        {R"({"success":1})", true, false, nullptr},
        {R"({"success":true,"message":"not the error member"})", true, true, nullptr},
        {"[true]", true, false, nullptr},
    };
    for (Reader read : readers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.reply);
            // The flag starts as the opposite of the expected value, so a reader that forgot to
            // write it would fail in every case.
            bool success = !c.success;
            char* error = nullptr;
            ASSERT_EQ(read(c.reply, &success, &error), c.parsed);
            EXPECT_EQ(success, c.success);
            if (c.error == nullptr) {
                EXPECT_EQ(error, nullptr);
            } else {
                ASSERT_NE(error, nullptr);
                EXPECT_STREQ(error, c.error);
            }
            // The error text belongs to the caller once the reader returns. Freeing a null pointer
            // does nothing, so one call serves the cases with and without text.
            std::free(error);
        }
    }
}

TEST(HandReplies, TextThatIsNotJsonWritesNeitherOutput) {
    // The three texts are an object with no closing brace, an empty text and a bare word that is
    // no JSON literal.
    for (const char* reply : {"{\"success\":true", "", "success"}) {
        SCOPED_TRACE(reply);
        bool success = true;
        char sentinel = 0;
        // Pointing error at a local object lets the test tell "left alone" from "set to null". It
        // must not be freed, and since the reader is expected to keep the pointer, there is
        // nothing to release.
        char* error = &sentinel;
        EXPECT_FALSE(zelto_parse_tesk_response(reply, &success, &error));
        EXPECT_TRUE(success);
        EXPECT_EQ(error, &sentinel);
    }
    bool success = false;
    char* error = nullptr;
    // In the two calls after this one the text "{}" is valid JSON, so a false result there can
    // only be due to the null output pointer.
    EXPECT_FALSE(zelto_parse_pava_response(nullptr, &success, &error));
    EXPECT_FALSE(zelto_parse_pava_response("{}", nullptr, &error));
    EXPECT_FALSE(zelto_parse_pava_response("{}", &success, nullptr));
}

}  // namespace
