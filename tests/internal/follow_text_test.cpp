// The tree-free follow printer against cJSON's own printing: every number
// byte for byte on millions of values, and whole follow texts against the
// exported builders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "codec/follow_text.h"
#include "owned_text.h"

namespace {

using zelto::codec::kNumberTextCapacity;
using zelto::codec::print_joint_follow;
using zelto::codec::print_number;
using zelto::codec::print_pose_follow;
using zelto::testing::take;

// Prints numbers with cJSON itself, reusing one item and one buffer.
class CjsonNumbers {
public:
    CjsonNumbers() : item_(cJSON_CreateNumber(0)) {}
    ~CjsonNumbers() { cJSON_Delete(item_); }
    CjsonNumbers(const CjsonNumbers&) = delete;
    CjsonNumbers& operator=(const CjsonNumbers&) = delete;

    const char* print(double value) {
        item_->valuedouble = value;  // what cJSON_SetNumberHelper stores; valueint is not printed
        if (!cJSON_PrintPreallocated(item_, buffer_, sizeof buffer_, false)) return "<print failed>";
        return buffer_;
    }

private:
    cJSON* item_;
    char buffer_[64];
};

// Returns an empty string when they agree, else a description of the first
// disagreement.
std::string compare(CjsonNumbers& cjson, double value) {
    char ours[kNumberTextCapacity + 1];
    const size_t length = print_number(ours, value);
    ours[length] = '\0';
    const char* theirs = cjson.print(value);
    if (std::strcmp(ours, theirs) == 0) return {};
    char bits[40];
    uint64_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    std::snprintf(bits, sizeof bits, "0x%016llx", static_cast<unsigned long long>(raw));
    return std::string(bits) + ": ours " + ours + ", cJSON " + theirs;
}

TEST(FollowNumberText, MatchesCjsonOnMillionsOfValues) {
    CjsonNumbers cjson;
    std::mt19937_64 random(15);
    const double special[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              0.1,
                              0.1 + 0.2,
                              1e15,
                              1e16,
                              1e17,
                              1e21,
                              1e22,
                              1e-5,
                              1e-4,
                              123456789012345.0,
                              1234567890123456.0,
                              2147483647.0,
                              2147483648.0,
                              -2147483649.0,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::epsilon(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (double value : special) ASSERT_EQ(compare(cjson, value), "");

    std::uniform_real_distribution<double> joint(-6.3, 6.3);
    std::uniform_int_distribution<int> digits(1, 17);
    std::uniform_int_distribution<int> exponent(-30, 30);
    constexpr int kPerKind = 500000;
    for (int i = 0; i < kPerKind; ++i) {
        // Every bit pattern: subnormals, NaNs and the extremes included.
        uint64_t bits = random();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        // Joint angles and positions as a control loop produces them.
        const double angle = joint(random);
        // Short decimals scaled by a power of ten, whose 15-digit text
        // reads back exactly, and their neighbours one unit away, where the
        // closeness test decides between 15 and 17 digits.
        const double scale = std::pow(10.0, exponent(random));
        const double decimal = std::round(joint(random) * std::pow(10.0, digits(random))) * scale;
        const double neighbour = std::nextafter(decimal, random() & 1 ? 1e300 : -1e300);
        for (double value : {any, angle, decimal, neighbour}) {
            const std::string difference = compare(cjson, value);
            ASSERT_EQ(difference, "");
        }
    }
}

TEST(FollowText, IsByteIdenticalToTheBuiltRequests) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double joint_cases[][ZELTO_JOINTS_PER_ARM] = {
        {0, 0.5, -1, 1.2, 0, 0.3, 0},
        {-0.0, -0.0, 0, -1e-300, 1e300, 3.141592653589793, -2.718281828459045},
        {1e15, 1e16, 123456789.123, -0.000001, 5e-324, 2147483648.0, nan},
    };
    char text[512];
    for (const auto& joints : joint_cases) {
        for (zelto_arm_t arm : {ZELTO_ARM_LEFT, ZELTO_ARM_RIGHT}) {
            const char* service = arm == ZELTO_ARM_LEFT ? "left_joint_follow" : "right_joint_follow";
            const size_t length = print_joint_follow(text, sizeof text, service, joints);
            EXPECT_EQ(std::string(text, length), take(zelto_create_joint_follow_request(arm, joints)));
            EXPECT_EQ(text[length], '\0');
        }
    }
    const zelto_position_t position{-0.0, 0.30000000000000004, -1.5e-7};
    const zelto_euler_t euler{3.14159, -0.0, 1e22};
    const size_t length = print_pose_follow(text, sizeof text, "right_pose_follow", position, euler);
    EXPECT_EQ(std::string(text, length), take(zelto_create_pose_follow_request(ZELTO_ARM_RIGHT, position, euler)));
    EXPECT_EQ(std::string(text, length),
              // 0.30000000000000004 passes cJSON's closeness test at 15 digits
              R"({"service":"right_pose_follow","position":{"x":0,"y":0.3,"z":-1.5e-07},)"
              R"("euler":{"x":3.14159,"y":0,"z":1e+22}})");
}

TEST(FollowText, TooSmallABufferGivesNoText) {
    const double joints[ZELTO_JOINTS_PER_ARM] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    char text[512];
    const size_t full = print_joint_follow(text, sizeof text, "left_joint_follow", joints);
    ASSERT_GT(full, 0u);
    EXPECT_EQ(print_joint_follow(text, full, "left_joint_follow", joints), 0u);  // no room for the zero
    EXPECT_EQ(print_joint_follow(text, full + 1, "left_joint_follow", joints), full);
}

}  // namespace
