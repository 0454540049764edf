// The state datagram of both arms, and the clients that asked for it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "sim_arm.h"

namespace zelto::sim {

constexpr const char* kHello = "API_CLIENT_CONNECT";
constexpr const char* kHelloAck = "SERVER_ACK";

// One JSON object holding "timestamp" (milliseconds since the Unix epoch) and
// the "left" and "right" arm objects.
std::string build_state_message(const SimArm& left, const SimArm& right);

class Subscribers {
  public:
    static constexpr std::size_t kMaxSubscribers = 16;

    // Adds the address once; when the table is full the oldest entry goes.
    void add(const sockaddr_in& address);
    const std::vector<sockaddr_in>& all() const { return addresses_; }

  private:
    std::vector<sockaddr_in> addresses_;
};

}  // namespace zelto::sim
