/*
 * Opens a TCP connection and exchanges single lines over it; the descriptor from connect_plain
 * goes to raw_round_trip, and closing it is left to the caller.
 */
#include "plain_client.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelto::bench {

int connect_plain(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8080);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool raw_round_trip(int fd, const std::string& line) {
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    char reply[1024];
    size_t have = 0;
    // Only the last byte is checked, so the reply must end exactly where a read ends.
    while (have == 0 || reply[have - 1] != '\n') {
        const ssize_t n = recv(fd, reply + have, sizeof reply - have, 0);
        // Keeps room in the buffer for the next read: 1000 bytes held plus 24 more already fails.
        if (n <= 0 || have + static_cast<size_t>(n) >= sizeof reply) return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zelto::bench
