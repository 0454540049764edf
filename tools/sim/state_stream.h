// The state datagram of both arms and the texts of the hello exchange.
#ifndef ZELTO_TOOLS_SIM_STATE_STREAM_H
#define ZELTO_TOOLS_SIM_STATE_STREAM_H

#include <string>

#include "sim_arm.h"

namespace zelto::sim {

constexpr const char* kHello = "API_CLIENT_CONNECT";
constexpr const char* kHelloAck = "SERVER_ACK";

// One JSON object holding "timestamp" (milliseconds since the Unix epoch) and
// the "left" and "right" arm objects.
std::string build_state_message(const SimArm& left, const SimArm& right);

}  // namespace zelto::sim

#endif
