/*
 * Answers newline-terminated JSON requests over TCP with ready-made replies, while a UDP socket
 * learns where state datagrams should go. The constructor binds both sockets and starts run(),
 * whose poll loop accepts connections, takes the hello and either serves clients itself or hands
 * each to serve_alone(). Both routes go through serve(), which cuts the byte stream into lines,
 * and answer(), which queues replies in the client's buffer. The serving threads read the reply
 * map without a lock, so it has to be filled before requests arrive.
 */
#include "fast_controller.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace zelto::bench {

namespace {

// Serves as listen backlog, as limit on clients and as size of run()'s poll array, so the three
// stay in step.
constexpr int kMaxClients = 32;
constexpr size_t kLineCapacity = 16384;

sockaddr_in endpoint(const std::string& address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
}

int bound_socket(int type, const sockaddr_in& at) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Lets a new controller bind the address while connections of an earlier one linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The text of the first "service" member, found without parsing: the
// benchmark's own requests always carry it first.
bool service_of(const char* line, size_t length, std::string* name) {
    // Matches only without a space after the colon. In {"service":"left_set_zero"} the key starts
    // at offset 1 and is 11 characters long, so the name runs from offset 12 to the next quote.
    static constexpr char kKey[] = "\"service\":\"";
    const char* end = line + length;
    const char* at = static_cast<const char*>(memmem(line, length, kKey, sizeof kKey - 1));
    if (at == nullptr) return false;
    at += sizeof kKey - 1;
    const char* close = static_cast<const char*>(std::memchr(at, '"', static_cast<size_t>(end - at)));
    if (close == nullptr) return false;
    name->assign(at, static_cast<size_t>(close - at));
    return true;
}

bool ends_with(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

struct FastController::Client {
    // Becomes -1 once serve() has closed it, which tells run() to erase the client and
    // serve_alone() to return.
    int fd = -1;
    std::vector<char> pending;  // bytes of an unfinished line
    std::string name;
    std::string out;
};

FastController::FastController(const std::string& address, bool thread_per_client)
    : thread_per_client_(thread_per_client) {
    listen_fd_ = bound_socket(SOCK_STREAM, endpoint(address, 8080));
    udp_fd_ = bound_socket(SOCK_DGRAM, endpoint(address, 8888));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Returning here leaves thread_ unstarted, which is what ok() tests; the destructor still
    // closes whatever did open.
    if (listen_fd_ < 0 || udp_fd_ < 0 || wake_fd_ < 0 || listen(listen_fd_, kMaxClients) != 0) return;
    thread_ = std::thread([this] { run(); });
}

FastController::~FastController() {
    stop_.store(true, std::memory_order_release);
    if (wake_fd_ >= 0) {
        // Nothing reads the eventfd back, so it stays readable and this one write wakes run() and
        // every serve_alone() thread. The stop flag is set first so that they find it on waking.
        const uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, udp_fd_, wake_fd_}) {
        if (fd >= 0) close(fd);
    }
}

void FastController::reply(const std::string& service, const std::string& json) { replies_[service] = json + "\n"; }

bool FastController::wait_for_lines(uint64_t count, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The count is tested before the deadline, so a target already reached succeeds even with a
    // zero timeout.
    while (lines() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(200);
    }
    return true;
}

bool FastController::wait_for_hello(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!hello_.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(1000);
    }
    return true;
}

bool FastController::send_state(const char* bytes, size_t length) {
    // Pairs with the release store in run(): once the flag is seen, hello_from_ is completely
    // written, and it does not change afterwards.
    if (!hello_.load(std::memory_order_acquire)) return false;
    return sendto(udp_fd_, bytes, length, 0, reinterpret_cast<const sockaddr*>(&hello_from_), sizeof hello_from_) ==
           static_cast<ssize_t>(length);
}

void FastController::answer(Client& client, const char* line, size_t length) {
    // Counted before the service is looked at, so follow targets and lines without a service also
    // advance wait_for_lines().
    lines_.fetch_add(1, std::memory_order_acq_rel);
    if (!service_of(line, length, &client.name) || ends_with(client.name, "_follow")) return;
    const auto canned = replies_.find(client.name);
    if (canned != replies_.end()) {
        client.out.append(canned->second);
    } else {
        client.out.append("{\"service\":\"").append(client.name).append("\",\"success\":true}\n");
    }
}

void FastController::serve(Client& client) {
    char chunk[kLineCapacity];
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed and a negative value an error; either ends the connection, and an
    // unfinished line is dropped.
    if (n <= 0) {
        close(client.fd);
        client.fd = -1;
        return;
    }
    const char* start = chunk;
    const char* end = chunk + n;
    while (start < end) {
        const char* newline = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
        if (newline == nullptr) {
            client.pending.insert(client.pending.end(), start, end);
            break;
        }
        // A line that lies wholly in this read is answered in place; only one split across reads
        // is first joined in pending.
        if (client.pending.empty()) {
            answer(client, start, static_cast<size_t>(newline - start));
        } else {
            client.pending.insert(client.pending.end(), start, newline);
            answer(client, client.pending.data(), client.pending.size());
            client.pending.clear();
        }
        start = newline + 1;
    }
    // One write for everything this read answered; replies are small, so a
    // loopback send never blocks for long.
    size_t sent = 0;
    while (sent < client.out.size()) {
        // send() may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t k = send(client.fd, client.out.data() + sent, client.out.size() - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    client.out.clear();
}

// One connection on a thread of its own, until it closes or the controller stops.
void FastController::serve_alone(Client& client) {
    pthread_setname_np(pthread_self(), "fast-client");
    while (!stop_.load(std::memory_order_acquire) && client.fd >= 0) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {client.fd, POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) serve(client);
    }
}

void FastController::run() {
    pthread_setname_np(pthread_self(), "fast-controller");
    // Held by pointer so that a Client keeps its address when the vector grows; serve_alone()
    // threads keep references to theirs.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Client>> owned;  // served by threads of their own
    while (!stop_.load(std::memory_order_acquire)) {
        // Slots 0 to 2 are the wake, listen and UDP descriptors; client i sits in slot i + 3.
        pollfd fds[kMaxClients + 3];
        nfds_t count = 0;
        fds[count++] = {wake_fd_, POLLIN, 0};
        fds[count++] = {listen_fd_, POLLIN, 0};
        fds[count++] = {udp_fd_, POLLIN, 0};
        for (const auto& client : clients) fds[count++] = {client->fd, POLLIN, 0};
        if (poll(fds, count, 1000) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() + owned.size() < kMaxClients) {
                const int one = 1;
                // Without this, Nagle's algorithm could hold back a small reply until earlier data
                // is acknowledged, which would show up in the measured latencies.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto client = std::make_unique<Client>();
                client->fd = fd;
                client->out.reserve(4096);
                if (thread_per_client_) {
                    Client* alone = client.get();
                    client_threads_.emplace_back([this, alone] { serve_alone(*alone); });
                    owned.push_back(std::move(client));
                } else {
                    clients.push_back(std::move(client));
                }
            } else if (fd >= 0) {
                close(fd);
            }
        }
        if (fds[2].revents & POLLIN) {
            char datagram[256];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t n = recvfrom(udp_fd_, datagram, sizeof datagram, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_length);
            // Only the first datagram of exactly these 18 bytes counts; later hellos leave the
            // destination alone, so send_state() can read it without a lock.
            if (n == 18 && std::memcmp(datagram, "API_CLIENT_CONNECT", 18) == 0 &&
                !hello_.load(std::memory_order_acquire)) {
                hello_from_ = from;
                hello_.store(true, std::memory_order_release);
            }
        }
        // A client accepted in this round has no slot yet, because count was fixed before poll();
        // it is served from the next round on. Erasing waits until after this loop, since it would
        // shift the indices.
        for (nfds_t i = 3; i < count; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) serve(*clients[i - 3]);
        }
        for (size_t i = 0; i < clients.size();) {
            if (clients[i]->fd < 0) {
                clients.erase(clients.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    // The threads use the clients in owned and their descriptors, so they must finish before those
    // are closed and freed.
    for (std::thread& thread : client_threads_) thread.join();
    for (const auto& container : {&clients, &owned}) {
        for (const auto& client : *container) {
            if (client->fd >= 0) close(client->fd);
        }
    }
}

}  // namespace zelto::bench
