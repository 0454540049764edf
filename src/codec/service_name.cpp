#include "codec/service_name.h"

#include <cstring>

namespace zelto::codec {

namespace {
// The left arm's and the right arm's.
constexpr const char* kArmPrefixes[2] = {"left_", "right_"};

// The arm whose prefix `name` has (its base after it in `base`), or -1.
// Compares in place, building nothing: it runs on the receive path.
int split_arm(const char* name, const char** base) {
    for (int arm = 0; arm < 2; ++arm) {
        const size_t length = std::strlen(kArmPrefixes[arm]);
        if (std::strncmp(name, kArmPrefixes[arm], length) != 0) continue;
        *base = name + length;
        return arm;
    }
    return -1;
}
}  // namespace

// Copied, not formatted: every call, follow targets included, names its
// service this way.  A base too long for the text is cut, zero-terminated.
ServiceName service_name(zelto_arm_t arm, const char* base) {
    ServiceName name;
    const char* prefix = kArmPrefixes[arm == ZELTO_ARM_LEFT ? 0 : 1];
    const size_t prefix_length = std::strlen(prefix);
    const size_t base_length = strnlen(base, kServiceNameCapacity - 1 - prefix_length);
    std::memcpy(name.text, prefix, prefix_length);
    std::memcpy(name.text + prefix_length, base, base_length);
    name.text[prefix_length + base_length] = '\0';
    return name;
}

int follow_service_arm(const char* name) {
    const char* base = nullptr;
    const int arm = split_arm(name, &base);
    if (arm < 0) return -1;
    return std::strcmp(base, services::kJointFollow) == 0 || std::strcmp(base, services::kPoseFollow) == 0 ? arm : -1;
}

bool is_emergency_stop_service(const char* name) {
    const char* base = nullptr;
    return split_arm(name, &base) >= 0 && std::strcmp(base, services::kEmergencyStop) == 0;
}

}  // namespace zelto::codec
