// The request-building helpers every operation family shares: the direct
// text forms and how numbers come out of a built tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "codec/request.h"
#include "owned_text.h"

namespace {

using zelto::testing::take;

using namespace zelto::codec;

TEST(DirectRequestText, TheThreeFormsAreExact) {
    char text[kDirectRequestCapacity];
    format_name_only_request(text, "right_set_zero");
    EXPECT_STREQ(text, R"({"service":"right_set_zero"})");
    format_name_and_flag_request(text, "left_enable_arm", true);
    EXPECT_STREQ(text, R"({"service":"left_enable_arm", "data":true})");
    format_name_and_flag_request(text, "right_emergency_stop", false);
    EXPECT_STREQ(text, R"({"service":"right_emergency_stop", "data":false})");
    EXPECT_STREQ(kClearErrorsRequest, R"({"service":"clear_errors"})");
}

// Numbers reach a built tree both through the array helper and directly;
// either way the printed request carries them in wire form.
TEST(BuiltRequestNumbers, PrintAsTheWireRequires) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{100.0, "100"},
                 {0.1 + 0.2, "0.3"},
                 {std::acos(-1.0) / 2, "1.5707963267948966"},
                 {std::numeric_limits<double>::quiet_NaN(), "null"},
                 {-0.0, "0"},
                 {-1.0, "-1"},
                 {3e9, "3000000000"}};
    for (const auto& c : cases) {
        Tree tree = new_request("left_movej");
        ASSERT_NE(tree, nullptr);
        ASSERT_TRUE(add_number_array(tree.get(), "joints", &c.value, 1));
        ASSERT_NE(cJSON_AddNumberToObject(tree.get(), "speed", c.value), nullptr);
        cJSON* nested = cJSON_AddObjectToObject(tree.get(), "pose");
        ASSERT_NE(cJSON_AddNumberToObject(nested, "x", c.value), nullptr);
        const std::string v = c.text;
        EXPECT_EQ(take(finish_request(std::move(tree)).release()),
                  R"({"service":"left_movej","joints":[)" + v + R"(],"speed":)" + v + R"(,"pose":{"x":)" + v + "}}")
            << "value " << c.value;
    }
}

}  // namespace
