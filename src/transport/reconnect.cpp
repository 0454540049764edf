// A new command connection in the place of an old one (zelto_reconnect).
// The locking rules of the whole connection layer are in registry.h.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "transport/failure.h"
#include "transport/read_turn.h"
#include "transport/registry.h"
#include "transport/state_channel.h"
#include "zelto_reconnect.h"
#include "zelto_timeouts.h"

using namespace zelto::transport;

namespace {

using Clock = std::chrono::steady_clock;

// Between two connect attempts: a restarting controller is given time, and
// refused attempts (each prints its diagnostic) stay few.
constexpr std::chrono::milliseconds kRetryEvery{ZELTO_RECONNECT_RETRY_MS};

struct OldConnection {
    char address[kAddressTextCapacity] = {};
    int position = -1;
};

bool look_up(const zelto_handle_t* handle, OldConnection* old) {
    pthread_rwlock_rdlock(&rwlock);
    const HandleRecord* record = get_handle_from_zelto_handle(handle);
    if (record != nullptr && record->connection != nullptr) {
        std::memcpy(old->address, record->connection->peer_address, sizeof old->address);
        old->address[kAddressTextCapacity - 1] = '\0';
        old->position = record->handle_number - 1;
    }
    pthread_rwlock_unlock(&rwlock);
    return old->position >= 0;
}

// Connects until one attempt succeeds or the time is up; `error` is the
// reason of the last failed attempt.
HandleRecord* connect_within(const char* address, int timeout_ms, int* error) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        errno = 0;
        HandleRecord* fresh = zelto_handle_init(address, ZELTO_COMMAND_PORT);
        if (fresh != nullptr) return fresh;
        *error = errno;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return nullptr;
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetryEvery, deadline - now));
    }
}

// Puts `fresh` where `old` was and carries over what belongs to the
// connection rather than to the socket.  Caller holds rwlock (write).
void take_place_locked(HandleRecord* old, HandleRecord* fresh, int position) {
    fresh->handle_number = old->handle_number;
    fresh->connected = 1;
    fresh->command_only = old->command_only;
    set_handle_id(&fresh->handle, static_cast<uint64_t>(position) + 1);
    failure_connection_opened(fresh, position);
    pthread_mutex_lock(&old->state_mutex);
    fresh->latest_state = old->latest_state;
    fresh->latest_received_ns = old->latest_received_ns;
    pthread_mutex_unlock(&old->state_mutex);
    fresh->listeners.take_all(old->listeners);
    fresh->resume.copy_from(old->resume);
    for (UdpSocketSlot& slot : gUdpSockets) {
        if (slot.handle == &old->handle) slot.handle = &fresh->handle;
    }
    gHandleList[position] = fresh;
    set_handle_id(&old->handle, kLostHandleId);
    // A controller that restarted has forgotten the hello.
    send_hello_locked(fresh);
}

}  // namespace

extern "C" {

ZELTO_API zelto_handle_t* zelto_reconnect(zelto_handle_t* handle, int timeout_ms) {
    // As an init: a cleanup never empties the table under a reconnect.
    std::shared_lock<std::shared_mutex> lifecycle = hold_lifecycle();
    OldConnection old;
    if (!look_up(handle, &old)) return nullptr;

    int error = 0;
    HandleRecord* fresh = connect_within(old.address, timeout_ms, &error);
    if (fresh == nullptr) {
        char reason[ZELTO_FAILURE_REASON_CAPACITY];
        std::snprintf(reason, sizeof reason, "cannot reconnect to %s: %s", old.address,
                      error != 0 ? strerror(error) : "no connection");
        record_failure(handle, ZELTO_FAILURE_CONNECTION, reason);
        return nullptr;
    }

    pthread_rwlock_wrlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    // Disconnected (and its position perhaps taken) while the connect ran.
    const bool still_there = record != nullptr && record->handle_number - 1 == old.position;
    if (still_there) take_place_locked(record, fresh, old.position);
    pthread_rwlock_unlock(&rwlock);
    if (!still_there) {
        release_record(fresh);
        return nullptr;
    }
    retire_record(record);
    watch_socket(fresh);
    wake_state_thread();
    return &fresh->handle;
}

}  // extern "C"
