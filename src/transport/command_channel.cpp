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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "transport/error_texts.h"
#include "transport/failure.h"
#include "transport/mailbox.h"
#include "transport/registry.h"

using namespace zelto::transport;

namespace {

constexpr int kRequestCapacity = 2048;
constexpr std::chrono::milliseconds kSendTimeout{3000};
constexpr int kReceiveChunk = 16384;
constexpr int kReadsPerWake = 64;  // keeps one chatty connection from starving the rest
// Replies, datagrams, table changes and shutdown all arrive by descriptor;
// the bound only caps a wait should a wake-up ever be missed, and costs an
// idle thread one pass every five seconds.
constexpr int kWaitForEvent = 5000;

// A controller that vanishes without closing (power cut, cable pulled) must
// not leave an idle connection looking alive for hours: probes start after
// 1 s without traffic, one a second, and the connection is given up once
// nothing at all has come back for 3 s, whether it idled or waited for the
// acknowledgement of a request.  The receive thread then sees the error and
// marks the connection lost.  Best effort: a system without these options
// keeps its defaults.
constexpr int kKeepAliveIdleS = 1;
constexpr int kKeepAliveIntervalS = 1;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMs = 3000;

void notice_silent_loss(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// Looks up and pins a usable record: registered, with a valid handle number.
RecordPin pin_usable(const zelto_handle_t* handle) {
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    RecordPin pin;
    if (record != nullptr && record->handle.id >= 1 && record->handle.id <= kMaxConnections) pin = RecordPin(record);
    pthread_rwlock_unlock(&rwlock);
    return pin;
}

// Marks a connection whose controller closed, whose socket failed or whose
// byte stream can no longer be framed.  The descriptor stays open (shut
// down) until the record is released, so no sender or poller can meet a
// reused descriptor number.
void mark_lost(HandleRecord* record) {
    pthread_rwlock_wrlock(&rwlock);
    // The specified fields first: a call that sees the connection lost and
    // returns must find its handle reading as lost.  A closing record's id
    // already reads so.
    if (is_connected(record)) {
        if (record->connection != nullptr) record->connection->socket = 0;
        set_handle_id(&record->handle, kLostHandleId);
    }
    Liveness expected = Liveness::kConnected;
    const bool now_lost =
        record->liveness.compare_exchange_strong(expected, Liveness::kLost, std::memory_order_acq_rel);
    pthread_rwlock_unlock(&rwlock);
    if (!now_lost) return;
    shutdown(record->fd, SHUT_RDWR);
    wake_connection_waiters(record);
}

// Takes the connection's turn to write, waiting for another writer until
// `deadline`.  False when the deadline passed or the connection stopped.
bool take_send_turn(HandleRecord* record, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(record->send_mutex);
    record->send_free.wait_until(lock, deadline, [record] { return !record->sending || !is_connected(record); });
    if (record->sending || !is_connected(record)) return false;
    record->sending = true;
    return true;
}

void end_send_turn(HandleRecord* record) {
    {
        std::lock_guard<std::mutex> lock(record->send_mutex);
        record->sending = false;
    }
    record->send_free.notify_one();
}

// How a send ended: 0 when the whole line went out, else the errno that
// stopped it (ETIMEDOUT when the send time-out ran out), and whether part of
// the line had gone out by then.
struct SendResult {
    int error;
    bool cut;
};

// Writes the whole line within the send time-out, which counts the wait for
// another writer too; partial sends and a full socket buffer are continued.
SendResult send_line(HandleRecord* record, const char* line, size_t length) {
    const Clock::time_point deadline = Clock::now() + kSendTimeout;
    if (!take_send_turn(record, deadline)) return {is_connected(record) ? ETIMEDOUT : EPIPE, false};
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
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = ETIMEDOUT;
                break;
            }
            if (!is_connected(record)) {
                error = EPIPE;
                break;
            }
            pollfd writable{record->fd, POLLOUT, 0};
            poll(&writable, 1, static_cast<int>(left) + 1);
            continue;
        }
        error = n == 0 ? EPIPE : errno;
        break;
    }
    end_send_turn(record);
    return {error, error != 0 && sent > 0};
}

// A line cut part-way leaves a stream the controller can no longer frame, so
// the connection is ended then (no later request is ever glued onto the
// fragment), after the reason is stored: the handle's last error keeps
// reading the send failure once the handle reads as lost.
bool report_send_failure(zelto_handle_t* handle, HandleRecord* record, SendResult result) {
    char text[kLastErrorCapacity];
    std::snprintf(text, sizeof text, "%s%s", zelto::texts::kSendFailedPrefix, strerror(result.error));
    set_last_error(handle, ZELTO_FAILURE_SEND, text);
    if (result.cut) {
        char reason[ZELTO_FAILURE_REASON_CAPACITY];
        std::snprintf(
            reason, sizeof reason,
            result.error == ETIMEDOUT ? zelto::texts::kSendTimedOutEndedFormat : zelto::texts::kSendFailedEndedFormat,
            text);
        record_outcome(record, ZELTO_FAILURE_SEND, reason);
        record->ended_by_send.store(true, std::memory_order_release);
        mark_lost(record);
    }
    return false;
}

// A wait that ended without a reply: the connection went, or time ran out.
bool fail_wait(zelto_handle_t* handle, bool lost) {
    if (lost) {
        set_last_error(handle, ZELTO_FAILURE_CONNECTION, zelto::texts::kNotConnected);
    } else {
        set_last_error(handle, ZELTO_FAILURE_TIMEOUT, zelto::texts::kTimeout);
    }
    return false;
}

struct Collecting {
    const HandleRecord* record;
    FilingBatch* batch;
};

void collect_message(void* context, const char* message, size_t length) {
    const Collecting* collecting = static_cast<const Collecting*>(context);
    collecting->batch->add(collecting->record, message, static_cast<int>(length));
}

// Reads what the socket holds and files every complete message, those of
// one read together.
void receive_from(HandleRecord* record, FilingBatch& batch) {
    char chunk[kReceiveChunk];
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
        const ssize_t n = recv(record->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            try {
                Collecting collecting{record, &batch};
                record->framer.feed(chunk, static_cast<size_t>(n), collect_message, &collecting);
            } catch (const std::bad_alloc&) {
                // Out of memory: what did not fit is lost, and its calls time out.
            }
            batch.file_into(record);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        mark_lost(record);
        return;
    }
}

// The call's road once its request line is formatted: its turn for the
// awaited name, the send, the reply.
bool exchange_line(zelto_handle_t* handle, HandleRecord* record, const char* line, size_t length, char* reply,
                   size_t capacity, const char* awaited, int timeout_ms) {
    if (timeout_ms <= 0) {
        const SendResult sent = send_line(record, line, length);
        if (sent.error != 0) return report_send_failure(handle, record, sent);
        if (timeout_ms == 0) {
            record_outcome(record, ZELTO_FAILURE_NONE, "");
            return true;
        }
        return fail_wait(handle, false);
    }
    const std::chrono::milliseconds timeout(timeout_ms);
    ExpectedReply expected(record, awaited);
    // The wait for an earlier call of the same name is bounded by this
    // call's time-out; a call that never got its turn has sent nothing.
    const ReplyOutcome turn = expected.take_turn(Clock::now() + timeout);
    if (turn != ReplyOutcome::kReply) return fail_wait(handle, turn == ReplyOutcome::kLost);
    const SendResult sent = send_line(record, line, length);
    if (sent.error != 0) return report_send_failure(handle, record, sent);
    // The reply wait gets the whole time-out, counted from the send.  The
    // reply is taken whole, then cut at the caller's buffer, so that a cut
    // can be told apart from a reply that is not JSON.
    char whole[kMailboxPayloadCapacity];
    const ReplyOutcome outcome = expected.wait(whole, sizeof whole, Clock::now() + timeout, timeout);
    if (outcome == ReplyOutcome::kReply) {
        const size_t length = std::strlen(whole);
        const size_t copied = length < capacity ? length : capacity - 1;
        std::memcpy(reply, whole, copied);
        reply[copied] = '\0';
        note_reply_copied(record, whole, length, capacity);
        record_outcome(record, ZELTO_FAILURE_NONE, "");
        return true;
    }
    return fail_wait(handle, outcome == ReplyOutcome::kLost);
}

// Connects the non-blocking `fd` within `bound`: 0, or the errno that
// stopped it (ETIMEDOUT when the bound ran out).
int connect_within(int fd, const sockaddr_in& destination, std::chrono::milliseconds bound) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd writable{fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return errno;
        if (ready <= 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }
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
    // Non-blocking from the start, so the connect below keeps its bound to
    // the millisecond (a blocking one bounded by the send time-out overran
    // it and told of no time-out).
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        perror("Error setting non-blocking");
        connection->socket = -1;
        close(fd);
        return -4;
    }
    if (const int error = connect_within(fd, destination, kSendTimeout); error != 0) {
        // Kept on standard output: the documented diagnostic of a failed init, which scripts read there.
        printf("connect error: %s\n", strerror(error));
        fflush(stdout);
        connection->socket = -1;
        close(fd);
        errno = error;  // the reason, for a caller that reports it (a reconnect)
        return -3;
    }
    // Requests are single small lines; do not hold one back behind the last.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    notice_silent_loss(fd);

    connection->socket = fd;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &destination.sin_addr, text, sizeof text);
    std::strncpy(connection->peer_address, text, kAddressTextCapacity - 1);
    connection->peer_address[kAddressTextCapacity - 1] = '\0';
    return 0;
}

bool send_tcp_command(zelto_handle_t* handle, const char* request, char* reply, size_t capacity, const char* awaited,
                      int timeout_ms) {
    RecordPin pin = pin_usable(handle);
    HandleRecord* record = pin.get();
    if (record == nullptr) {
        // A lost connection stays registered: its callers learn why.
        record_failure(handle, ZELTO_FAILURE_CONNECTION, zelto::texts::kNotConnected);
        return false;
    }
    if (!is_connected(record) || request == nullptr || reply == nullptr || capacity == 0 ||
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
    try {
        return exchange_line(handle, record, line, static_cast<size_t>(length), reply, capacity, awaited, timeout_ms);
    } catch (const std::bad_alloc&) {
        // No room to queue the call: it fails as one whose turn never came.
        return fail_wait(handle, false);
    }
}

void* thread_socket_receive(void*) {
    FilingBatch batch;
    while (g_running.load(std::memory_order_acquire)) {
        RecordPin pins[kMaxConnections];
        pollfd fds[kMaxConnections + 1];
        int count = 0;
        fds[count++] = {command_wake_fd(), POLLIN, 0};
        pthread_rwlock_rdlock(&rwlock);
        for (HandleRecord* record : gHandleList) {
            if (record == nullptr || !is_connected(record)) continue;
            pins[count - 1] = RecordPin(record);
            fds[count++] = {record->fd, POLLIN, 0};
        }
        pthread_rwlock_unlock(&rwlock);

        if (poll(fds, static_cast<nfds_t>(count), kWaitForEvent) <= 0) continue;
        if (fds[0].revents & POLLIN) drain_wake_fd(fds[0].fd);
        for (int i = 1; i < count; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) receive_from(pins[i - 1].get(), batch);
        }
    }
    return nullptr;
}
