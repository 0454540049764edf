#include "transport/read_turn.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>

#include "transport/registry.h"

namespace zelto::transport {

namespace {

// The receive thread finds the record by its serial, never by a pointer
// that may be gone by the time the event is read.
void arm(const HandleRecord* record, int operation, uint32_t events) {
    const int epoll_fd = command_epoll_fd();
    if (epoll_fd < 0) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = record->serial;
    // Fails harmlessly for a socket the set does not hold (yet): the
    // receive thread adds each new connection itself.
    (void)epoll_ctl(epoll_fd, operation, record->fd, &event);
}

}  // namespace

bool take_read_turn(HandleRecord* record, Reader who) {
    int expected = static_cast<int>(Reader::kNone);
    if (!record->reader.compare_exchange_strong(expected, static_cast<int>(who), std::memory_order_acquire)) {
        return false;
    }
    // Disarmed, so that the reply does not also wake the receive thread.  An
    // event it was given before still finds the turn taken and is dropped.
    if (who == Reader::kCaller) arm(record, EPOLL_CTL_MOD, EPOLLONESHOT);
    return true;
}

void end_read_turn(HandleRecord* record) {
    // Given back first, then re-armed: an event after the re-arm finds the
    // turn free.  (The other order could let the receive thread see the
    // event, find the turn still taken and drop it, with the socket then
    // disarmed and nobody to read it.)
    record->reader.store(static_cast<int>(Reader::kNone), std::memory_order_release);
    if (is_connected(record)) arm(record, EPOLL_CTL_MOD, EPOLLIN | EPOLLONESHOT);
}

void watch_socket(HandleRecord* record) { arm(record, EPOLL_CTL_ADD, EPOLLIN | EPOLLONESHOT); }

void wake_leader(const HandleRecord* record) {
    if (record->leader_wake < 0 ||
        record->reader.load(std::memory_order_acquire) != static_cast<int>(Reader::kCaller)) {
        return;
    }
    const uint64_t one = 1;
    (void)!write(record->leader_wake, &one, sizeof one);
}

}  // namespace zelto::transport
