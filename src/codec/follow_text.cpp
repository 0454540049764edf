#include "codec/follow_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "codec/request.h"

namespace zelto::codec {

namespace {

// cJSON's test of whether the 15-digit text is close enough to the value.
bool close_enough(double a, double b) {
    const double larger = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
    return std::fabs(a - b) <= larger * DBL_EPSILON;
}

// Appends bytes while they fit; remembers running out of room.
class Writer {
public:
    Writer(char* out, size_t capacity) : out_(out), end_(out + capacity), at_(out) {}

    void text(const char* bytes, size_t length) {
        if (!fits(length)) return;
        std::memcpy(at_, bytes, length);
        at_ += length;
    }
    template <size_t N>
    void literal(const char (&bytes)[N]) {
        text(bytes, N - 1);
    }
    void number(double value) {
        if (static_cast<size_t>(end_ - at_) >= kNumberTextCapacity) {
            at_ += print_number(at_, wire_number(value));
            return;
        }
        char digits[kNumberTextCapacity];  // near the end: only what fits
        text(digits, print_number(digits, wire_number(value)));
    }
    // The length written, zero-terminated, or 0 when something did not fit.
    size_t finish() {
        if (!fits(1)) return 0;
        *at_ = '\0';
        return static_cast<size_t>(at_ - out_);
    }

private:
    bool fits(size_t length) {
        if (failed_ || static_cast<size_t>(end_ - at_) < length) failed_ = true;
        return !failed_;
    }

    char* out_;
    char* end_;
    char* at_;
    bool failed_ = false;
};

void service_member(Writer& w, const char* service) {
    w.literal("{\"service\":\"");
    w.text(service, std::strlen(service));  // service names never need escaping
    w.literal("\"");
}

void xyz_object(Writer& w, double x, double y, double z) {
    w.literal("{\"x\":");
    w.number(x);
    w.literal(",\"y\":");
    w.number(y);
    w.literal(",\"z\":");
    w.number(z);
    w.literal("}");
}

// What cJSON's sscanf("%lg") reads from a printed number.  from_chars reads
// the same correctly rounded value but refuses texts beyond the range of a
// double, which the C reader turns into an infinity or a subnormal (or 0).
double read_back(const char* first, const char* last) {
    double back = 0.0;
    if (std::from_chars(first, last, back).ec == std::errc()) return back;
    static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char text[kNumberTextCapacity + 1];
    const size_t length = static_cast<size_t>(last - first);
    std::memcpy(text, first, length);
    text[length] = '\0';
    return strtod_l(text, nullptr, kCLocale);
}

// The common case without reading anything back: a value whose shortest
// exact text has at most 15 significant digits.  A double is closer to
// that text than half the spacing of 15-digit decimals around it, so the
// correctly rounded 15-digit text is the same digits (its trailing zeros
// are what "%g" drops), and it reads back exactly, which passes cJSON's
// test.  Laid out as "%1.15g" lays out: fixed for exponents -4 to 14,
// else one digit, a point, the rest, and "e" with a sign and at least two
// exponent digits.  Returns 0 (nothing usable written) for values that
// need more digits, and for subnormals (fewer bits than the argument
// needs), which take the general road.
size_t print_short_number(char* out, double value) {
    if (value != 0.0 && std::fabs(value) < DBL_MIN) return 0;
    char scientific[kNumberTextCapacity];
    const char* const last =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char* at = scientific;
    const bool negative = *at == '-';
    if (negative) ++at;
    char digits[17];
    int count = 0;
    for (; at < last && *at != 'e'; ++at) {
        if (*at == '.') continue;
        if (count == 15) return 0;
        digits[count++] = *at;
    }
    if (at == last) return 0;
    int exponent = 0;
    if (std::from_chars(at + (at[1] == '+' ? 2 : 1), last, exponent).ec != std::errc()) return 0;
    if (count == 1 && digits[0] == '0') exponent = 0;

    char* write = out;
    if (negative) *write++ = '-';
    if (exponent < -4 || exponent >= 15) {
        *write++ = digits[0];
        if (count > 1) {
            *write++ = '.';
            std::memcpy(write, digits + 1, static_cast<size_t>(count - 1));
            write += count - 1;
        }
        *write++ = 'e';
        *write++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *write++ = '0';
        write = std::to_chars(write, out + kNumberTextCapacity, magnitude).ptr;
    } else if (exponent >= 0) {
        const int whole = exponent + 1;  // digits before the point
        for (int i = 0; i < whole; ++i) *write++ = i < count ? digits[i] : '0';
        if (count > whole) {
            *write++ = '.';
            std::memcpy(write, digits + whole, static_cast<size_t>(count - whole));
            write += count - whole;
        }
    } else {
        *write++ = '0';
        *write++ = '.';
        for (int i = 0; i < -exponent - 1; ++i) *write++ = '0';
        std::memcpy(write, digits, static_cast<size_t>(count));
        write += count;
    }
    return static_cast<size_t>(write - out);
}

}  // namespace

size_t print_number(char* out, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);  // NOLINT(bugprone-not-null-terminated-result): a run of bytes, no text
        return 4;
    }
    const size_t shortest = print_short_number(out, value);
    if (shortest > 0) return shortest;
    char* const end = out + kNumberTextCapacity;
    char* last = std::to_chars(out, end, value, std::chars_format::general, 15).ptr;
    if (!close_enough(read_back(out, last), value)) {
        last = std::to_chars(out, end, value, std::chars_format::general, 17).ptr;
    }
    return static_cast<size_t>(last - out);
}

size_t print_joint_follow(char* out, size_t capacity, const char* service, const double* joints) {
    Writer w(out, capacity);
    service_member(w, service);
    w.literal(",\"joints\":[");
    for (int i = 0; i < ZELTO_JOINTS_PER_ARM; ++i) {
        if (i > 0) w.literal(",");
        w.number(joints[i]);
    }
    w.literal("]}");
    return w.finish();
}

size_t print_pose_follow(char* out, size_t capacity, const char* service, const zelto_position_t& position,
                         const zelto_euler_t& euler) {
    Writer w(out, capacity);
    service_member(w, service);
    w.literal(",\"position\":");
    xyz_object(w, position.x, position.y, position.z);
    w.literal(",\"euler\":");
    xyz_object(w, euler.x, euler.y, euler.z);
    w.literal("}");
    return w.finish();
}

}  // namespace zelto::codec
