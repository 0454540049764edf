// A minimal controller stand-in for benchmarks: one thread, no recording,
// every request line answered the moment it is read.
//
// A request naming a service ending in "_follow" gets no answer (follow
// targets are never answered); every other service gets its canned reply, or
// {"service":"<name>","success":true} when none was set.  The state socket
// on ADDRESS:8888 takes the client's hello and lets the benchmark send state
// datagrams back to where the hello came from.
//
// By default one thread serves every connection.  With `thread_per_client`
// each accepted connection gets a thread of its own, so that several
// connections in parallel are limited by the client, not by the responder:
// the floor of the concurrency benchmarks.
#ifndef ZELTO_BENCH_FAST_CONTROLLER_H
#define ZELTO_BENCH_FAST_CONTROLLER_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zelto::bench {

class FastController {
public:
    // Listens on address:8080 and binds address:8888; `ok()` says whether both worked.
    explicit FastController(const std::string& address, bool thread_per_client = false);
    ~FastController();
    FastController(const FastController&) = delete;
    FastController& operator=(const FastController&) = delete;

    bool ok() const { return thread_.joinable(); }

    // Sets the reply (without line end) to every request of `service`; call
    // before the first request.
    void reply(const std::string& service, const std::string& json);

    // Request lines read so far, answered or not.
    uint64_t lines() const { return lines_.load(std::memory_order_acquire); }
    // Waits (bounded) until `count` lines have been read.
    bool wait_for_lines(uint64_t count, int timeout_ms) const;
    // Waits (bounded) for the client's hello datagram.
    bool wait_for_hello(int timeout_ms) const;

    // Sends one datagram from address:8888 to the hello's sender.
    bool send_state(const char* bytes, size_t length);

private:
    struct Client;
    void run();
    void serve(Client& client);
    void answer(Client& client, const char* line, size_t length);
    void serve_alone(Client& client);

    int listen_fd_ = -1;
    int udp_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> lines_{0};
    std::atomic<bool> hello_{false};
    bool thread_per_client_ = false;
    sockaddr_in hello_from_{};
    std::map<std::string, std::string> replies_;
    std::thread thread_;
    std::vector<std::thread> client_threads_;  // thread_per_client only, joined by the destructor
};

}  // namespace zelto::bench

#endif
