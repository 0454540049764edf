#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zelto::sim {
namespace {

constexpr int kMaxPollMs = 5;  // bounds how late a move's end is noticed
constexpr int kAcceptsPerTurn = 8;
constexpr int kDatagramsPerTurn = 64;
constexpr int kReadsPerTurn = 16;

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

}  // namespace

Server::Server(ServerOptions options, SimArm& left, SimArm& right)
    : options_(std::move(options)), left_(left), right_(right), dispatcher_(left, right, options_.verbose), epoch_(0) {
    epoch_ = now();
}

Server::~Server() {
    for (Client& c : clients_) close(c.fd);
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
    if (listen(listen_fd_, 16) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    udp_fd_ = bound_socket(SOCK_DGRAM, options_.address, kStatePort, error);
    return udp_fd_ >= 0;
}

void Server::accept_clients(double) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        if (clients_.size() >= kMaxClients || !set_non_blocking(fd)) {
            close(fd);
            continue;
        }
        Client client;
        client.fd = fd;
        client.id = next_client_id_++;
        clients_.push_back(std::move(client));
        if (options_.verbose)
            std::fprintf(stderr, "zelto-sim: client %llu connected\n",
                         static_cast<unsigned long long>(clients_.back().id));
    }
}

void Server::read_client(Client& client, double now) {
    char buffer[4096];
    for (int i = 0; i < kReadsPerTurn && !client.closed; ++i) {
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            client.closed = true;
            return;
        }
        if (n < 0) return;
        client.input.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = client.input.find('\n', start)) != std::string::npos; start = end + 1) {
            if (client.discarding) {
                client.discarding = false;
                continue;
            }
            std::string line = client.input.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (auto reply = dispatcher_.handle(line, client.id, now)) client.output += *reply;
        }
        client.input.erase(0, start);
        if (client.input.size() > kMaxLine) {
            client.input.clear();
            client.discarding = true;
        }
    }
}

void Server::write_client(Client& client) {
    while (!client.output.empty() && !client.closed) {
        const ssize_t n = send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) client.closed = true;
            break;
        }
        client.output.erase(0, static_cast<std::size_t>(n));
    }
    if (client.output.size() > kMaxPendingOutput) client.closed = true;
}

void Server::receive_datagrams() {
    char buffer[512];
    for (int i = 0; i < kDatagramsPerTurn; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) return;
        const std::size_t hello_length = std::strlen(kHello);
        if (static_cast<std::size_t>(n) != hello_length || std::memcmp(buffer, kHello, hello_length) != 0) continue;
        subscribers_.add(from);
        sendto(udp_fd_, kHelloAck, std::strlen(kHelloAck), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        if (options_.verbose) {
            std::fprintf(stderr, "zelto-sim: state stream to %s:%u\n", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
        }
    }
}

void Server::send_state() {
    if (subscribers_.all().empty()) return;
    const std::string message = build_state_message(left_, right_);
    for (const sockaddr_in& to : subscribers_.all()) {
        sendto(udp_fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

void Server::deliver(std::uint64_t connection, const std::string& line) {
    for (Client& c : clients_) {
        if (c.id == connection && !c.closed) c.output += line;
    }
}

void Server::collect_finished() {
    for (SimArm* arm : {&left_, &right_}) {
        for (const FinishedMove& finished : arm->take_finished()) {
            const std::string line = ServiceDispatcher::finished_reply(finished);
            if (options_.verbose) std::fprintf(stderr, "zelto-sim: move ended -> %s", line.c_str());
            deliver(finished.reply.connection, line);
        }
    }
}

void Server::run(const volatile std::sig_atomic_t& stop) {
    const double period = 1.0 / options_.rate_hz;
    double next_state = now();
    std::vector<pollfd> fds;
    while (!stop) {
        const double wait = std::max(0.0, next_state - now());
        const int timeout_ms = std::min(kMaxPollMs, static_cast<int>(std::ceil(wait * 1000.0)));
        fds.clear();
        fds.push_back({listen_fd_, POLLIN, 0});
        fds.push_back({udp_fd_, POLLIN, 0});
        for (const Client& c : clients_) {
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.output.empty() ? 0 : POLLOUT)), 0});
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
        if (stop) break;

        const double t = now();
        if (fds[0].revents & POLLIN) accept_clients(t);
        if (fds[1].revents & POLLIN) receive_datagrams();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Client& c = clients_[i - 2];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_client(c, t);
        }
        left_.step(t);
        right_.step(t);
        collect_finished();
        for (Client& c : clients_) write_client(c);
        for (Client& c : clients_) {
            if (c.closed) {
                close(c.fd);
                if (options_.verbose)
                    std::fprintf(stderr, "zelto-sim: client %llu closed\n", static_cast<unsigned long long>(c.id));
            }
        }
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.closed; }),
                       clients_.end());

        if (t >= next_state) {
            send_state();
            next_state += period;
            if (next_state < t) next_state = t + period;  // fell behind: do not burst
        }
    }
}

}  // namespace zelto::sim
