#include "codec/service_name.h"

#include <cstdio>

namespace zelto::codec {

ServiceName service_name(zelto_arm_t arm, const char* base) {
    ServiceName name;
    std::snprintf(name.text, sizeof name.text, "%s%s", arm == ZELTO_ARM_LEFT ? "left_" : "right_", base);
    return name;
}

}  // namespace zelto::codec
