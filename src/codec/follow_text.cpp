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

}  // namespace

size_t print_number(char* out, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);  // NOLINT(bugprone-not-null-terminated-result): a run of bytes, no text
        return 4;
    }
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
