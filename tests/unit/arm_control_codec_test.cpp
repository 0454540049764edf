// Request builders and the controller information reader of arm control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "owned_text.h"
#include "zelto_api.h"

namespace {

using zelto::testing::take;

// Whole strings are compared, so member order, spacing and the unquoted booleans are all fixed
// here. The arm goes into the service name as a prefix; the controller information request has
// neither a prefix nor a data member.
TEST(ArmControlBuilders, PrintTreesWithoutSpaces) {
    EXPECT_EQ(take(zelto_create_enable_arm_request(ZELTO_ARM_LEFT, true)),
              R"({"service":"left_enable_arm","data":true})");
    EXPECT_EQ(take(zelto_create_enable_arm_request(ZELTO_ARM_RIGHT, false)),
              R"({"service":"right_enable_arm","data":false})");
    EXPECT_EQ(take(zelto_create_emergency_stop_request(ZELTO_ARM_RIGHT, false)),
              R"({"service":"right_emergency_stop","data":false})");
    EXPECT_EQ(take(zelto_create_emergency_stop_request(ZELTO_ARM_LEFT, true)),
              R"({"service":"left_emergency_stop","data":true})");
    EXPECT_EQ(take(zelto_create_get_controller_info_request()), R"({"service":"get_controller_info"})");
}

struct InfoCase {
    const char* reply;
    bool success;
    const char* model;  // null: no text expected
    const char* version;
    const char* error;
};

// Names the case by its reply text; the default printer would dump its
// bytes, padding included, which reads uninitialised memory.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.reply; }

class ControllerInfoReader : public ::testing::TestWithParam<InfoCase> {};

// Lets pointers be compared by content even when null. The quotes keep a null pointer apart from a
// text that is the word null.
std::string shown(const char* text) { return text != nullptr ? std::string("\"") + text + "\"" : "null"; }

TEST_P(ControllerInfoReader, ReadsTheMembersItsFlagSelects) {
    const InfoCase& c = GetParam();
    // Starts as the opposite of the expected value, so a flag the reader leaves unwritten fails
    // the comparison.
    bool success = !c.success;
    char* model = nullptr;
    char* version = nullptr;
    char* error = nullptr;
    ASSERT_TRUE(zelto_parse_controller_info_response(c.reply, &success, &model, &version, &error)) << c.reply;
    EXPECT_EQ(success, c.success) << c.reply;
    EXPECT_EQ(shown(model), shown(c.model)) << c.reply;
    EXPECT_EQ(shown(version), shown(c.version)) << c.reply;
    EXPECT_EQ(shown(error), shown(c.error)) << c.reply;
    // The texts belong to the caller. Freeing null does nothing, so cases without a text need no
    // branch.
    std::free(model);
    std::free(version);
    std::free(error);
}

// The reader returns true for any of these replies because each is JSON, even the array. Only the
// JSON value true sets the flag: "true" in quotes and 1 both read as false, which also makes the
// reader take the error text. A member that is not a string, such as the model 7 or the error 5,
// leaves its output null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerInfoReader,
    ::testing::Values(
        InfoCase{
            R"({"service":"get_controller_info","success":true,"robot_model":"test-model","controller_software_version":"3.2.1"})",
            true, "test-model", "3.2.1", nullptr},
        // The error text is read only on failure, the others only on success.
        InfoCase{R"({"success":true,"robot_model":"test-model","controller_software_version":"3.2.1","error":"e"})",
                 true, "test-model", "3.2.1", nullptr},
        InfoCase{R"({"success":false,"robot_model":"test-model","controller_software_version":"3.2.1","error":"busy"})",
                 false, nullptr, nullptr, "busy"},
        InfoCase{R"({"success":true})", true, nullptr, nullptr, nullptr},
        InfoCase{R"({"success":true,"robot_model":7,"controller_software_version":null})", true, nullptr, nullptr,
                 nullptr},
        InfoCase{R"({"success":"true","robot_model":"test-model","error":"x"})", false, nullptr, nullptr, "x"},
        InfoCase{R"({"success":1,"error":5})", false, nullptr, nullptr, nullptr},
        InfoCase{R"({"robot_model":"test-model"})", false, nullptr, nullptr, nullptr},
        InfoCase{R"(["success",true])", false, nullptr, nullptr, nullptr}));

TEST(ControllerInfoReaderRefusals, TextThatIsNotJsonWritesNothing) {
    // Addresses to recognise: the checks at the end compare pointers, so an output replaced or
    // cleared by a refused call shows up. The arrays are local, so nothing here may be freed.
    char a[] = "a", b[] = "b", c[] = "c";
    bool success = true;
    char* model = a;
    char* version = b;
    char* error = c;
    // Empty text, an object without its closing brace and a bare word: none of them parses.
    for (const char* reply : {"", "{\"success\":true", "success"}) {
        EXPECT_FALSE(zelto_parse_controller_info_response(reply, &success, &model, &version, &error)) << reply;
    }
    // From here one argument at a time is null. The reply given with a null output is good JSON,
    // so the refusal can only come from the pointer.
    EXPECT_FALSE(zelto_parse_controller_info_response(nullptr, &success, &model, &version, &error));
    EXPECT_FALSE(zelto_parse_controller_info_response(R"({"success":true})", nullptr, &model, &version, &error));
    EXPECT_FALSE(zelto_parse_controller_info_response(R"({"success":true})", &success, nullptr, &version, &error));
    EXPECT_FALSE(zelto_parse_controller_info_response(R"({"success":true})", &success, &model, nullptr, &error));
    EXPECT_FALSE(zelto_parse_controller_info_response(R"({"success":true})", &success, &model, &version, nullptr));
    EXPECT_TRUE(success);
    EXPECT_EQ(model, a);
    EXPECT_EQ(version, b);
    EXPECT_EQ(error, c);
}

}  // namespace
