// Geometry codecs, the generic reply reader, the arm naming rule and how
// numbers reach the wire, including under a locale with a decimal comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "decimal_comma.h"
#include "owned_text.h"
#include "zelto_api.h"

namespace {

using zelto::testing::arm_value;
using zelto::testing::take;

// Arm values beyond the two enumerators, as a C caller may pass them.
std::string print_and_delete(cJSON* item) {
    // Consumes item: the tree is deleted once printed, and the text is copied before it is freed.
    // Null items and failed prints become marker strings, so a comparison fails with a readable
    // message instead of building a string from null.
    if (item == nullptr) return "<null item>";
    char* text = cJSON_PrintUnformatted(item);
    cJSON_Delete(item);
    std::string result = text != nullptr ? text : "<print failed>";
    std::free(text);
    return result;
}

// ---------------------------------------------------------------- geometry

struct Quad {
    double x, y, z, w;
};

// Fills every output before decoding. No case sends this number, so finding it afterwards shows
// that the field was not written; it is exact in binary, so plain equality holds.
constexpr double kOld = -7.25;

struct DecodeCase {
    const char* json;
    bool result;
    Quad expected;  // for positions and Euler angles only x, y, z matter
};

// Names the case by its text; the default printer would dump its bytes,
// padding included, which reads uninitialised memory.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.json; }

class GeometryDecode : public ::testing::TestWithParam<DecodeCase> {};

// Runs one parsed tree through the three decoders in turn. None of them may change or free it,
// since the next one reads it again and the test deletes it at the end.
TEST_P(GeometryDecode, StoresNumberMembersAndLeavesTheRest) {
    const DecodeCase& c = GetParam();
    cJSON* item = cJSON_Parse(c.json);
    ASSERT_NE(item, nullptr) << c.json;

    zelto_position_t position{kOld, kOld, kOld};
    EXPECT_EQ(zelto_json_to_position(item, &position), c.result);
    EXPECT_EQ(position.x, c.expected.x);
    EXPECT_EQ(position.y, c.expected.y);
    EXPECT_EQ(position.z, c.expected.z);

    zelto_euler_t euler{kOld, kOld, kOld};
    EXPECT_EQ(zelto_json_to_euler(item, &euler), c.result);
    EXPECT_EQ(euler.x, c.expected.x);
    EXPECT_EQ(euler.y, c.expected.y);
    EXPECT_EQ(euler.z, c.expected.z);

    // Only the orientation has w, so {"w":1} stores 1 here, while the position and Euler decoders
    // return true with nothing stored.
    zelto_orientation_t orientation{kOld, kOld, kOld, kOld};
    EXPECT_EQ(zelto_json_to_orientation(item, &orientation), c.result);
    EXPECT_EQ(orientation.x, c.expected.x);
    EXPECT_EQ(orientation.y, c.expected.y);
    EXPECT_EQ(orientation.z, c.expected.z);
    EXPECT_EQ(orientation.w, c.expected.w);
    cJSON_Delete(item);
}

// The return value depends on the root alone, so {} succeeds and [1,2,3,4] fails. Members are
// taken one by one: with {"x":1,"y":"2"} x becomes 1 and y keeps -7.25, because a number in quotes
// is a string. Names match by case, a repeated name gives its first value, and members of a nested
// object are not looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeometryDecode,
    ::testing::Values(DecodeCase{R"({"x":1,"y":"2"})", true, {1, kOld, kOld, kOld}},
                      DecodeCase{R"({"w":1})", true, {kOld, kOld, kOld, 1}},
                      DecodeCase{R"({"x":0.5,"y":-2,"z":3e2,"w":-0.125})", true, {0.5, -2, 300, -0.125}},
                      DecodeCase{R"({"x":null,"y":true,"z":[1],"w":{"v":1}})", true, {kOld, kOld, kOld, kOld}},
                      DecodeCase{R"({"X":1,"Y":2,"Z":3,"W":4})", true, {kOld, kOld, kOld, kOld}},
                      DecodeCase{R"({"x":1,"x":2})", true, {1, kOld, kOld, kOld}},
                      DecodeCase{R"({"inner":{"x":1}})", true, {kOld, kOld, kOld, kOld}},
                      DecodeCase{"{}", true, {kOld, kOld, kOld, kOld}},
                      DecodeCase{"[1,2,3,4]", false, {kOld, kOld, kOld, kOld}},
                      DecodeCase{R"("x")", false, {kOld, kOld, kOld, kOld}},
                      DecodeCase{"3", false, {kOld, kOld, kOld, kOld}},
                      DecodeCase{"null", false, {kOld, kOld, kOld, kOld}}));

TEST(GeometryCodec, NullArgumentsAreRefused) {
    cJSON* object = cJSON_Parse(R"({"x":1})");
    zelto_position_t position{kOld, kOld, kOld};
    zelto_orientation_t orientation{kOld, kOld, kOld, kOld};
    EXPECT_FALSE(zelto_json_to_position(nullptr, &position));
    EXPECT_FALSE(zelto_json_to_orientation(nullptr, &orientation));
    EXPECT_EQ(position.x, kOld);
    EXPECT_FALSE(zelto_json_to_position(object, nullptr));
    EXPECT_FALSE(zelto_json_to_euler(object, nullptr));
    EXPECT_FALSE(zelto_json_to_orientation(object, nullptr));
    EXPECT_EQ(zelto_position_to_json(nullptr), nullptr);
    EXPECT_EQ(zelto_euler_to_json(nullptr), nullptr);
    EXPECT_EQ(zelto_orientation_to_json(nullptr), nullptr);
    cJSON_Delete(object);
}

// Member order is part of the expected text, and whole numbers print without a fraction: 1 rather
// than 1.0.
TEST(GeometryCodec, EncodersAddMembersInOrder) {
    const zelto_position_t position{1, -2.5, 0.125};
    const zelto_euler_t euler{3.5, 0, -1};
    const zelto_orientation_t orientation{0, 0.5, -0.5, 1};
    EXPECT_EQ(print_and_delete(zelto_position_to_json(&position)), R"({"x":1,"y":-2.5,"z":0.125})");
    EXPECT_EQ(print_and_delete(zelto_euler_to_json(&euler)), R"({"x":3.5,"y":0,"z":-1})");
    EXPECT_EQ(print_and_delete(zelto_orientation_to_json(&orientation)), R"({"x":0,"y":0.5,"z":-0.5,"w":1})");
}

// The first tree is deleted before the text is parsed, so the values can only come back through
// the text. Equality is exact: pi / 2 needs 17 significant digits to survive the trip.
TEST(GeometryCodec, EncodedObjectDecodesToTheSameValues) {
    const zelto_orientation_t sent{0.1, std::acos(-1.0) / 2, -1e-300, 123456789.123};
    cJSON* item = zelto_orientation_to_json(&sent);
    char* text = cJSON_PrintUnformatted(item);
    cJSON_Delete(item);
    cJSON* parsed = cJSON_Parse(text);
    std::free(text);
    zelto_orientation_t received{kOld, kOld, kOld, kOld};
    ASSERT_TRUE(zelto_json_to_orientation(parsed, &received));
    cJSON_Delete(parsed);
    EXPECT_EQ(received.x, sent.x);
    EXPECT_EQ(received.y, sent.y);
    EXPECT_EQ(received.z, sent.z);
    EXPECT_EQ(received.w, sent.w);
}

// ------------------------------------------------------------ reply reader

struct ReplyCase {
    const char* reply;
    bool result;
    // Where result is false this is not an expected flag: it only picks the starting value, which
    // is its opposite and must survive. The empty reply starts from true, the other two unparsable
    // ones from false.
    bool success;
    const char* message;  // null: no message expected
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.reply; }

class ParseResponse : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseResponse, ReadsSuccessAndMessage) {
    const ReplyCase& c = GetParam();
    bool success = !c.success;  // the opposite, so an unwritten flag shows
    char sentinel[] = "untouched";
    // Points at a local array, so a null afterwards means the reader stored it, as it must when a
    // readable reply has no text message. The array is not from malloc, which is why the
    // unreadable cases return before the free below.
    char* message = sentinel;
    ASSERT_EQ(zelto_parse_response(c.reply, &success, &message), c.result) << c.reply;
    if (!c.result) {
        EXPECT_EQ(success, !c.success) << "flag written for text that is not JSON";
        EXPECT_EQ(message, sentinel) << "message written for text that is not JSON";
        return;
    }
    EXPECT_EQ(success, c.success);
    if (c.message == nullptr) {
        EXPECT_EQ(message, nullptr);
    } else {
        ASSERT_NE(message, nullptr);
        EXPECT_STREQ(message, c.message);
        std::free(message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseResponse,
    ::testing::Values(ReplyCase{R"({"success":true,"message":"ok"})", true, true, "ok"},
                      ReplyCase{R"({"service":"left_movej","success":false,"message":"busy"})", true, false, "busy"},
                      ReplyCase{R"({"success":1})", true, false, nullptr},
                      ReplyCase{R"({"success":"true"})", true, false, nullptr},
                      ReplyCase{R"({"success":null,"message":null})", true, false, nullptr},
                      ReplyCase{R"({"Success":true,"message":7})", true, false, nullptr},
                      ReplyCase{R"({"success":true,"success":false})", true, true, nullptr},
                      ReplyCase{R"({"success":true,"message":"caf\u00e9 \"q\""})", true, true, "caf\xc3\xa9 \"q\""},
                      ReplyCase{R"({"success":true})", true, true, nullptr}, ReplyCase{"[true]", true, false, nullptr},
                      ReplyCase{"42", true, false, nullptr},
                      ReplyCase{R"({"success":true,"message":"ok")", false, true, nullptr},
                      ReplyCase{"not json", false, true, nullptr}, ReplyCase{"", false, false, nullptr}));

TEST(ParseResponseArguments, NullPointersAreRefused) {
    bool success = true;
    char* message = nullptr;
    EXPECT_FALSE(zelto_parse_response(nullptr, &success, &message));
    EXPECT_FALSE(zelto_parse_response(R"({"success":true})", nullptr, &message));
    EXPECT_FALSE(zelto_parse_response(R"({"success":true})", &success, nullptr));
    EXPECT_TRUE(success);
    EXPECT_EQ(message, nullptr);
}

// -------------------------------------------------------------- arm naming

TEST(ServiceNaming, ZeroIsLeftEveryOtherValueRight) {
    // A plain int, converted by arm_value for each call, so the table can hold values without an
    // enumerator. Both builders must map 2, 7 and -1 to right_ rather than reject them.
    const struct {
        int arm;
        const char* prefix;
    } cases[] = {{0, "left_"}, {1, "right_"}, {2, "right_"}, {7, "right_"}, {-1, "right_"}};
    for (const auto& c : cases) {
        const std::string prefix = c.prefix;
        EXPECT_EQ(take(zelto_create_enable_arm_request(arm_value(c.arm), true)),
                  R"({"service":")" + prefix + R"(enable_arm","data":true})")
            << "arm " << c.arm;
        EXPECT_EQ(take(zelto_create_emergency_stop_request(arm_value(c.arm), false)),
                  R"({"service":")" + prefix + R"(emergency_stop","data":false})")
            << "arm " << c.arm;
    }
}

// ---------------------------------------------------------- number printing

struct NumberCase {
    double value;
    const char* text;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// JSON has no NaN or infinity, so these become null, and negative zero loses its sign. A shorter
// text is used when cJSON finds it close enough: 0.1 + 0.2 is 0.30000000000000004 but prints as
// 0.3, while pi / 2 needs all 17 digits. The limits of a 32-bit int, and 3e9 beyond them, must
// print as plain whole numbers; only 1e300 and 1.5e-7 take an exponent.
const NumberCase kNumberCases[] = {
    {100.0, "100"},
    {0.1 + 0.2, "0.3"},
    {std::acos(-1.0) / 2, "1.5707963267948966"},
    {kNan, "null"},
    {kInf, "null"},
    {-kInf, "null"},
    {-0.0, "0"},
    {-1.0, "-1"},
    {1.2, "1.2"},
    {0.5, "0.5"},
    {-2.75, "-2.75"},
    {3e9, "3000000000"},
    {2147483647.0, "2147483647"},
    {-2147483648.0, "-2147483648"},
    {1e300, "1e+300"},
    {1.5e-7, "1.5e-07"},
};

std::string printed_position(double value) {
    const zelto_position_t position{value, 0, 0};
    return print_and_delete(zelto_position_to_json(&position));
}

// Shared by the plain test and the locale test, so both hold the encoder to the same table.
void expect_numbers_printed_as_the_wire_requires() {
    for (const NumberCase& c : kNumberCases) {
        EXPECT_EQ(printed_position(c.value), std::string(R"({"x":)") + c.text + R"(,"y":0,"z":0})")
            << "value " << c.value;
    }
}

TEST(NumberPrinting, BuiltRequestsPrintNumbersExactly) { expect_numbers_printed_as_the_wire_requires(); }

// Runs with LC_NUMERIC in a locale whose decimal separator is a comma.
class DecimalCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        if (comma_.active() == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
        char probe[16];
        // Proves that the locale is in force for C formatting: 0.5 must print as 0,5. Otherwise
        // the tests could pass under a full stop and show nothing about commas.
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        ASSERT_STREQ(probe, "0,5") << "locale " << comma_.active() << " did not change number formatting";
    }

    // A member, so it is built before SetUp runs and destroyed after the test body, anew for each
    // test.
    zelto::testing::DecimalComma comma_;
};

TEST_F(DecimalCommaLocale, RequestsStillUseAFullStop) { expect_numbers_printed_as_the_wire_requires(); }

TEST_F(DecimalCommaLocale, RepliesAndStatesStillReadAFullStop) {
    // Number reading that followed the locale would stop at the full stop and turn 0.25 into 0, so
    // the fractions matter here.
    cJSON* item = cJSON_Parse(R"({"x":0.25,"y":-1.5,"z":1.5707963267948966})");
    zelto_position_t position{kOld, kOld, kOld};
    ASSERT_TRUE(zelto_json_to_position(item, &position));
    cJSON_Delete(item);
    EXPECT_EQ(position.x, 0.25);
    EXPECT_EQ(position.y, -1.5);
    EXPECT_EQ(position.z, std::acos(-1.0) / 2);

    // The timestamp and sec drop their fractions: 12.9 gives 12 and 3.7 gives 3. Those two would
    // come out the same if reading stopped at the full stop; the joint positions 0.5 and -0.75
    // would not.
    zelto_full_state_t state{};
    ASSERT_TRUE(zelto_parse_state_json(
        R"({"timestamp":12.9,"left":{"header":{"sec":3.7},"joints":{"positions":[0.5,-0.75]}}})", &state));
    EXPECT_EQ(state.timestamp, 12u);
    EXPECT_EQ(state.left.header.sec, 3);
    EXPECT_EQ(state.left.positions[0], 0.5);
    EXPECT_EQ(state.left.positions[1], -0.75);
}

}  // namespace
