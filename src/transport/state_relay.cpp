// The relay of state datagrams between this user's processes (state_relay.h).
#include "transport/state_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "zelto_timeouts.h"

namespace zelto::transport {

namespace {

constexpr int kRelaySendBuffer = 1 << 20;  // about 300 ms of a 500 Hz stream per peer
constexpr int kRelaysPerWake = 64;         // per peer, so one flood cannot starve the rest
constexpr int kAcceptBacklog = 64;
constexpr char kListening[] = "00010000";  // /proc/net/unix flags of a listening socket
constexpr char kSequencedPacket[] = "0005";
constexpr int64_t kAcceptPauseNs = ZELTO_RELAY_ACCEPT_PAUSE_MS * 1000000LL;  // before accepting again

int64_t monotonic_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<unsigned> g_endpoint_serial{0};

socklen_t abstract_address(const std::string& name, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    const size_t length = std::min(name.size(), sizeof address->sun_path - 1);
    std::memcpy(address->sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// True when the process at the other end of `fd` runs as this user.
bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
           credentials.uid == geteuid();
}

void prepare_peer(int fd) {
    const int buffer = kRelaySendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

}  // namespace

std::string relay_name_prefix() { return "zelto-state-relay." + std::to_string(geteuid()) + "."; }

bool StateRelay::open() {
    if (listen_fd_ >= 0) return true;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    name_ = relay_name_prefix() + std::to_string(getpid()) + "." + std::to_string(g_endpoint_serial.fetch_add(1));
    sockaddr_un address;
    const socklen_t length = abstract_address(name_, &address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, kAcceptBacklog) != 0) {
        ::close(fd);
        name_.clear();
        return false;
    }
    listen_fd_ = fd;
    connect_to_peers();
    return true;
}

void StateRelay::close() {
    for (int fd : peers_) ::close(fd);
    peers_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    accept_paused_until_ns_ = 0;
    name_.clear();
}

// The endpoints already open are listed by the system with their names;
// this user's are connected to, each checked to run as this user.
void StateRelay::connect_to_peers() {
    std::ifstream table("/proc/net/unix");
    const std::string prefix = "@" + relay_name_prefix();
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line) && peers_.size() < static_cast<size_t>(kMaxRelayPeers)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, st, inode, path;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> st >> inode >> path)) continue;
        if (flags != kListening || type != kSequencedPacket || path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string name = path.substr(1);
        if (name == name_) continue;
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un address;
        const socklen_t length = abstract_address(name, &address);
        // A full backlog (EAGAIN) skips that peer: it connects to us when
        // it is the one that comes later, and a peer that came earlier
        // and is that busy would not keep up anyway.
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || !add_peer(fd)) ::close(fd);
    }
}

bool StateRelay::add_peer(int fd) {
    if (!same_user(fd)) {
        ++refused_;
        return false;
    }
    if (peers_.size() >= static_cast<size_t>(kMaxRelayPeers)) return false;
    prepare_peer(fd);
    peers_.push_back(fd);
    return true;
}

void StateRelay::drop_peer(size_t index) {
    ::close(peers_[index]);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
}

int StateRelay::poll_fds(pollfd* out, int capacity) const {
    int count = 0;
    if (listen_fd_ < 0 || capacity <= 0) return 0;
    const bool accepting = accept_paused_until_ns_ == 0 || monotonic_now_ns() >= accept_paused_until_ns_;
    out[count++] = {listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0};
    for (int fd : peers_) {
        if (count == capacity) break;
        out[count++] = {fd, POLLIN, 0};
    }
    return count;
}

void StateRelay::service(const pollfd* fds, int count, char* buffer, size_t capacity, Deliver deliver, void* context) {
    if (listen_fd_ < 0 || count <= 0) return;
    // Peers first, by descriptor: accepting below changes peers_.
    for (int i = 1; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        // A peer dropped since the poll (a failed forward) is not read.
        if (std::find(peers_.begin(), peers_.end(), fd) == peers_.end()) continue;
        bool closed = false;
        for (int taken = 0; taken < kRelaysPerWake; ++taken) {
            RelayHeader header{};
            iovec parts[2] = {{&header, sizeof header}, {buffer, capacity - 1}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            const ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
            if (received < 0 && errno == EINTR) continue;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (received <= 0) {
                closed = true;
                break;
            }
            // Only whole relays are taken: a header of the right kind and
            // every byte of the datagram.
            if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(received) < sizeof header ||
                header.magic != kRelayMagic) {
                continue;
            }
            const size_t length = static_cast<size_t>(received) - sizeof header;
            buffer[length] = '\0';
            in_addr controller{};
            controller.s_addr = header.controller;
            // The text ends at its first zero byte, as a direct datagram's does.
            deliver(context, {buffer, std::strlen(buffer), controller, header.received_ns});
        }
        if (closed) {
            for (size_t k = 0; k < peers_.size(); ++k) {
                if (peers_[k] == fd) {
                    drop_peer(k);
                    break;
                }
            }
        }
    }
    if ((fds[0].revents & POLLIN) != 0) {
        for (int accepted = 0; accepted < kAcceptBacklog; ++accepted) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const bool exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
                accept_paused_until_ns_ = exhausted ? monotonic_now_ns() + kAcceptPauseNs : 0;
                break;
            }
            accept_paused_until_ns_ = 0;
            if (!add_peer(fd)) ::close(fd);
        }
    }
}

void StateRelay::forward(const char* bytes, size_t length, in_addr controller, int64_t received_ns) {
    if (peers_.empty()) return;
    RelayHeader header{kRelayMagic, controller.s_addr, received_ns};
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(bytes), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (size_t i = 0; i < peers_.size();) {
        if (sendmsg(peers_[i], &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            ++i;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
            ++missed_;  // that reader is behind: it misses this one, nobody waits
            ++i;
        } else {
            drop_peer(i);  // gone
        }
    }
}

}  // namespace zelto::transport
