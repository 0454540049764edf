#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "state_stream.h"

namespace zelto::sim {
namespace {

constexpr int kMaxPollMs = 5;  // bounds how late a move's end is noticed
constexpr int kAcceptsPerTurn = 8;
constexpr int kDatagramsPerTurn = 64;
constexpr int kReadsPerTurn = 4;  // of 4 KiB, per client

bool set_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int bound_socket(int type, const std::string& address, int port, std::string& error) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !set_non_blocking(fd)) {
        error = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The errors by which the network reports that a datagram found no one.
bool is_unreachable(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

// With unreachable reports switched on, such a report also fails the next
// send or receive on the socket once, whoever it was meant for; that call is
// repeated.
void send_datagram(int fd, const void* data, std::size_t size, const sockaddr_in& to) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) return;
        if (!is_unreachable(errno) && errno != EINTR) return;
    }
}

std::string address_text(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

Server::Server(ServerOptions options, SimArm& left, SimArm& right)
    : options_(std::move(options)),
      left_(left),
      right_(right),
      dispatcher_(left, right, options_.verbose),
      subscribers_(options_.subscriber_timeout_s),
      epoch_(0),
      period_(1.0 / options_.rate_hz) {
    epoch_ = now();
}

Server::~Server() {
    clients_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (udp_fd_ >= 0) close(udp_fd_);
}

double Server::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count() - epoch_;
}

bool Server::open(std::string& error) {
    listen_fd_ = bound_socket(SOCK_STREAM, options_.address, kCommandPort, error);
    if (listen_fd_ < 0) return false;
    // A deep queue: a burst of connections waits to be accepted (and to take
    // idle clients' places) instead of having its handshakes dropped.
    if (listen(listen_fd_, 512) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    udp_fd_ = bound_socket(SOCK_DGRAM, options_.address, kStatePort, error);
    if (udp_fd_ < 0) return false;
    // Unreachable reports tell which subscribers no longer listen.
    const int on = 1;
    setsockopt(udp_fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    return true;
}

void Server::log_client(const ClientLink& client, const char* what) const {
    if (options_.verbose)
        std::fprintf(stderr, "zelto-sim: client %llu %s\n", static_cast<unsigned long long>(client.id()), what);
}

bool Server::owes_reply(const ClientLink& client) const {
    return left_.owes_reply_to(client.id()) || right_.owes_reply_to(client.id());
}

bool Server::idle(const ClientLink& client) const {
    return client.output_empty() && !client.has_line() && !owes_reply(client);
}

// Closes an idle client to make room: first one that never sent a request
// (the longest connected of them), then the one whose latest request is
// oldest.  A client that sent a request within kRecentRequestSeconds goes
// only when no other idle client is left.  False when every client is busy.
bool Server::make_room(double now) {
    // Lower ranks go first; within a rank the older time.
    auto rank = [now](const ClientLink& c) {
        if (!c.sent_request()) return 0;
        return now - c.last_request() < kRecentRequestSeconds ? 2 : 1;
    };
    auto victim = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (!idle(*it)) continue;
        if (victim == clients_.end() || rank(*it) < rank(*victim) ||
            (rank(*it) == rank(*victim) && it->last_request() < victim->last_request())) {
            victim = it;
        }
    }
    if (victim == clients_.end()) return false;
    if (options_.verbose) {
        if (victim->sent_request()) {
            std::fprintf(stderr, "zelto-sim: client %llu closed to make room: its latest request was %.1f s ago\n",
                         static_cast<unsigned long long>(victim->id()), now - victim->last_request());
        } else {
            std::fprintf(stderr, "zelto-sim: client %llu closed to make room: it sent no request in %.1f s\n",
                         static_cast<unsigned long long>(victim->id()), now - victim->last_request());
        }
    }
    clients_.erase(victim);
    return true;
}

void Server::accept_clients(double now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        if (!set_non_blocking(fd) || (clients_.size() >= kMaxClients && !make_room(now))) {
            close(fd);
            if (options_.verbose) std::fprintf(stderr, "zelto-sim: refused a client: every client is busy\n");
            continue;
        }
        clients_.emplace_back(fd, next_client_id_++, now);
        log_client(clients_.back(), "connected");
    }
}

// Handles up to kRequestsPerTurn request lines, keeping time and the state
// stream going between them.
void Server::serve(ClientLink& client) {
    std::string line;
    for (int handled = 0; handled < kRequestsPerTurn && client.next_line(line); ++handled) {
        if (line.empty()) continue;
        const double t = now();
        if (auto reply = dispatcher_.handle(line, client.id(), t)) client.queue(*reply, t);
        tick();
    }
}

void Server::tick() {
    const double t = now();
    left_.step(t);
    right_.step(t);
    collect_finished(t);
    if (t >= next_state_) {
        send_state();
        next_state_ += period_;
        if (next_state_ < t) next_state_ = t + period_;  // fell behind: do not burst
    }
}

void Server::receive_datagrams() {
    char buffer[512];
    for (int i = 0; i < kDatagramsPerTurn; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (is_unreachable(errno) || errno == EINTR) continue;
            return;
        }
        const std::size_t hello_length = std::strlen(kHello);
        if (static_cast<std::size_t>(n) != hello_length || std::memcmp(buffer, kHello, hello_length) != 0) continue;
        if (!subscribers_.hello(from)) {
            report_refused_subscriber(from);
            continue;
        }
        send_datagram(udp_fd_, kHelloAck, std::strlen(kHelloAck), from);
        if (options_.verbose) std::fprintf(stderr, "zelto-sim: state stream to %s\n", address_text(from).c_str());
    }
}

// Always logged, verbose or not: a client refused here gets no state at
// all.  At most one line a second, counting the refusals in between.
void Server::report_refused_subscriber(const sockaddr_in& from) {
    ++refused_since_report_;
    const double t = now();
    if (refused_reported_at_ >= 0 && t - refused_reported_at_ < 1.0) return;
    std::fprintf(stderr,
                 "zelto-sim: state subscriber table full (%zu subscribers that still listen): refused %s "
                 "(%llu refused since the last report)\n",
                 Subscribers::kMaxSubscribers, address_text(from).c_str(),
                 static_cast<unsigned long long>(refused_since_report_));
    refused_since_report_ = 0;
    refused_reported_at_ = t;
}

// Unreachable reports queued on the state socket: each names the address a
// datagram went to.
void Server::read_refusals(double now) {
    for (int i = 0; i < kDatagramsPerTurn; ++i) {
        sockaddr_in to{};
        char data[64];
        char control[512];
        iovec iov{data, sizeof data};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(udp_fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err error{};
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            if (error.ee_origin == SO_EE_ORIGIN_ICMP && is_unreachable(static_cast<int>(error.ee_errno)))
                subscribers_.refused(to, now);
        }
    }
    for (const sockaddr_in& gone : subscribers_.expire(now)) {
        if (options_.verbose)
            std::fprintf(stderr, "zelto-sim: state subscriber %s dropped: nothing listened there for %g s\n",
                         address_text(gone).c_str(), options_.subscriber_timeout_s);
    }
}

void Server::send_state() {
    if (subscribers_.all().empty()) return;
    const std::string message = build_state_message(left_, right_);
    for (const Subscribers::Entry& to : subscribers_.all())
        send_datagram(udp_fd_, message.data(), message.size(), to.address);
}

void Server::deliver(std::uint64_t connection, const std::string& line, double now) {
    for (ClientLink& c : clients_) {
        if (c.id() == connection) c.queue(line, now);
    }
}

void Server::collect_finished(double now) {
    for (SimArm* arm : {&left_, &right_}) {
        for (const FinishedMove& finished : arm->take_finished()) {
            const std::string line = ServiceDispatcher::finished_reply(finished);
            if (options_.verbose) std::fprintf(stderr, "zelto-sim: move ended -> %s", line.c_str());
            deliver(finished.reply.connection, line, now);
        }
    }
}

// Closes clients that failed, that ended their input and have been answered
// in full, that stopped taking their replies, or that stayed idle too long.
void Server::close_finished_clients(double now) {
    auto done = [&](const ClientLink& c) {
        const char* why = nullptr;
        if (c.failed()) {
            why = "closed";
        } else if (c.input_ended() && idle(c)) {
            why = "ended its input and has all its replies";
        } else if (!c.output_empty() && now - c.output_waiting_since() > kStalledOutputSeconds) {
            why = "closed: it stopped reading its replies";
        } else if (options_.idle_timeout_s > 0 && idle(c) && now - c.last_activity() > options_.idle_timeout_s) {
            why = "closed: idle for the idle time-out";
        }
        if (why) log_client(c, why);
        return why != nullptr;
    };
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), done), clients_.end());
}

void Server::run(const volatile std::sig_atomic_t& stop) {
    next_state_ = now();
    std::vector<pollfd> fds;
    while (!stop) {
        bool work_waits = false;
        for (const ClientLink& c : clients_) work_waits = work_waits || c.has_line();
        const double wait = std::max(0.0, next_state_ - now());
        // To the microsecond: whole milliseconds would stretch the state period.
        const double sleep_s = work_waits ? 0.0 : std::min(kMaxPollMs / 1000.0, wait);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(sleep_s);
        timeout.tv_nsec = static_cast<long>((sleep_s - static_cast<double>(timeout.tv_sec)) * 1e9);
        fds.clear();
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({udp_fd_, POLLIN, 0});
        for (const ClientLink& c : clients_) {
            const short events = static_cast<short>((c.wants_input() ? POLLIN : 0) | (c.wants_output() ? POLLOUT : 0));
            fds.push_back({c.fd(), events, 0});
        }
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) break;
        if (stop) break;

        const double t = now();
        if (fds[1].revents & POLLIN) receive_datagrams();
        if (fds[1].revents & POLLERR) read_refusals(t);
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            ClientLink& c = clients_[i];
            const short revents = fds[i + 2].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) c.receive(kReadsPerTurn, t);
            // Nothing more to read, so a hang-up can only mean the peer is gone.
            if ((revents & (POLLHUP | POLLERR)) && !c.wants_input()) c.hung_up();
            serve(c);
        }
        tick();
        const double after = now();
        for (ClientLink& c : clients_) c.send(after);
        close_finished_clients(after);
        if (fds[0].revents & POLLIN) accept_clients(after);
    }
}

}  // namespace zelto::sim
