// The handle table, connection lifecycle and version text.
// The locking rules of the whole connection layer are in registry.h.
#include "transport/registry.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "transport/command_channel.h"
#include "transport/failure.h"
#include "transport/mailbox.h"
#include "transport/read_turn.h"
#include "transport/state_channel.h"
#include "zelto_command_only.h"

extern "C" {
ZELTO_API HandleRecord* gHandleList[kMaxConnections];
ZELTO_API UdpSocketSlot gUdpSockets[kMaxConnections];
ZELTO_API pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
}

namespace zelto::transport {

std::atomic<bool> g_running{false};

namespace {

std::shared_mutex g_lifecycle;
std::mutex g_start_mutex;
bool g_threads_created = false;
pthread_t g_tcp_thread = 0;
pthread_t g_udp_thread = 0;
std::atomic<int> g_command_wake{-1};
std::atomic<int> g_state_wake{-1};
// The command receive thread's epoll set.  Calls arm and disarm their
// socket in it (transport/read_turn.h), so it is closed only once every
// record is gone, never under a call.
std::atomic<int> g_command_epoll{-1};
// Held across each wake-up write and each close of a wake descriptor: a
// disconnect racing a cleanup must never write to a number the cleanup has
// closed, which the next init's connection may already own.
std::mutex g_wake_mutex;
// The storage of the latest released records, not yet given back
// (release_record); a leaf lock guards the ring.
constexpr int kKeptReleased = 32;
std::mutex g_released_mutex;
void* g_released[kKeptReleased] = {};
int g_released_next = 0;
// Positions whose connect is in progress; guarded by rwlock.  The table
// itself stays null there, so no lookup can find a half-made record.
bool g_reserved[kMaxConnections];

void wake(const std::atomic<int>& fd) {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    const int descriptor = fd.load(std::memory_order_acquire);
    if (descriptor < 0) return;
    const uint64_t one = 1;
    (void)!write(descriptor, &one, sizeof one);
}

// A mailbox is 40 slots of 10 kB, nearly all of it payload that only the
// slots in use ever touch.  Fresh anonymous pages read as zeros, so it is
// mapped instead of allocated and zero-filled: its layout and contents are
// those of a value-initialised mailbox, and an idle connection backs only
// the pages it has touched.  Default-initialised on purpose: constructing it
// writes the members that have constructors and nothing else.
ResponseMailbox* new_mailbox() {
    void* pages = mmap(nullptr, sizeof(ResponseMailbox), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    try {
        return new (pages) ResponseMailbox;
    } catch (...) {
        munmap(pages, sizeof(ResponseMailbox));
        return nullptr;
    }
}

void delete_mailbox(ResponseMailbox* mailbox) {
    if (mailbox == nullptr) return;
    mailbox->~ResponseMailbox();
    munmap(mailbox, sizeof(ResponseMailbox));
}

// Frees a retired record once the last pin on it is gone.  Woken calls
// return at once and the receive threads hold pins for one pass, so the wait
// is short: at most a send already under way, which the shut-down socket
// ends.
void finish_retirement(HandleRecord* record) {
    {
        std::unique_lock<std::mutex> lock(record->pins_mutex);
        record->pins_released.wait(lock, [record] { return record->users.load(std::memory_order_acquire) == 0; });
    }
    release_record(record);
}

// Records retired on the state thread, from inside a state listener: that
// thread holds a pin on the record while it delivers, so it frees them once
// the delivery is over (finish_deferred_retirements).  Never destroyed: a
// program that exits without zelto_cleanup() leaves the state thread running
// through the exit handlers, and it may still take the list.
struct DeferredRetirements {
    std::mutex mutex;
    std::vector<HandleRecord*> records;
};
DeferredRetirements& g_deferred = *new DeferredRetirements;

// Starts the receive threads unless they run; caller holds g_lifecycle.
int start_threads() {
    std::lock_guard<std::mutex> start(g_start_mutex);
    if (g_threads_created) return 1;

    pthread_rwlock_wrlock(&rwlock);
    std::memset(gUdpSockets, 0, sizeof gUdpSockets);
    std::memset(g_reserved, 0, sizeof g_reserved);
    for (UdpSocketSlot& slot : gUdpSockets) slot.controller.sin_family = AF_INET;
    pthread_rwlock_unlock(&rwlock);

    const int command_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int state_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (command_wake < 0 || state_wake < 0) {
        if (command_wake >= 0) close(command_wake);
        if (state_wake >= 0) close(state_wake);
        return -1;
    }
    if (g_command_epoll.load(std::memory_order_acquire) < 0) {
        const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;  // record serials start at 1
        if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, command_wake, &event) != 0) {
            if (epoll_fd >= 0) close(epoll_fd);
            close(command_wake);
            close(state_wake);
            return -1;
        }
        g_command_epoll.store(epoll_fd, std::memory_order_release);
    }
    g_command_wake.store(command_wake, std::memory_order_release);
    g_state_wake.store(state_wake, std::memory_order_release);

    g_running.store(true, std::memory_order_release);
    if (pthread_create(&g_tcp_thread, nullptr, thread_socket_receive, nullptr) != 0) {
        g_tcp_thread = 0;
        g_running.store(false, std::memory_order_release);
        return -1;
    }
    // Named so that tools (and the benchmarks) can tell the library's threads apart.
    pthread_setname_np(g_tcp_thread, "zelto-cmd-rx");
    if (pthread_create(&g_udp_thread, nullptr, thread_udp_receive, nullptr) != 0) {
        g_udp_thread = 0;
        g_running.store(false, std::memory_order_release);
        wake_command_thread();
        pthread_join(g_tcp_thread, nullptr);
        g_tcp_thread = 0;
        return -1;
    }
    pthread_setname_np(g_udp_thread, "zelto-state-rx");
    g_threads_created = true;
    return 1;
}

}  // namespace

namespace {

// Connects to a controller and registers the connection: takes a free
// position, connects without holding a lock (up to the 3-second bound), then
// registers the record and, `with_state`, its state socket and hello.
zelto_handle_t* open_connection(const char* address, bool with_state) {
    if (address == nullptr) return nullptr;
    // Shared with other inits, exclusive of a cleanup: a handle is never
    // registered after the receive threads stopped, nor into a table that a
    // cleanup is emptying.
    std::shared_lock<std::shared_mutex> lifecycle(g_lifecycle);
    // A connection without receive threads could never see a reply.
    if (start_threads() != 1) return nullptr;

    pthread_rwlock_wrlock(&rwlock);
    int position = -1;
    for (int i = 0; i < kMaxConnections; ++i) {
        if (gHandleList[i] == nullptr && !g_reserved[i]) {
            position = i;
            break;
        }
    }
    if (position >= 0) g_reserved[position] = true;
    pthread_rwlock_unlock(&rwlock);
    if (position < 0) return nullptr;

    HandleRecord* record = zelto_handle_init(address, ZELTO_COMMAND_PORT);

    pthread_rwlock_wrlock(&rwlock);
    g_reserved[position] = false;
    zelto_handle_t* handle = nullptr;
    if (record != nullptr && record->connection->socket > 0) {
        record->handle_number = static_cast<uint8_t>(position + 1);
        record->connected = 1;
        set_handle_id(&record->handle, static_cast<uint64_t>(position) + 1);
        record->command_only = !with_state;
        failure_connection_opened(record, position);
        gHandleList[position] = record;
        // Without the port the connection still carries commands, and may
        // still get its state through another process of this user; the
        // calling thread's failure record says why the port was refused.
        if (with_state && init_udp_socket_locked(address, ZELTO_STATE_PORT, record) != 0) {
            if (record->state_failure[0] == '\0') {
                std::snprintf(record->state_failure, sizeof record->state_failure,
                              "the state port %d could not be bound", ZELTO_STATE_PORT);
            }
            record_outcome(record, ZELTO_FAILURE_CONNECTION, record->state_failure);
        }
        handle = &record->handle;
    }
    pthread_rwlock_unlock(&rwlock);
    if (handle == nullptr) {
        if (record != nullptr) release_record(record);
        return nullptr;
    }
    watch_socket(record);
    if (with_state) wake_state_thread();
    return handle;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_lifecycle() { return std::shared_lock<std::shared_mutex>(g_lifecycle); }

void release_record(HandleRecord* record) {
    if (record->fd > 0) close(record->fd);
    if (record->leader_wake >= 0) close(record->leader_wake);
    pthread_mutex_destroy(&record->state_mutex);
    if (record->mailbox != nullptr) mailbox_destroy(record->mailbox);
    delete record->connection;
    delete_mailbox(record->mailbox);
    // The handle lives inside the record, and the allocator would hand this
    // block to the very next record: after two reconnects a thread still
    // holding a replaced handle would address the live connection.  So the
    // storage of the latest released records is kept, unused, a while.
    record->~HandleRecord();
    void* evicted = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_released_mutex);
        evicted = g_released[g_released_next];
        g_released[g_released_next] = record;
        g_released_next = (g_released_next + 1) % kKeptReleased;
    }
    ::operator delete(evicted);
}

// Takes an unregistered record out of service: stops its socket, wakes every
// call and thread that may be waiting on it, and frees it once the last pin
// is gone (on the state thread, after its delivery).
void retire_record(HandleRecord* record) {
    record->liveness.store(Liveness::kClosing, std::memory_order_release);
    if (record->fd > 0) shutdown(record->fd, SHUT_RDWR);
    record->listeners.close();
    wake_connection_waiters(record);
    wake_command_thread();
    if (StateListeners::on_state_thread()) {
        std::lock_guard<std::mutex> lock(g_deferred.mutex);
        g_deferred.records.push_back(record);
        return;
    }
    finish_retirement(record);
}

HandleRecord* get_handle_from_zelto_handle(const zelto_handle_t* handle) {
    if (handle == nullptr) return nullptr;
    for (HandleRecord* record : gHandleList) {
        if (record != nullptr && &record->handle == handle) return record;
    }
    return nullptr;
}

void wake_connection_waiters(HandleRecord* record) {
    mailbox_wake_all(record->mailbox);
    wake_leader(record);
    { std::lock_guard<std::mutex> lock(record->send_mutex); }  // no writer between its check and its wait
    record->send_free.notify_all();
}

void finish_deferred_retirements() {
    std::vector<HandleRecord*> records;
    {
        std::lock_guard<std::mutex> lock(g_deferred.mutex);
        records.swap(g_deferred.records);
    }
    for (HandleRecord* record : records) finish_retirement(record);
}

void wake_command_thread() { wake(g_command_wake); }
void wake_state_thread() { wake(g_state_wake); }
int command_wake_fd() { return g_command_wake.load(std::memory_order_acquire); }
int command_epoll_fd() { return g_command_epoll.load(std::memory_order_acquire); }
int state_wake_fd() { return g_state_wake.load(std::memory_order_acquire); }

void drain_wake_fd(int fd) {
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
}

}  // namespace zelto::transport

using namespace zelto::transport;

extern "C" {

ZELTO_API int zelto_threads_created(void) {
    std::shared_lock<std::shared_mutex> lifecycle(g_lifecycle);
    return start_threads();
}

ZELTO_API HandleRecord* zelto_handle_init(const char* address, int port) {
    if (address == nullptr) return nullptr;
    HandleRecord* record = new (std::nothrow) HandleRecord{};
    if (record == nullptr) return nullptr;
    record->mailbox = new_mailbox();
    if (record->mailbox == nullptr) {
        delete record;
        return nullptr;
    }
    record->connection = new (std::nothrow) ConnectionInfo{};
    if (record->connection == nullptr) {
        delete_mailbox(record->mailbox);
        delete record;
        return nullptr;
    }
    std::strncpy(record->connection->peer_address, address, kAddressTextCapacity - 1);
    record->connection->port = static_cast<uint16_t>(port);
    if (socket_connect(record->connection) != 0) {
        delete record->connection;
        delete_mailbox(record->mailbox);
        delete record;
        return nullptr;
    }
    record->fd = record->connection->socket;
    record->leader_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // without one, no call leads (command_channel.cpp)
    mailbox_init(record->mailbox);
    pthread_mutex_init(&record->state_mutex, nullptr);
    return record;
}

ZELTO_API zelto_handle_t* zelto_init(const char* address) { return open_connection(address, true); }

ZELTO_API zelto_handle_t* zelto_init_command_only(const char* address) { return open_connection(address, false); }

ZELTO_API bool zelto_disconnect(zelto_handle_t* handle) {
    pthread_rwlock_wrlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    if (record == nullptr) {
        pthread_rwlock_unlock(&rwlock);
        return true;
    }
    gHandleList[record->handle_number - 1] = nullptr;
    for (UdpSocketSlot& slot : gUdpSockets) {
        if (slot.handle == &record->handle) slot.handle = nullptr;
    }
    set_handle_id(&record->handle, kLostHandleId);
    pthread_rwlock_unlock(&rwlock);
    retire_record(record);
    return true;
}

ZELTO_API void zelto_cleanup(void) {
    std::unique_lock<std::shared_mutex> lifecycle(g_lifecycle);
    g_running.store(false, std::memory_order_release);
    if (g_threads_created) {
        wake_command_thread();
        wake_state_thread();
        if (g_tcp_thread != 0) pthread_join(g_tcp_thread, nullptr);
        if (g_udp_thread != 0) pthread_join(g_udp_thread, nullptr);
        g_tcp_thread = 0;
        g_udp_thread = 0;
        g_threads_created = false;
    }
    finish_deferred_retirements();
    {
        std::lock_guard<std::mutex> wake_lock(g_wake_mutex);
        for (std::atomic<int>* fd : {&g_command_wake, &g_state_wake}) {
            const int descriptor = fd->exchange(-1, std::memory_order_acq_rel);
            if (descriptor >= 0) close(descriptor);
        }
    }

    HandleRecord* records[kMaxConnections] = {};
    pthread_rwlock_wrlock(&rwlock);
    close_udp_sockets_locked();
    for (int i = 0; i < kMaxConnections; ++i) {
        records[i] = gHandleList[i];
        gHandleList[i] = nullptr;
        if (records[i] != nullptr) set_handle_id(&records[i]->handle, kLostHandleId);
    }
    pthread_rwlock_unlock(&rwlock);
    for (HandleRecord* record : records) {
        if (record != nullptr) retire_record(record);
    }
    // No record left, so no call that could arm a socket in it.
    const int epoll_fd = g_command_epoll.exchange(-1, std::memory_order_acq_rel);
    if (epoll_fd >= 0) close(epoll_fd);
}

ZELTO_API const char* zelto_get_api_version(void) { return ZELTO_API_VERSION; }

ZELTO_API void zelto_set_log_level(int level) { (void)level; }

ZELTO_API void zelto_free_string_array(char** list, int count) {
    if (list == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(list[i]);
    std::free(list);
}

}  // extern "C"
