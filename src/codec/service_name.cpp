#include "codec/service_name.h"

#include <cstring>

namespace zelto::codec {

// Copied, not formatted: every call, follow targets included, names its
// service this way.  A base too long for the text is cut, zero-terminated.
ServiceName service_name(zelto_arm_t arm, const char* base) {
    ServiceName name;
    const char* prefix = arm == ZELTO_ARM_LEFT ? "left_" : "right_";
    const size_t prefix_length = std::strlen(prefix);
    const size_t base_length = strnlen(base, kServiceNameCapacity - 1 - prefix_length);
    std::memcpy(name.text, prefix, prefix_length);
    std::memcpy(name.text + prefix_length, base, base_length);
    name.text[prefix_length + base_length] = '\0';
    return name;
}

}  // namespace zelto::codec
