// Holds the state port the way a program that is not a client might: a
// socket on 127.0.0.1:8888 without address reuse, so no client can bind it.
#ifndef ZELTO_TESTS_STATE_PORT_H
#define ZELTO_TESTS_STATE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zelto_api.h"

namespace zelto::testing {

// The holding socket, or -1 when the port is in use already.
inline int hold_state_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(ZELTO_STATE_PORT);
    inet_pton(AF_INET, "127.0.0.1", &port.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&port), sizeof port) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zelto::testing

#endif
