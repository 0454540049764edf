/*
 * Hands out loopback addresses by walking a process-wide counter and keeping the first candidate
 * on which a UDP socket binds. The counter moves on before each bind, so a taken candidate is
 * passed over, and a mutex keeps two threads from drawing the same one. After 100000 failed binds
 * the process aborts.
 */
#include "test_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelto::testing {

namespace {

constexpr uint32_t kFirst = 0x7f010000;          // 127.1.0.0
constexpr uint32_t kSpan = 0x7fffffff - kFirst;  // up to 127.255.255.254
// Process ids one apart start 512 addresses apart: id 1000 starts at offset 512000, which is
// 127.8.208.0.
constexpr uint32_t kPerProcess = 512;

bool claim(uint32_t host_order) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kClaimPort);
    at.sin_addr.s_addr = htonl(host_order);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return false;
    }
    return true;  // the socket stays open: the claim lasts as long as the process
}

}  // namespace

std::string test_address() {
    static std::mutex mutex;
    // Processes start apart by their id, so the first try usually holds.
    static uint32_t next = (static_cast<uint32_t>(getpid()) * kPerProcess) % kSpan;
    std::lock_guard<std::mutex> lock(mutex);
    for (uint32_t tries = 0; tries < 100000; ++tries) {
        const uint32_t candidate = kFirst + next;
        next = (next + 1) % kSpan;
        if (!claim(candidate)) continue;
        in_addr in{};
        in.s_addr = htonl(candidate);
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &in, text, sizeof text);
    }
    std::fprintf(stderr, "test_address: no free loopback address\n");
    std::abort();
}

std::vector<std::string> test_addresses(size_t count) {
    std::vector<std::string> addresses;
    for (size_t i = 0; i < count; ++i) addresses.push_back(test_address());
    return addresses;
}

}  // namespace zelto::testing
