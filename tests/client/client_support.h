// Helpers shared by the client layer's tests: state datagrams for the fake
// controller; the bounded wait comes from timing.h.
#ifndef ZELTO_TESTS_CLIENT_SUPPORT_H
#define ZELTO_TESTS_CLIENT_SUPPORT_H

#include <string>

#include "timing.h"  // eventually()

namespace zelto::testing {

// A state datagram: left joint positions all `left_joint`, velocities all
// `velocity`, tool position x `tool_x`.
inline std::string state_json(uint64_t timestamp, double left_joint = 0.0, double velocity = 0.0, double tool_x = 0.0) {
    std::string joints, velocities;
    for (int j = 0; j < 7; ++j) {
        joints += (j ? "," : "") + std::to_string(left_joint);
        velocities += (j ? "," : "") + std::to_string(velocity);
    }
    return "{\"timestamp\":" + std::to_string(timestamp) + ",\"left\":{\"joints\":{\"positions\":[" + joints +
           "],\"velocities\":[" + velocities + "]},\"position\":{\"x\":" + std::to_string(tool_x) +
           ",\"y\":0,\"z\":0}},\"right\":{}}";
}

}  // namespace zelto::testing

#endif
