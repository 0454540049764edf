// The relay that gives every process of this user on this host every state
// datagram, whichever process the system handed it to.
//
// The controller sends each datagram to port 8888 of this host, and the
// system hands a datagram to only one of the sockets bound there (the one
// bound last).  So each process with a state connection opens an endpoint:
// a listening local sequenced-packet socket with an abstract name
// "zelto-state-relay.<uid>.<pid>.<n>" (abstract names belong to the network
// namespace, like the port), connects to every endpoint of the same user
// already there, and accepts the connections of those that come later.
// Whatever a process receives on the port it forwards, before it decodes
// it, to each connected peer, with the controller's address and the time
// the system received it.
//
// Each connection's peer credentials are checked on both sides: nothing is
// accepted from, or forwarded to, a process of another user.  A peer whose
// buffer is full misses that datagram (the sender never waits), so a slow
// reader loses only its own.  Everything here runs on the state thread.
#ifndef ZELTO_TRANSPORT_STATE_RELAY_H
#define ZELTO_TRANSPORT_STATE_RELAY_H

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelto::transport {

// What precedes the datagram's bytes in each relayed message.
struct RelayHeader {
    uint32_t magic;
    uint32_t controller;  // IPv4 address of the sender, network byte order
    int64_t received_ns;  // CLOCK_MONOTONIC time the holder's system received it
};

constexpr uint32_t kRelayMagic = 0x5a535231;  // "ZSR1"
constexpr int kMaxRelayPeers = 64;

// One relayed datagram handed to the state thread.
struct RelayedDatagram {
    char* text;  // zero-terminated, with the decoder's padding behind it
    size_t length;
    in_addr controller;
    int64_t received_ns;
};

class StateRelay {
public:
    StateRelay() = default;
    StateRelay(const StateRelay&) = delete;
    StateRelay& operator=(const StateRelay&) = delete;
    ~StateRelay() { close(); }

    // Opens this process's endpoint and connects to every peer of this user
    // already there.  False when no endpoint could be opened: the process
    // then receives only what the system hands it directly.
    bool open();
    void close();
    bool is_open() const { return listen_fd_ >= 0; }

    // Appends the endpoint and each peer to `out`; returns how many.
    int poll_fds(pollfd* out, int capacity) const;

    // After a poll over what poll_fds gave: accepts new peers, drops closed
    // ones, and reads up to a burst of relayed datagrams per peer into
    // `buffer` (`capacity` bytes, the decoder's padding not included),
    // calling `deliver(context, datagram)` for each whole one.
    using Deliver = void (*)(void* context, const RelayedDatagram& datagram);
    void service(const pollfd* fds, int count, char* buffer, size_t capacity, Deliver deliver, void* context);

    // Sends one datagram received from `controller` at `received_ns` to
    // every peer, never waiting: a full peer misses it.
    void forward(const char* bytes, size_t length, in_addr controller, int64_t received_ns);

    size_t peer_count() const { return peers_.size(); }
    uint64_t missed() const { return missed_; }    // forwards a full peer missed
    uint64_t refused() const { return refused_; }  // connections of another user refused

private:
    void connect_to_peers();
    bool add_peer(int fd);
    void drop_peer(size_t index);

    int listen_fd_ = -1;
    // Out of descriptors, a pending peer cannot be accepted and would keep
    // the endpoint readable: it is left out of the wait until then.
    int64_t accept_paused_until_ns_ = 0;
    std::string name_;  // abstract name, without the leading zero byte
    std::vector<int> peers_;
    uint64_t missed_ = 0;
    uint64_t refused_ = 0;
};

// The abstract-name prefix of this user's endpoints.
std::string relay_name_prefix();

}  // namespace zelto::transport

#endif
