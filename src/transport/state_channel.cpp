// State sockets, the state receive thread and the state monitor.
// The locking rules of the whole connection layer are in registry.h.
#include "transport/state_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/state_decoder_simd.h"
#include "codec/state_message.h"
#include "texts/error_texts.h"
#include "transport/failure.h"
#include "transport/registry.h"
#include "transport/state_relay.h"
#include "transport/state_resume.h"
#include "zelto_state_listener.h"
#include "zelto_timeouts.h"

using namespace zelto::transport;

namespace {

constexpr int kDatagramCapacity = 8192;   // 8191 bytes and a terminating zero
constexpr int kDatagramsPerWake = 256;    // per socket, so one flood cannot starve the rest
constexpr int kDatagramsPerReceive = 16;  // one system call takes a burst
// Each datagram lands in its own buffer with the decoder's padding behind
// it, so it is decoded where it was received.
constexpr size_t kReceiveSlot = kDatagramCapacity + zelto::codec::kStateTextPadding;
// Replies, datagrams, table changes and shutdown all arrive by descriptor;
// the bound only caps a wait should a wake-up ever be missed, and costs an
// idle thread one pass every five seconds.
constexpr int kWaitForEvent = ZELTO_IDLE_WAKE_MS;
// While this process has state connections the thread also wakes this often
// to notice a stream that stopped reaching it (see take_over_silent_port).
constexpr int kWaitWhileRelaying = ZELTO_RELAY_WAKE_MS;
constexpr int kStateReceiveBuffer = 1 << 20;
// A controller that streamed and then reaches no process of this user for
// this long (or four of its latest intervals, if longer) is taken to be
// held up by a process that stopped relaying: this process binds the port
// anew, which makes it the one the system hands datagrams to.  Tried again
// at this pace while the silence lasts, up to kTakeOverWindowNs.
constexpr int64_t kTakeOverSilenceNs = ZELTO_TAKEOVER_SILENCE_MS * 1000000LL;
constexpr int64_t kTakeOverWindowNs = ZELTO_TAKEOVER_WINDOW_MS * 1000000LL;

std::mutex g_state_cb_mutex;
int g_state_monitoring = 0;
zelto_state_callback_t g_state_callback = nullptr;
zelto_error_callback_t g_error_callback = nullptr;

// State sockets taken over for another controller address; the state thread
// closes them before its next wait so it never polls a closed descriptor.
std::mutex g_retired_mutex;
std::vector<int> g_retired_sockets;

// When each entry of gUdpSockets was last registered (guarded by rwlock), to
// take over the one unused longest when the table is full.
uint64_t g_slot_last_used[kMaxConnections];
uint64_t g_registration_clock = 0;

// The latest state of each controller that sent one, by sender address.  A
// datagram is decoded once, on top of its controller's latest state, and the
// result is stored into every connection to that controller, so all of them
// read the same state; a connection opened later starts from it while
// another connection to that controller is open, else from zeros.  Written
// by the state thread under rwlock (read) once at least one connection uses
// the entry; read, or forgotten, under rwlock (write) by registration, and
// cleared by close_udp_sockets_locked once the threads have stopped.
struct ControllerState {
    char address[kAddressTextCapacity];  // empty when the entry is free
    zelto_full_state_t state;
    int64_t received_ns;  // when `state` was received, 0 for none
    int64_t interval_ns;  // between its latest two datagrams
    uint64_t forgotten;   // times the state was forgotten (under rwlock, write)
};
ControllerState g_controllers[kMaxConnections];

// A command-only connection never takes state, so it uses no address here.
bool uses_address(const HandleRecord* record, const char* address) {
    return record != nullptr && record->connection != nullptr && !record->command_only &&
           std::strcmp(record->connection->peer_address, address) == 0;
}

bool address_in_use(const char* address) {
    for (const HandleRecord* record : gHandleList) {
        if (uses_address(record, address)) return true;
    }
    return false;
}

// Whether a registered connection other than `self` talks to `address`.
bool address_used_by_other(const char* address, const HandleRecord* self) {
    for (const HandleRecord* record : gHandleList) {
        if (record != self && uses_address(record, address)) return true;
    }
    return false;
}

ControllerState* find_controller(const char* address) {
    for (ControllerState& entry : g_controllers) {
        if (entry.address[0] != '\0' && std::strcmp(entry.address, address) == 0) return &entry;
    }
    return nullptr;
}

// The entry of a sender that some connection uses, created (all zeros) when
// it has none: a free entry, else one whose controller no connection uses.
// There are as many entries as connections, so one is always found.
// Caller holds rwlock (read) and is the state thread.
ControllerState* controller_entry(const char* address) {
    if (ControllerState* entry = find_controller(address)) return entry;
    ControllerState* chosen = nullptr;
    for (ControllerState& entry : g_controllers) {
        if (entry.address[0] == '\0') {
            chosen = &entry;
            break;
        }
        if (chosen == nullptr && !address_in_use(entry.address)) chosen = &entry;
    }
    if (chosen == nullptr) return nullptr;
    std::memset(chosen, 0, sizeof *chosen);
    std::strncpy(chosen->address, address, kAddressTextCapacity - 1);
    return chosen;
}

int find_free_udp_slot() {
    for (int i = 0; i < kMaxConnections; ++i) {
        if (gUdpSockets[i].socket == 0) return i;
    }
    return -1;
}

// Whether a registered connection talks to the entry's controller.
bool slot_in_use(const UdpSocketSlot& slot) {
    for (const HandleRecord* record : gHandleList) {
        if (record == nullptr || record->connection == nullptr || record->command_only) continue;
        in_addr address{};
        if (inet_pton(AF_INET, record->connection->peer_address, &address) == 1 &&
            address.s_addr == slot.controller.sin_addr.s_addr) {
            return true;
        }
    }
    return false;
}

// A full table would otherwise leave every later connection without state:
// take over the entry whose controller no registered connection uses.
int take_over_unused_slot() {
    int chosen = -1;
    for (int i = 0; i < kMaxConnections; ++i) {
        if (slot_in_use(gUdpSockets[i])) continue;
        if (chosen < 0 || g_slot_last_used[i] < g_slot_last_used[chosen]) chosen = i;
    }
    if (chosen < 0) return -1;
    {
        std::lock_guard<std::mutex> retired(g_retired_mutex);
        g_retired_sockets.push_back(gUdpSockets[chosen].socket);
    }
    std::memset(&gUdpSockets[chosen], 0, sizeof gUdpSockets[chosen]);
    gUdpSockets[chosen].controller.sin_family = AF_INET;
    return chosen;
}

void close_retired_sockets() {
    std::lock_guard<std::mutex> retired(g_retired_mutex);
    for (int fd : g_retired_sockets) close(fd);
    g_retired_sockets.clear();
}

int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Its result is ignored: a hello that is lost is said again by whoever needs it.
void send_hello(const UdpSocketSlot& slot) {
    sendto(slot.socket, zelto::codec::kStateHello, sizeof zelto::codec::kStateHello - 1, 0,
           reinterpret_cast<const sockaddr*>(&slot.controller), sizeof slot.controller);
}

void deliver_to_monitor(const zelto_full_state_t* state) {
    zelto_state_callback_t callback = nullptr;
    {
        std::lock_guard<std::mutex> settings(g_state_cb_mutex);
        if (g_state_monitoring) callback = g_state_callback;
    }
    if (callback != nullptr) callback(state);
}

// Decodes one datagram of a sender on top of that controller's latest state
// and stores the result, with the time it was received, into the
// controller's entry and every registered connection to it (lost ones
// included: they are routed by address too), then hands it to the monitor
// once and to the listeners of each of those connections.  Datagrams of any
// other sender carry no state of ours and are dropped undecoded.
void route_datagram(const char* text, size_t length, const char* sender, int64_t received_ns, bool relayed,
                    zelto_full_state_t* scratch) {
    pthread_rwlock_rdlock(&rwlock);
    ControllerState* entry = address_in_use(sender) ? controller_entry(sender) : nullptr;
    // A relay no newer than the latest state came late (from a peer that
    // stalled and caught up) or twice (over two connections to one peer):
    // taking it would put the state back in time.
    if (entry != nullptr && relayed && received_ns <= entry->received_ns) entry = nullptr;
    // Registration changes the entry only under rwlock (write).
    if (entry != nullptr) *scratch = entry->state;
    const uint64_t forgotten = entry != nullptr ? entry->forgotten : 0;
    pthread_rwlock_unlock(&rwlock);
    if (entry == nullptr) return;

    // Decoded outside the table lock, which writers would otherwise wait
    // behind for the whole decode.  The buffer carries the decoder's padding.
    if (!zelto::codec::decode_state(text, length, true, scratch)) return;

    // Entry and connections change under one read lock, so a connection
    // registered meanwhile either started from the entry's previous state
    // and receives this one, or starts from this one.
    RecordPin receivers[kMaxConnections];
    int receiver_count = 0;
    pthread_rwlock_rdlock(&rwlock);
    if (entry->forgotten != forgotten) {
        // Decoded on top of a state forgotten meanwhile: it is not the state
        // of the connection that now starts from zeros.
        pthread_rwlock_unlock(&rwlock);
        return;
    }
    entry->state = *scratch;
    if (entry->received_ns != 0) entry->interval_ns = received_ns - entry->received_ns;
    entry->received_ns = received_ns;
    for (HandleRecord* record : gHandleList) {
        if (!uses_address(record, sender)) continue;
        pthread_mutex_lock(&record->state_mutex);
        record->latest_state = *scratch;
        record->latest_received_ns = received_ns;
        pthread_mutex_unlock(&record->state_mutex);
        receivers[receiver_count++] = RecordPin(record);
    }
    pthread_rwlock_unlock(&rwlock);
    // Outside every lock: the callbacks may call back into the library.
    deliver_to_monitor(scratch);
    for (int i = 0; i < receiver_count; ++i) {
        HandleRecord* record = receivers[i].get();
        note_state_arrival(record, received_ns);
        record->listeners.deliver(&record->handle, ZELTO_STATE_EVENT_STATE, scratch, received_ns);
    }
}

// The sender's address as text, the form connections are matched by.  A
// stream comes from one controller, so the last conversion is kept: the
// formatting cost about an eighth of a decode in a profile of a stream.
class SenderText {
public:
    const char* of(const in_addr& address) {
        if (!valid_ || address.s_addr != address_.s_addr) {
            inet_ntop(AF_INET, &address, text_, sizeof text_);
            address_ = address;
            valid_ = true;
        }
        return text_;
    }

private:
    bool valid_ = false;
    in_addr address_{};
    char text_[INET_ADDRSTRLEN] = {};
};

// The CLOCK_MONOTONIC time of a CLOCK_REALTIME stamp the system put on a
// datagram when it arrived.  The offset between the clocks is read between
// two monotonic readings, the closest of a few tries, so a preemption there
// cannot skew it.
class ArrivalClock {
public:
    void refresh() {
        int64_t best_spread = INT64_MAX;
        for (int attempt = 0; attempt < 3; ++attempt) {
            timespec before{}, real{}, after{};
            clock_gettime(CLOCK_MONOTONIC, &before);
            clock_gettime(CLOCK_REALTIME, &real);
            clock_gettime(CLOCK_MONOTONIC, &after);
            const int64_t spread = ns_of(after) - ns_of(before);
            if (spread < best_spread) {
                best_spread = spread;
                now_ = ns_of(before) + spread / 2;
                offset_ = ns_of(real) - now_;
            }
        }
    }
    // `stamp` null: the time of the latest refresh().
    int64_t monotonic_of(const timespec* stamp) const {
        if (stamp == nullptr) return now_;
        const int64_t arrival = ns_of(*stamp) - offset_;
        // Never later than the reading that followed it, nor in the future.
        return arrival > now_ || arrival <= 0 ? now_ : arrival;
    }

private:
    static int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
    int64_t now_ = 0;
    int64_t offset_ = 0;
};

// Receive buffers of the state thread: one burst of datagrams per call.
struct ReceiveBatch {
    static constexpr size_t kControlCapacity = CMSG_SPACE(sizeof(timespec));
    std::vector<char> bytes = std::vector<char>(kReceiveSlot * kDatagramsPerReceive);
    mmsghdr messages[kDatagramsPerReceive];
    iovec vectors[kDatagramsPerReceive];
    sockaddr_in senders[kDatagramsPerReceive];
    alignas(cmsghdr) char controls[kDatagramsPerReceive][kControlCapacity];
    SenderText sender_text;
    ArrivalClock clock;
    zelto_full_state_t scratch{};
    StateRelay relay;

    char* slot(int i) { return bytes.data() + static_cast<size_t>(i) * kReceiveSlot; }
    void prepare() {
        for (int i = 0; i < kDatagramsPerReceive; ++i) {
            vectors[i] = {slot(i), kDatagramCapacity - 1};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = kControlCapacity;
        }
    }
    // The system's arrival stamp of message i, or null when it gave none.
    const timespec* arrival(int i) {
        msghdr* header = &messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                return reinterpret_cast<const timespec*>(CMSG_DATA(c));
            }
        }
        return nullptr;
    }
};

// A datagram received on the port: forwarded to this user's other
// processes first (before this process spends time on it), then routed here.
void handle_datagram(ReceiveBatch* batch, char* bytes, size_t received, const sockaddr_in& from, int64_t received_ns) {
    bytes[received] = '\0';
    // The text ends at its first zero byte, as it would for any C reader.
    const size_t length = std::strlen(bytes);
    if (zelto::codec::is_state_acknowledgement(bytes)) return;
    batch->relay.forward(bytes, length, from.sin_addr, received_ns);
    route_datagram(bytes, length, batch->sender_text.of(from.sin_addr), received_ns, false, &batch->scratch);
}

void handle_relayed(void* context, const RelayedDatagram& datagram) {
    // Stamps are this host's monotonic clock, so a relay stamped later than
    // now was never received: taken, it would make every true relay after it
    // look late, and the stream fresh for ever.
    if (datagram.received_ns <= 0 || datagram.received_ns > monotonic_ns()) return;
    ReceiveBatch* batch = static_cast<ReceiveBatch*>(context);
    route_datagram(datagram.text, datagram.length, batch->sender_text.of(datagram.controller), datagram.received_ns,
                   true, &batch->scratch);
}

// Takes what a socket holds, in arrival order, a burst per system call.
void drain_socket(int fd, ReceiveBatch* batch) {
    for (int taken = 0; taken < kDatagramsPerWake;) {
        batch->prepare();
        const int n = recvmmsg(fd, batch->messages, kDatagramsPerReceive, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        batch->clock.refresh();
        for (int i = 0; i < n; ++i) {
            handle_datagram(batch, batch->slot(i), batch->messages[i].msg_len, batch->senders[i],
                            batch->clock.monotonic_of(batch->arrival(i)));
        }
        taken += n;
        if (n < kDatagramsPerReceive) return;  // the socket is empty
    }
}

// A socket bound to the state port with address reuse, as every process
// binds it; -1 with errno set when it cannot be had.
int open_state_socket(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The system's arrival time of each datagram, which a late read of
    // this thread does not change.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Room for bursts of a fast stream while a slow state callback runs; the
    // system caps it at its own limit.
    const int receive_buffer = kStateReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Whether a registered connection takes state; caller holds rwlock.
bool any_state_connection() {
    for (const HandleRecord* record : gHandleList) {
        if (record != nullptr && !record->command_only) return true;
    }
    return false;
}

// Whether a controller that streamed to a connection of this process has
// been silent long enough to suspect the process that holds the port.
bool controller_gone_silent(int64_t now) {
    pthread_rwlock_rdlock(&rwlock);
    bool silent = false;
    for (const ControllerState& entry : g_controllers) {
        if (entry.address[0] == '\0' || entry.received_ns == 0 || !address_in_use(entry.address)) continue;
        const int64_t gap = now - entry.received_ns;
        const int64_t threshold = std::max(kTakeOverSilenceNs, 4 * entry.interval_ns);
        if (gap > threshold && gap < kTakeOverWindowNs) silent = true;
    }
    pthread_rwlock_unlock(&rwlock);
    return silent;
}

// Binds every state socket anew: the system hands the port's datagrams to
// the socket bound last, so this process receives (and relays) them from
// now on.  The old sockets are read empty before they are closed.
void take_over_port(ReceiveBatch* batch) {
    std::vector<int> replaced;
    pthread_rwlock_wrlock(&rwlock);
    for (UdpSocketSlot& slot : gUdpSockets) {
        if (slot.socket == 0) continue;
        const int fd = open_state_socket(slot.port);
        if (fd <= 0) {
            if (fd == 0) close(fd);
            continue;
        }
        replaced.push_back(slot.socket);
        slot.socket = fd;
    }
    pthread_rwlock_unlock(&rwlock);
    for (int fd : replaced) {
        drain_socket(fd, batch);
        close(fd);
    }
}

}  // namespace

int init_udp_socket_locked(const char* address, int port, HandleRecord* record) {
    if (address == nullptr || record == nullptr) return -1;
    // A new connection starts from its controller's latest state, so every
    // connection to one controller reads the same.  With no other connection
    // to it open, its datagrams have been dropped meanwhile and the entry is
    // stale: it is forgotten, and the connection starts from zeros.
    ControllerState* entry =
        record->connection != nullptr ? find_controller(record->connection->peer_address) : nullptr;
    if (entry != nullptr && !address_used_by_other(entry->address, record)) {
        std::memset(&entry->state, 0, sizeof entry->state);
        entry->received_ns = 0;
        ++entry->forgotten;
    } else if (entry != nullptr) {
        pthread_mutex_lock(&record->state_mutex);
        record->latest_state = entry->state;
        record->latest_received_ns = entry->received_ns;
        pthread_mutex_unlock(&record->state_mutex);
    }
    ++g_registration_clock;
    for (int i = 0; i < kMaxConnections; ++i) {
        const UdpSocketSlot& slot = gUdpSockets[i];
        if (slot.socket != 0 && slot.port == port && std::strncmp(slot.address, address, kAddressTextCapacity) == 0) {
            g_slot_last_used[i] = g_registration_clock;
            return 0;
        }
    }
    int index = find_free_udp_slot();
    if (index < 0) index = take_over_unused_slot();
    if (index < 0) return -1;

    in_addr controller{};
    if (inet_pton(AF_INET, address, &controller) != 1) return -1;
    const int fd = open_state_socket(port);
    if (fd <= 0) {
        const int error = fd == 0 ? EBADF : errno;
        if (fd == 0) close(fd);
        std::snprintf(record->state_failure, sizeof record->state_failure, "the state port %d could not be bound: %s",
                      port, std::strerror(error));
        return -1;
    }
    UdpSocketSlot& slot = gUdpSockets[index];
    slot.socket = fd;
    std::strncpy(slot.address, address, kAddressTextCapacity - 1);
    slot.address[kAddressTextCapacity - 1] = '\0';
    slot.port = static_cast<uint16_t>(port);
    slot.controller = sockaddr_in{};
    slot.controller.sin_family = AF_INET;
    slot.controller.sin_addr = controller;
    slot.controller.sin_port = htons(static_cast<uint16_t>(port));
    slot.handle = &record->handle;
    g_slot_last_used[index] = g_registration_clock;
    send_hello(slot);
    return 0;
}

void send_hello_locked(const HandleRecord* record) {
    if (record == nullptr || record->connection == nullptr || record->command_only) return;
    in_addr address{};
    if (inet_pton(AF_INET, record->connection->peer_address, &address) != 1) return;
    for (const UdpSocketSlot& slot : gUdpSockets) {
        if (slot.socket != 0 && slot.controller.sin_addr.s_addr == address.s_addr) {
            send_hello(slot);
            return;
        }
    }
}

void close_udp_sockets_locked() {
    close_retired_sockets();
    std::memset(g_controllers, 0, sizeof g_controllers);
    for (UdpSocketSlot& slot : gUdpSockets) {
        if (slot.socket != 0) close(slot.socket);
        slot.socket = 0;
    }
}

void* thread_udp_receive(void*) {
    StateListeners::mark_state_thread();
    auto batch = std::make_unique<ReceiveBatch>();
    int64_t last_take_over = 0;
    while (g_running.load(std::memory_order_acquire)) {
        close_retired_sockets();
        pollfd fds[1 + kMaxConnections + 1 + kMaxRelayPeers];
        int count = 0;
        fds[count++] = {state_wake_fd(), POLLIN, 0};
        pthread_rwlock_rdlock(&rwlock);
        for (const UdpSocketSlot& slot : gUdpSockets) {
            if (slot.socket != 0) fds[count++] = {slot.socket, POLLIN, 0};
        }
        const bool relaying = any_state_connection();
        pthread_rwlock_unlock(&rwlock);
        // The endpoint lives while this process has a state connection.
        if (relaying && !batch->relay.is_open()) batch->relay.open();
        if (!relaying && batch->relay.is_open()) batch->relay.close();
        const int sockets = count;
        count += batch->relay.poll_fds(fds + count, static_cast<int>(sizeof fds / sizeof fds[0]) - count);

        // Connections that opted into resuming their stream bound the wait.
        const int wait = check_state_silences(monotonic_ns(), relaying ? kWaitWhileRelaying : kWaitForEvent);
        const int ready = poll(fds, static_cast<nfds_t>(count), wait);
        if (ready > 0) {
            if (fds[0].revents & POLLIN) drain_wake_fd(fds[0].fd);
            for (int i = 1; i < sockets; ++i) {
                // A pending socket error is read (and cleared) like a datagram, so
                // it cannot keep the wait returning at once.
                if (fds[i].revents & (POLLIN | POLLERR)) drain_socket(fds[i].fd, batch.get());
            }
            batch->relay.service(fds + sockets, count - sockets, batch->slot(0), kDatagramCapacity, handle_relayed,
                                 batch.get());
        }
        finish_deferred_retirements();
        if (relaying) {
            const int64_t now = monotonic_ns();
            if (now - last_take_over >= kTakeOverSilenceNs && controller_gone_silent(now)) {
                take_over_port(batch.get());
                last_take_over = now;
            }
        }
    }
    batch->relay.close();
    return nullptr;
}

extern "C" {

ZELTO_API int zelto_init_udp_socket(const char* address, int port, HandleRecord* record) {
    pthread_rwlock_wrlock(&rwlock);
    const int result = init_udp_socket_locked(address, port, record);
    pthread_rwlock_unlock(&rwlock);
    if (result == 0) wake_state_thread();
    return result;
}

ZELTO_API bool zelto_start_state_monitor(zelto_state_callback_t state_cb, zelto_error_callback_t error_cb) {
    if (state_cb == nullptr || error_cb == nullptr) return false;
    {
        std::lock_guard<std::mutex> settings(g_state_cb_mutex);
        g_state_callback = state_cb;
        g_error_callback = error_cb;
        g_state_monitoring = 1;
    }
    // Kept: callers rely on the documented 100 ms settle, by which the first states have reached the callback.
    usleep(ZELTO_MONITOR_START_WAIT_MS * 1000);
    return true;
}

ZELTO_API void zelto_stop_state_monitor(void) {
    std::lock_guard<std::mutex> settings(g_state_cb_mutex);
    g_state_monitoring = 0;
    g_state_callback = nullptr;
    g_error_callback = nullptr;
}

ZELTO_API bool zelto_get_current_state(zelto_handle_t* handle, zelto_full_state_t* state) {
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    const bool found = record != nullptr && state != nullptr;
    if (found) {
        pthread_mutex_lock(&record->state_mutex);
        std::memcpy(state, &record->latest_state, sizeof *state);
        pthread_mutex_unlock(&record->state_mutex);
    }
    if (record != nullptr) {
        record_outcome(record, found ? ZELTO_FAILURE_NONE : ZELTO_FAILURE_BAD_ARGUMENT,
                       found ? "" : zelto::texts::kNullArgument);
    }
    pthread_rwlock_unlock(&rwlock);
    return found;
}

ZELTO_API bool zelto_get_current_state_stamped(zelto_handle_t* handle, zelto_full_state_t* state,
                                               int64_t* received_ns) {
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    if (record != nullptr) {
        pthread_mutex_lock(&record->state_mutex);
        if (state != nullptr) std::memcpy(state, &record->latest_state, sizeof *state);
        if (received_ns != nullptr) *received_ns = record->latest_received_ns;
        pthread_mutex_unlock(&record->state_mutex);
        record_outcome(record, ZELTO_FAILURE_NONE, "");
    }
    pthread_rwlock_unlock(&rwlock);
    return record != nullptr;
}

ZELTO_API bool zelto_get_state_failure(zelto_handle_t* handle, zelto_failure_t* out) {
    if (out == nullptr) return false;
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    *out = zelto_failure_t{};
    if (record == nullptr) {
        out->kind = ZELTO_FAILURE_CONNECTION;
        std::snprintf(out->reason, sizeof out->reason, "%s", zelto::texts::kNotInitialized);
    } else if (record->command_only) {
        out->kind = ZELTO_FAILURE_CONNECTION;
        std::snprintf(out->reason, sizeof out->reason, "a command-only connection receives no state");
    } else {
        pthread_mutex_lock(&record->state_mutex);
        const bool has_state = record->latest_received_ns != 0;
        pthread_mutex_unlock(&record->state_mutex);
        if (!has_state && record->state_failure[0] != '\0') {
            out->kind = ZELTO_FAILURE_CONNECTION;
            std::snprintf(out->reason, sizeof out->reason, "%s", record->state_failure);
        }
    }
    pthread_rwlock_unlock(&rwlock);
    return true;
}

ZELTO_API int zelto_add_state_listener(zelto_handle_t* handle, zelto_state_listener_t fn, void* user) {
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    int id = 0;
    if (record != nullptr && fn != nullptr) {
        id = record->listeners.add(fn, user);
        record_outcome(record, id != 0 ? ZELTO_FAILURE_NONE : ZELTO_FAILURE_BAD_ARGUMENT,
                       id != 0 ? "" : "too many state listeners");
    } else if (record != nullptr) {
        record_outcome(record, ZELTO_FAILURE_BAD_ARGUMENT, zelto::texts::kNullArgument);
    }
    pthread_rwlock_unlock(&rwlock);
    return id;
}

ZELTO_API bool zelto_remove_state_listener(zelto_handle_t* handle, int listener_id) {
    RecordPin pin;
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    if (record != nullptr) pin = RecordPin(record);
    pthread_rwlock_unlock(&rwlock);
    // The wait for a call under way happens with the record pinned and no
    // table lock held, so the state thread can finish it.
    return record != nullptr && listener_id > 0 && record->listeners.remove(listener_id);
}

}  // extern "C"
