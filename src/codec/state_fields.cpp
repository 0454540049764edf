/*
 * Turns parsed JSON doubles and strings into fixed-size record fields, testing ranges before a
 * double is cast because C++ leaves an out-of-range conversion to an integer undefined.
 */
#include "codec/state_fields.h"

#include <cmath>
#include <cstring>

namespace zelto::codec {

namespace {

constexpr double kTwoTo31 = 2147483648.0;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

int32_t sec_field(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo31) return INT32_MAX;
    // The bound lies one below INT32_MIN because truncation still brings -2147483648.5 to
    // -2147483648, which fits.
    if (value <= -kTwoTo31 - 1.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t nanosec_field(double value) {
    int64_t wide;
    if (std::isnan(value)) {
        wide = 0;
    } else if (value >= kTwoTo63) {
        wide = INT64_MAX;
    } else if (value < -kTwoTo63) {
        wide = INT64_MIN;
    } else {
        wide = static_cast<int64_t>(value);
    }
    // Only the low 32 bits survive: 4294967298.7 truncates to 4294967298 and stores 2.
    return static_cast<uint32_t>(static_cast<uint64_t>(wide));
}

uint64_t timestamp_field(double value) {
    if (!(value > -1.0)) return 0;  // NaN, and everything truncating below zero
    if (value >= kTwoTo64) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

void copy_text_field(char* out, size_t capacity, const char* text) {
    size_t length = 0;
    while (length + 1 < capacity && text[length] != '\0') ++length;
    std::memcpy(out, text, length);
    // With a capacity of 4, "abcdef" stores "abc" and one zero.
    std::memset(out + length, 0, capacity - length);
}

}  // namespace zelto::codec
