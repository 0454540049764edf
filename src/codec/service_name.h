// The naming rule of per-arm services.
#ifndef ZELTO_CODEC_SERVICE_NAME_H
#define ZELTO_CODEC_SERVICE_NAME_H

#include "zelto_api.h"

namespace zelto::codec {

constexpr int kServiceNameCapacity = 64;

struct ServiceName {
    char text[kServiceNameCapacity];
};

// "left_" + base for arm 0, "right_" + base for every other value.
ServiceName service_name(zelto_arm_t arm, const char* base);

}  // namespace zelto::codec

#endif
