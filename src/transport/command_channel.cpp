// Command connections: connecting, sending a request and awaiting its reply,
// and the receive thread that files replies into the mailboxes.
// The locking rules of the whole connection layer are in registry.h.
#include "transport/command_channel.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "texts/error_texts.h"
#include "transport/failure.h"
#include "transport/mailbox.h"
#include "transport/read_turn.h"
#include "transport/registry.h"
#include "zelto_interrupt.h"
#include "zelto_timeouts.h"
#include "zelto_reply_spin.h"

using namespace zelto::transport;

namespace {

constexpr int kRequestCapacity = 2048;
constexpr std::chrono::milliseconds kSendTimeout{ZELTO_SEND_TIMEOUT_MS};
constexpr std::chrono::milliseconds kConnectTimeout{ZELTO_CONNECT_TIMEOUT_MS};
constexpr long long kInterruptSlice = 20;  // ms between looks at the interrupt count in a stalled send
constexpr int kReceiveChunk = 16384;
constexpr int kReadsPerWake = 64;  // keeps one chatty connection from starving the rest
// Replies, datagrams, table changes and shutdown all arrive by descriptor;
// the bound only caps a wait should a wake-up ever be missed, and costs an
// idle thread one pass every five seconds.
constexpr int kWaitForEvent = ZELTO_IDLE_WAKE_MS;

// A controller that vanishes without closing (power cut, cable pulled) must
// not leave an idle connection looking alive for hours: probes start after
// ZELTO_KEEPALIVE_IDLE_MS without traffic, one every
// ZELTO_KEEPALIVE_INTERVAL_MS, and the connection is given up once nothing
// at all has come back for ZELTO_PEER_SILENCE_LIMIT_MS, whether it idled or
// waited for the acknowledgement of a request.  The receive thread then sees the error and
// marks the connection lost.  Best effort: a system without these options
// keeps its defaults.
constexpr int kKeepAliveIdleS = ZELTO_KEEPALIVE_IDLE_MS / 1000;
constexpr int kKeepAliveIntervalS = ZELTO_KEEPALIVE_INTERVAL_MS / 1000;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMs = ZELTO_PEER_SILENCE_LIMIT_MS;
// The system takes the probes' times in whole seconds, at least one.
static_assert(ZELTO_KEEPALIVE_IDLE_MS >= 1000 && ZELTO_KEEPALIVE_IDLE_MS % 1000 == 0, "whole seconds");
static_assert(ZELTO_KEEPALIVE_INTERVAL_MS >= 1000 && ZELTO_KEEPALIVE_INTERVAL_MS % 1000 == 0, "whole seconds");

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
// An engaging stop (`first`) takes the turn before every ordinary writer
// waiting with it, so that once the socket has room its line is the next on
// the wire, not behind the lines of calls made after it.
bool take_send_turn(HandleRecord* record, Clock::time_point deadline, uint64_t interrupts_seen, bool first) {
    std::unique_lock<std::mutex> lock(record->send_mutex);
    if (first) ++record->stops_waiting;
    record->send_free.wait_until(lock, deadline, [record, interrupts_seen, first] {
        return (!record->sending && (first || record->stops_waiting == 0)) || !is_connected(record) ||
               interrupted_since(record, interrupts_seen);
    });
    if (first) --record->stops_waiting;
    const bool free = !record->sending && (first || record->stops_waiting == 0);
    if (!free || !is_connected(record) || interrupted_since(record, interrupts_seen)) {
        // An ordinary writer held back by this stop may go now.
        if (first) record->send_free.notify_all();
        return false;
    }
    record->sending = true;
    return true;
}

void end_send_turn(HandleRecord* record) {
    {
        std::lock_guard<std::mutex> lock(record->send_mutex);
        record->sending = false;
    }
    // Every waiter: a stop among them must get the turn, whichever waited longest.
    record->send_free.notify_all();
}

struct Collecting {
    const HandleRecord* record;
    FilingBatch* batch;
    uint64_t stream_end;  // the stream position at the end of the read
    uint64_t acked;       // what the controller had acknowledged of the sent stream by then, or more
};

void collect_message(void* context, const char* message, size_t length) {
    const Collecting* collecting = static_cast<const Collecting*>(context);
    collecting->batch->add(collecting->record, message, static_cast<int>(length), collecting->stream_end,
                           collecting->acked);
}

// Acknowledges what arrived now instead of holding the acknowledgement for
// the next request to carry: a controller that sends with Nagle's algorithm
// holds a second reply back until the first is acknowledged, so a delayed
// acknowledgement would let that reply arrive just after the next request of
// its name went out, where it reads as that request's answer.  The kernel
// leaves quick-acknowledgement mode on its own, so it is set after every
// read (it also sends an acknowledgement still pending).
void acknowledge_now(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// The position of the sent stream that the controller has acknowledged, or
// more: looked at after a read, it is at least what the segments read so
// far acknowledged.  The unacknowledged count is taken first and the sent
// count after it (senders count before they send), so the result can only
// come out too high, never too low.
uint64_t acked_position(const HandleRecord* record) {
    int unacked = 0;
    if (ioctl(record->fd, SIOCOUTQ, &unacked) != 0 || unacked < 0) return UINT64_MAX;
    const uint64_t sent = record->sent_bytes.load(std::memory_order_acquire);
    return sent >= static_cast<uint64_t>(unacked) ? sent - static_cast<uint64_t>(unacked) : 0;
}

// Reads what the socket holds and files every complete message, those of
// one pass together (so that copies and a backlog read back to back are
// judged as one batch).  Only the holder of the read turn.  The receive
// thread reads until the socket says it is empty, so that a copy arriving
// meanwhile is judged with its reply; a leader (`until_short`) stops at the
// first read that did not fill the chunk, which emptied the socket, and
// saves the system call that would only say so.
void receive_from(HandleRecord* record, FilingBatch& batch, bool until_short = false) {
    char chunk[kReceiveChunk];
    bool lost = false;
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
        const ssize_t n = recv(record->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            acknowledge_now(record->fd);
            // Counted after the read: a sender's mark may then fall short of
            // the truth, never beyond it (stream_mark).
            const uint64_t end = record->received_bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_acq_rel) +
                                 static_cast<uint64_t>(n);
            try {
                Collecting collecting{record, &batch, end, acked_position(record)};
                record->framer.feed(chunk, static_cast<size_t>(n), collect_message, &collecting);
            } catch (const std::bad_alloc&) {
                // Out of memory: what did not fit is lost, and its calls time out.
            }
            if (until_short && static_cast<size_t>(n) < sizeof chunk) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        lost = true;
        break;
    }
    // Filed before a loss is marked: a reply followed by a close is taken.
    batch.file_into(record);
    if (lost) mark_lost(record);
}

// The received stream's position up to which every byte left the
// controller before a request sent now: what was read, and what waits
// unread.  The count of what was read is taken first, so a read between
// the two looks can only make the mark fall short.
uint64_t stream_mark(const HandleRecord* record) {
    const uint64_t read = record->received_bytes.load(std::memory_order_acquire);
    int unread = 0;
    if (ioctl(record->fd, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    return read + static_cast<uint64_t>(unread);
}

// A waiting call that holds its connection's read turn: it waits on the
// socket itself (and on the record's wake descriptor, for an interrupt, a
// superseding stop or a closing connection) and files what it reads as the
// receive thread would.
class LeaderReader final : public ReplyReader {
public:
    explicit LeaderReader(HandleRecord* record) : record_(record) {}

    void read_until(Clock::time_point deadline) override {
        if (spin_for_input(deadline)) {
            receive_from(record_, batch(), true);
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{record_->fd, POLLIN, 0}, {record_->leader_wake, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::max<long long>(left, 0))) <= 0) return;
        if (fds[1].revents & POLLIN) drain_wake_fd(record_->leader_wake);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) receive_from(record_, batch(), true);
    }

    void read_available() { receive_from(record_, batch(), true); }

private:
    // The opt-in reply spin (zelto_reply_spin.h): looks at the socket
    // without sleeping for up to the handle's spin time, never past the
    // call's deadline; true once it holds something (or reports an error or
    // the end).  One spin per call, counted from its first look: messages
    // for others, or a reply in pieces, do not start another.
    bool spin_for_input(Clock::time_point deadline) {
        if (spin_until_ == Clock::time_point::min()) {
            const int spin_us = record_->reply_spin_us.load(std::memory_order_relaxed);
            spin_until_ = spin_us > 0 ? Clock::now() + std::chrono::microseconds(spin_us) : Clock::time_point::max();
        }
        if (spin_until_ == Clock::time_point::max() || Clock::now() >= spin_until_) return false;
        const Clock::time_point until = std::min(deadline, spin_until_);
        char byte;
        do {
            const ssize_t n = recv(record_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        } while (Clock::now() < until && is_connected(record_) &&
                 !(record_->leader_wake >= 0 && wake_pending(record_->leader_wake)));
        return false;
    }

    static bool wake_pending(int fd) {
        pollfd wake{fd, POLLIN, 0};
        return poll(&wake, 1, 0) > 0;
    }

    // One batch per thread, reused from call to call: it allocates only
    // while it grows.
    static FilingBatch& batch() {
        static thread_local FilingBatch reused;
        return reused;
    }

    HandleRecord* record_;
    // The end of this call's spin; min() before its first look, max() for
    // none.
    Clock::time_point spin_until_ = Clock::time_point::min();
};

// Counts the calls that await a reply on the connection, and holds the
// read turn for one that leads.
class Leading {
public:
    // `may_lead`: false for an engaging stop, which waits as it always did.
    Leading(HandleRecord* record, bool may_lead)
        : record_(record), may_lead_(record_->awaiting.fetch_add(1, std::memory_order_acq_rel) == 0 && may_lead) {}

    // Called holding the turn to write, right before the line goes out, so
    // that the reply can only be read by this call when it leads, and the
    // call can read while it waits for room to write (a controller blocked
    // on replies nobody reads would never make room).  Only on a handle that
    // asked for it with a reply spin (a copy of a reply read late by a
    // leader kept from its processor can answer later calls, and a starved
    // leader holds back the others' replies: zelto_reply_spin.h), only a
    // connection's only waiter, and only once the controller has shown that
    // it answers once (replies_come_single): with others waiting, whoever
    // reads for them reads for this call too.
    void try_lead() {
        if (!leads_ && may_lead_ && record_->leader_wake >= 0 &&
            record_->reply_spin_us.load(std::memory_order_relaxed) > 0 && replies_come_single(record_)) {
            leads_ = take_read_turn(record_, Reader::kCaller);
        }
    }
    bool leads() const { return leads_; }
    // Files what the socket holds; for a leader waiting to write.
    void read_now() { reader_.read_available(); }
    ~Leading() {
        if (leads_) end_read_turn(record_);
        record_->awaiting.fetch_sub(1, std::memory_order_acq_rel);
    }
    Leading(const Leading&) = delete;
    Leading& operator=(const Leading&) = delete;

    ReplyReader* reader() { return leads_ ? &reader_ : nullptr; }

private:
    HandleRecord* record_;
    bool may_lead_;  // alone on the connection when it came, and no stop
    bool leads_ = false;
    LeaderReader reader_{record_};
};

// send_line's error when zelto_interrupt_calls() stopped it before any
// byte went out (never an errno value, which are positive).
constexpr int kSendInterrupted = -1;

// How a send ended: 0 when the whole line went out, kSendInterrupted, or the
// errno that stopped it (ETIMEDOUT when the send time-out ran out), and
// whether part of the line had gone out by then.
struct SendResult {
    int error;
    bool cut;
};

// Writes the whole line within the send time-out, which counts the wait for
// another writer too; partial sends and a full socket buffer are continued.
// An interrupt stops only a line of which nothing went out yet: a line cut
// part-way leaves a stream the controller can no longer frame.
//
// `expected`, when the call awaits a reply, is told under the turn to write,
// so that the requests of one name queue in the order of the wire, and told
// again if nothing went out.
SendResult send_line(HandleRecord* record, const char* line, size_t length, uint64_t interrupts_seen,
                     ExpectedReply* expected, char* reply, size_t capacity, bool first = false,
                     Leading* leading = nullptr) {
    const Clock::time_point deadline = Clock::now() + kSendTimeout;
    if (!take_send_turn(record, deadline, interrupts_seen, first)) {
        if (interrupted_since(record, interrupts_seen)) return {kSendInterrupted, false};
        return {is_connected(record) ? ETIMEDOUT : EPIPE, false};
    }
    if (leading != nullptr) leading->try_lead();
    // Counted before the bytes go out (acked_position); what does not go out
    // is taken back below.
    const uint64_t wire_start = record->sent_bytes.fetch_add(length, std::memory_order_acq_rel);
    if (expected != nullptr) {
        try {
            expected->sending(reply, capacity, stream_mark(record), wire_start);
        } catch (const std::bad_alloc&) {
            record->sent_bytes.fetch_sub(length, std::memory_order_acq_rel);
            end_send_turn(record);
            throw;
        }
    }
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
            if (sent == 0 && interrupted_since(record, interrupts_seen)) {
                error = kSendInterrupted;
                break;
            }
            // In short slices while nothing went out, so that an interrupt
            // is seen; the socket wakes the poll as soon as it has room.
            // A leader reads meanwhile: a controller blocked on replies
            // nobody reads would never make room.
            const bool reads = leading != nullptr && leading->leads();
            pollfd writable{record->fd, static_cast<short>(reads ? POLLOUT | POLLIN : POLLOUT), 0};
            poll(&writable, 1, static_cast<int>(sent == 0 ? std::min<long long>(left + 1, kInterruptSlice) : left + 1));
            if (reads && (writable.revents & POLLIN)) leading->read_now();
            continue;
        }
        error = n == 0 ? EPIPE : errno;
        break;
    }
    if (sent < length) record->sent_bytes.fetch_sub(length - sent, std::memory_order_acq_rel);
    end_send_turn(record);
    if (error != 0 && sent == 0 && expected != nullptr) expected->not_sent();
    return {error, error != 0 && sent > 0};
}

// A call that zelto_interrupt_calls() made give up: the documented
// last-error text of a call that gave up, and a record that says why.
bool fail_interrupted(zelto_handle_t* handle) {
    set_last_error(handle, ZELTO_FAILURE_INTERRUPTED, zelto::texts::kTimeout, zelto::texts::kInterrupted);
    return false;
}

// A line cut part-way ends the connection (no later request is ever glued
// onto the fragment), after the reason is stored: the handle's last error
// keeps reading the send failure once the handle reads as lost.
bool report_send_failure(zelto_handle_t* handle, HandleRecord* record, SendResult result) {
    if (result.error == kSendInterrupted) return fail_interrupted(handle);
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

// A wait that ended without a reply: the connection went, time ran out, or
// the call was interrupted.
bool fail_wait(zelto_handle_t* handle, ReplyOutcome outcome) {
    switch (outcome) {
        case ReplyOutcome::kLost:
            set_last_error(handle, ZELTO_FAILURE_CONNECTION, zelto::texts::kNotConnected);
            return false;
        case ReplyOutcome::kInterrupted:
            return fail_interrupted(handle);
        case ReplyOutcome::kSuperseded:
            set_last_error(handle, ZELTO_FAILURE_INTERRUPTED, zelto::texts::kTimeout, zelto::texts::kSuperseded);
            return false;
        default:
            set_last_error(handle, ZELTO_FAILURE_TIMEOUT, zelto::texts::kTimeout);
            return false;
    }
}

// A call whose turn to send never came: nothing went out.
bool fail_turn(zelto_handle_t* handle, ReplyOutcome outcome) {
    if (outcome != ReplyOutcome::kTimeout) return fail_wait(handle, outcome);
    set_last_error(handle, ZELTO_FAILURE_NOT_SENT, zelto::texts::kTimeout, zelto::texts::kNotSent);
    return false;
}

// The call's road once its request line is formatted: its turn for the
// awaited name, the send, the reply.
bool exchange_line(zelto_handle_t* handle, HandleRecord* record, const char* line, size_t length, char* reply,
                   size_t capacity, const char* awaited, int timeout_ms, CallKind kind, uint64_t interrupts_seen) {
    if (timeout_ms <= 0) {
        const SendResult sent = send_line(record, line, length, interrupts_seen, nullptr, nullptr, 0);
        if (sent.error != 0) return report_send_failure(handle, record, sent);
        if (timeout_ms == 0) {
            record_outcome(record, ZELTO_FAILURE_NONE, "");
            return true;
        }
        return fail_wait(handle, ReplyOutcome::kTimeout);
    }
    const std::chrono::milliseconds timeout(timeout_ms);
    ExpectedReply expected(record, awaited, kind == CallKind::kEngagesStop, interrupts_seen);
    // The wait for an earlier call of the same name is bounded by this
    // call's time-out; a call that never got its turn has sent nothing.
    const ReplyOutcome turn = expected.take_turn(Clock::now() + timeout);
    if (turn != ReplyOutcome::kReply) return fail_turn(handle, turn);
    // The reply is taken whole, then cut at the caller's buffer, so that a
    // cut can be told apart from a reply that is not JSON.
    char whole[kMailboxPayloadCapacity];
    Leading leading(record, kind != CallKind::kEngagesStop);
    const SendResult sent = send_line(record, line, length, interrupts_seen, &expected, whole, sizeof whole,
                                      kind == CallKind::kEngagesStop, &leading);
    if (sent.error != 0) return report_send_failure(handle, record, sent);
    // The reply wait gets the whole time-out, counted from the send.
    const ReplyOutcome outcome = expected.wait(Clock::now() + timeout, timeout, leading.reader());
    if (outcome == ReplyOutcome::kReply) {
        const size_t length = std::strlen(whole);
        const size_t copied = length < capacity ? length : capacity - 1;
        std::memcpy(reply, whole, copied);
        reply[copied] = '\0';
        note_reply_copied(record, whole, length, capacity);
        record_outcome(record, ZELTO_FAILURE_NONE, "");
        return true;
    }
    return fail_wait(handle, outcome);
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

    timeval send_timeout{ZELTO_SEND_TIMEOUT_MS / 1000, ZELTO_SEND_TIMEOUT_MS % 1000 * 1000};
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
    if (const int error = connect_within(fd, destination, kConnectTimeout); error != 0) {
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
    acknowledge_now(fd);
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
    return send_command(handle, request, reply, capacity, awaited, timeout_ms, CallKind::kOrdinary);
}

bool send_command(zelto_handle_t* handle, const char* request, char* reply, size_t capacity, const char* awaited,
                  int timeout_ms, CallKind kind) {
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
    // The request and its line end, copied rather than formatted: on the
    // follow path the formatting cost as much as the rest of the call.
    char line[kRequestCapacity];
    const size_t text_length = strnlen(request, kRequestCapacity);
    if (text_length + 1 >= static_cast<size_t>(kRequestCapacity)) {
        set_last_error(handle, ZELTO_FAILURE_TOO_LONG, zelto::texts::kRequestTooLong);
        return false;
    }
    std::memcpy(line, request, text_length);
    line[text_length] = '\n';
    const int length = static_cast<int>(text_length + 1);
    // Read before anything waits: an interrupt from now on stops this call.
    const uint64_t interrupts_seen =
        kind == CallKind::kEngagesStop ? kUninterruptible : record->interrupts.load(std::memory_order_acquire);
    try {
        return exchange_line(handle, record, line, static_cast<size_t>(length), reply, capacity, awaited, timeout_ms,
                             kind, interrupts_seen);
    } catch (const std::bad_alloc&) {
        // No room to queue the call: it fails as one whose turn never came.
        return fail_turn(handle, ReplyOutcome::kTimeout);
    }
}

extern "C" ZELTO_API bool zelto_set_reply_spin(zelto_handle_t* handle, int microseconds) {
    if (microseconds < 0 || microseconds > ZELTO_REPLY_SPIN_MAX_US) return false;
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    if (record != nullptr) record->reply_spin_us.store(microseconds, std::memory_order_relaxed);
    pthread_rwlock_unlock(&rwlock);
    return record != nullptr;
}

extern "C" ZELTO_API bool zelto_interrupt_calls(zelto_handle_t* handle) {
    RecordPin pin;
    pthread_rwlock_rdlock(&rwlock);
    if (HandleRecord* record = get_handle_from_zelto_handle(handle)) pin = RecordPin(record);
    pthread_rwlock_unlock(&rwlock);
    HandleRecord* record = pin.get();
    if (record == nullptr) return false;
    // Counted first, then every waiter is woken under its condition's mutex,
    // so a waiter either reads the new count or is already asleep.
    record->interrupts.fetch_add(1, std::memory_order_acq_rel);
    wake_connection_waiters(record);
    return true;
}

namespace {

// The registered, connected record of a serial, pinned; none when it went.
RecordPin pin_serial(uint64_t serial) {
    RecordPin pin;
    pthread_rwlock_rdlock(&rwlock);
    for (HandleRecord* record : gHandleList) {
        if (record != nullptr && record->serial == serial && is_connected(record)) pin = RecordPin(record);
    }
    pthread_rwlock_unlock(&rwlock);
    return pin;
}

// Should a re-arm ever be missed, the idle pass puts every connected socket
// whose turn is free back into the set.
void rearm_idle_sockets() {
    uint64_t serials[kMaxConnections];
    int count = 0;
    pthread_rwlock_rdlock(&rwlock);
    for (HandleRecord* record : gHandleList) {
        if (record != nullptr && is_connected(record)) serials[count++] = record->serial;
    }
    pthread_rwlock_unlock(&rwlock);
    for (int i = 0; i < count; ++i) {
        RecordPin pin = pin_serial(serials[i]);
        if (pin.get() != nullptr && take_read_turn(pin.get(), Reader::kReceiveThread)) end_read_turn(pin.get());
    }
}

}  // namespace

void* thread_socket_receive(void*) {
    FilingBatch batch;
    const int epoll_fd = command_epoll_fd();
    epoll_event events[kMaxConnections + 1];
    while (g_running.load(std::memory_order_acquire)) {
        const int count = epoll_wait(epoll_fd, events, kMaxConnections + 1, kWaitForEvent);
        if (count == 0) rearm_idle_sockets();
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == 0) {
                drain_wake_fd(command_wake_fd());
                continue;
            }
            RecordPin pin = pin_serial(events[i].data.u64);
            HandleRecord* record = pin.get();
            // A call that leads reads the socket itself and puts it back
            // into the set when it is done.
            if (record == nullptr || !take_read_turn(record, Reader::kReceiveThread)) continue;
            receive_from(record, batch);
            end_read_turn(record);
        }
    }
    return nullptr;
}
