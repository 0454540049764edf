// The clients that asked for the state stream.  A subscriber stays until the
// network has reported, for a whole quiet period, that nothing listens at its
// address any more (ICMP port unreachable), so live subscribers are never
// pushed out by newcomers; a hello from a known address refreshes it.  The
// table holds a whole test cell's clients; one more while all of them still
// listen is refused, and the server says so in its log.
#ifndef ZELTO_TOOLS_SIM_SUBSCRIBERS_H
#define ZELTO_TOOLS_SIM_SUBSCRIBERS_H

#include <netinet/in.h>

#include <cstddef>
#include <vector>

namespace zelto::sim {

class Subscribers {
public:
    static constexpr std::size_t kMaxSubscribers = 1024;
    // Refusals further apart than this start a new quiet period: remote
    // hosts limit their unreachable reports to about one a second.
    static constexpr double kRefusalGapSeconds = 2.0;

    explicit Subscribers(double quiet_seconds) : quiet_seconds_(quiet_seconds) {}

    // Adds the address, or refreshes it when known.  False when the table is
    // full of subscribers that still listen.
    bool hello(const sockaddr_in& address);
    // The network reported that a datagram to `address` found no listener.
    void refused(const sockaddr_in& address, double now);
    // Removes the subscribers refused for the whole quiet period and returns
    // their addresses.
    std::vector<sockaddr_in> expire(double now);

    struct Entry {
        sockaddr_in address{};
        double refused_since = -1;  // start of the current run of refusals, or -1
        double last_refused = -1;
    };
    const std::vector<Entry>& all() const { return entries_; }

private:
    Entry* find(const sockaddr_in& address);

    double quiet_seconds_;
    std::vector<Entry> entries_;
};

}  // namespace zelto::sim

#endif
