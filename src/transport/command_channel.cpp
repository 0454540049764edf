// Command connections: connecting, sending a request and awaiting its reply,
// and the receive thread that files replies into the mailboxes.
// The locking rules of the whole connection layer are in registry.h.
#include "transport/command_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "transport/error_texts.h"
#include "transport/failure.h"
#include "transport/mailbox.h"
#include "transport/registry.h"

using namespace zelto::transport;

namespace {

constexpr int kRequestCapacity = 2048;
constexpr int kSendTimeoutMs = 3000;
constexpr int kReceiveChunk = 16384;
constexpr int kReadsPerWake = 64;   // keeps one chatty connection from starving the rest
// Replies, datagrams, table changes and shutdown all arrive by descriptor;
// the bound only caps a wait should a wake-up ever be missed, and costs an
// idle thread one pass every five seconds.
constexpr int kWaitForEvent = 5000;

int get_current_time(timespec* now) {
    if (now == nullptr) return -1;
    return clock_gettime(CLOCK_MONOTONIC, now);
}

int64_t get_elapsed_ms(const timespec& start, const timespec& later) {
    return static_cast<int64_t>(later.tv_sec - start.tv_sec) * 1000 + (later.tv_nsec - start.tv_nsec) / 1000000;
}

timespec add_ms(timespec at, int ms) {
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool reached(const timespec& now, const timespec& deadline) {
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Looks up and pins a usable record: registered, with a valid handle number.
// `socket` receives the record's socket field as seen under the lock.
RecordPin pin_usable(const zelto_handle_t* handle, int* socket) {
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    RecordPin pin;
    if (record != nullptr && record->handle.id >= 1 && record->handle.id <= kMaxConnections) {
        pin = RecordPin(record);
        *socket = record->connection != nullptr ? record->connection->socket : 0;
    }
    pthread_rwlock_unlock(&rwlock);
    return pin;
}

bool unusable(const HandleRecord* record) {
    return record->lost.load(std::memory_order_acquire) || record->closing.load(std::memory_order_acquire);
}

// Sends the whole line; partial sends and a full socket buffer are continued
// within the send time-out.  Returns 0, or the errno that stopped it.
int send_line(HandleRecord* record, const char* line, size_t length) {
    pthread_mutex_lock(&record->send_mutex);
    timespec start;
    get_current_time(&start);
    size_t sent = 0;
    int error = 0;
    while (sent < length) {
        const ssize_t n = send(record->fd, line + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            timespec now;
            get_current_time(&now);
            const int64_t left = kSendTimeoutMs - get_elapsed_ms(start, now);
            if (left <= 0 || unusable(record)) {
                error = EAGAIN;
                break;
            }
            pollfd writable{record->fd, POLLOUT, 0};
            poll(&writable, 1, static_cast<int>(left));
            continue;
        }
        error = n == 0 ? EPIPE : errno;
        break;
    }
    pthread_mutex_unlock(&record->send_mutex);
    return error;
}

// Marks a connection whose controller closed or whose socket failed.  The
// descriptor stays open (shut down) until the record is released, so no
// sender or poller can meet a reused descriptor number.
void mark_lost(HandleRecord* record) {
    pthread_rwlock_wrlock(&rwlock);
    if (record->connection != nullptr && !record->closing.load(std::memory_order_acquire)) {
        record->connection->socket = 0;
        set_handle_id(&record->handle, kLostHandleId);
    }
    pthread_rwlock_unlock(&rwlock);
    record->lost.store(true, std::memory_order_release);
    shutdown(record->fd, SHUT_RDWR);
    pthread_mutex_lock(&record->mailbox->mutex);
    pthread_cond_broadcast(&record->mailbox->changed);
    pthread_mutex_unlock(&record->mailbox->mutex);
}

void file_message(void* context, const char* message, size_t length) {
    add_str_to_fifo(static_cast<HandleRecord*>(context), message, static_cast<int>(length));
}

// Reads what the socket holds and files every complete message.
void receive_from(HandleRecord* record) {
    char chunk[kReceiveChunk];
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
        const ssize_t n = recv(record->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            record->framer.feed(chunk, static_cast<size_t>(n), file_message, record);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (!record->closing.load(std::memory_order_acquire)) mark_lost(record);
        return;
    }
}

// Waits, with the mailbox mutex held, until no other call on this handle
// awaits `name`, then registers it and drops replies filed before this
// request goes out.  False when the deadline passed or the connection died.
bool claim_name(HandleRecord* record, const char* name, const timespec& deadline) {
    ResponseMailbox* mailbox = record->mailbox;
    for (;;) {
        if (unusable(record)) return false;
        if (!is_awaited_locked(mailbox, name) && add_awaited_locked(mailbox, name)) {
            discard_locked(mailbox, name);
            return true;
        }
        timespec now;
        get_current_time(&now);
        if (reached(now, deadline)) return false;
        pthread_cond_timedwait(&mailbox->changed, &mailbox->mutex, &deadline);
    }
}

enum class WaitResult { kReply, kTimeout, kLost };

// The single place where a call waits for its reply.
WaitResult await_reply(HandleRecord* record, const char* name, char* reply, size_t capacity,
                       const timespec& deadline) {
    ResponseMailbox* mailbox = record->mailbox;
    const int limit = capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(capacity);
    for (;;) {
        timespec now;
        get_current_time(&now);
        // A reply filed after the deadline is never taken; one filed before
        // the connection was lost still is.
        if (reached(now, deadline)) return WaitResult::kTimeout;
        if (claim_locked(mailbox, name, reply, limit) >= 0) return WaitResult::kReply;
        if (unusable(record)) return WaitResult::kLost;
        pthread_cond_timedwait(&mailbox->changed, &mailbox->mutex, &deadline);
    }
}

// A wait that ended without a reply: the connection went, or time ran out.
void fail_wait(zelto_handle_t* handle, bool lost) {
    if (lost) {
        set_last_error(handle, ZELTO_FAILURE_CONNECTION, zelto::texts::kNotConnected);
    } else {
        set_last_error(handle, ZELTO_FAILURE_TIMEOUT, zelto::texts::kTimeout);
    }
}

void release_name(HandleRecord* record, const char* name) {
    remove_awaited_locked(record->mailbox, name);
    pthread_cond_broadcast(&record->mailbox->changed);
}

}  // namespace

int socket_connect(ConnectionInfo* connection) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Kept: the documented connect accepts only descriptors 1 to 100000, and callers may rely on that range.
    if (fd < 1 || fd > 100000) {
        if (fd >= 0) close(fd);
        connection->socket = -1;
        return -1;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = inet_addr(connection->peer_address);
    destination.sin_port = htons(connection->port);

    timeval send_timeout{3, 0};  // also bounds the connect below
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
        perror("setsockopt error");
        close(fd);
        return -2;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
        // Kept on standard output: the documented diagnostic of a failed init, which scripts read there.
        printf("connect error: %s\n", strerror(errno));
        fflush(stdout);
        connection->socket = -1;
        close(fd);
        return -3;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        perror("Error setting non-blocking");
        connection->socket = -1;
        close(fd);
        return -4;
    }
    // Requests are single small lines; do not hold one back behind the last.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    connection->socket = fd;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &destination.sin_addr, text, sizeof text);
    std::strncpy(connection->peer_address, text, kAddressTextCapacity - 1);
    connection->peer_address[kAddressTextCapacity - 1] = '\0';
    return 0;
}

bool send_tcp_command(zelto_handle_t* handle, const char* request, char* reply, size_t capacity,
                      const char* awaited, int timeout_ms) {
    int socket = 0;
    RecordPin pin = pin_usable(handle, &socket);
    HandleRecord* record = pin.get();
    if (record == nullptr) {
        // A lost connection stays registered: its callers learn why.
        record_failure(handle, ZELTO_FAILURE_CONNECTION, zelto::texts::kNotConnected);
        return false;
    }
    if (socket <= 0 || unusable(record) || request == nullptr || reply == nullptr || capacity == 0 ||
        (timeout_ms != 0 && awaited == nullptr)) {
        set_last_error(handle, ZELTO_FAILURE_CONNECTION, zelto::texts::kNotConnected);
        return false;
    }
    char line[kRequestCapacity];
    const int length = std::snprintf(line, sizeof line, "%s\n", request);
    if (length < 0 || length >= kRequestCapacity) {
        set_last_error(handle, ZELTO_FAILURE_TOO_LONG, zelto::texts::kRequestTooLong);
        return false;
    }

    timespec start;
    get_current_time(&start);
    const timespec deadline = add_ms(start, timeout_ms > 0 ? timeout_ms : 0);
    const bool awaits = timeout_ms > 0;
    if (awaits) {
        pthread_mutex_lock(&record->mailbox->mutex);
        const bool claimed = claim_name(record, awaited, deadline);
        const bool lost = unusable(record);
        pthread_mutex_unlock(&record->mailbox->mutex);
        if (!claimed) {
            fail_wait(handle, lost);
            return false;
        }
    }

    const int error = send_line(record, line, static_cast<size_t>(length));
    if (error != 0) {
        if (awaits) {
            pthread_mutex_lock(&record->mailbox->mutex);
            release_name(record, awaited);
            pthread_mutex_unlock(&record->mailbox->mutex);
        }
        char text[kLastErrorCapacity];
        std::snprintf(text, sizeof text, "%s%s", zelto::texts::kSendFailedPrefix, strerror(error));
        set_last_error(handle, ZELTO_FAILURE_SEND, text);
        return false;
    }
    if (timeout_ms == 0) {
        record_outcome(record, ZELTO_FAILURE_NONE, "");
        return true;
    }
    if (timeout_ms < 0) {
        set_last_error(handle, ZELTO_FAILURE_TIMEOUT, zelto::texts::kTimeout);
        return false;
    }

    pthread_mutex_lock(&record->mailbox->mutex);
    const WaitResult result = await_reply(record, awaited, reply, capacity, deadline);
    release_name(record, awaited);
    pthread_mutex_unlock(&record->mailbox->mutex);
    if (result == WaitResult::kReply) {
        record_outcome(record, ZELTO_FAILURE_NONE, "");
        return true;
    }
    fail_wait(handle, result == WaitResult::kLost);
    return false;
}

void* thread_socket_receive(void*) {
    while (g_running.load(std::memory_order_acquire)) {
        RecordPin pins[kMaxConnections];
        pollfd fds[kMaxConnections + 1];
        int count = 0;
        fds[count++] = {command_wake_fd(), POLLIN, 0};
        pthread_rwlock_rdlock(&rwlock);
        for (HandleRecord* record : gHandleList) {
            if (record == nullptr || record->connection == nullptr || record->connection->socket <= 0) continue;
            if (unusable(record)) continue;
            pins[count - 1] = RecordPin(record);
            fds[count++] = {record->fd, POLLIN, 0};
        }
        pthread_rwlock_unlock(&rwlock);

        if (poll(fds, static_cast<nfds_t>(count), kWaitForEvent) <= 0) continue;
        if (fds[0].revents & POLLIN) drain_wake_fd(fds[0].fd);
        for (int i = 1; i < count; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) receive_from(pins[i - 1].get());
        }
    }
    return nullptr;
}
