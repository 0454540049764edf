// Connection layer: the handle table, record lifetimes and the two receive
// threads.
//
// Locks, and what each guards (take them only in the order listed; a lock
// further down is never held while taking one further up):
//
//  1. g_lifecycle_mutex    starting and stopping the receive threads, the wake
//                          descriptors.  Held by zelto_threads_created and
//                          zelto_cleanup only.
//  2. rwlock               which record sits at which table position, each
//                          registered record's ConnectionInfo socket field,
//                          handle id and last-error text, and every entry of
//                          gUdpSockets.  Held briefly: read mode for lookups
//                          and pins, write mode to register, unregister, mark
//                          lost or store a last error.  Never held across a
//                          connect, a send or a reply wait.
//  3a. record state_mutex  the record's latest state; one copy in or out,
//                          taken under rwlock (read) or with the record
//                          pinned, so the record stays put.
//  3b. g_retired_mutex     state sockets replaced by a new controller address,
//                          waiting for the state thread to close them.
//  -- leaf locks, never held while taking any other lock --
//  mailbox mutex           a record's 40 slots, message counter and the set of
//                          service names currently awaited on the handle; its
//                          condition variable wakes waiting calls when a
//                          message is filed or claimed, a name is released, or
//                          the connection is lost or closing.
//  send_mutex              one whole request line on the record's socket.
//  g_state_cb_mutex        the monitoring flag and callbacks; never held while
//                          the callback runs.
//
// Record lifetime: a lookup under rwlock that means to use a record after
// releasing the lock pins it (users + 1).  Unregistering takes the record out
// of the table under the write lock, marks it closing, shuts its socket down,
// wakes everything that may wait on it and frees it only once the pins are
// gone.  Descriptors are closed only when their record (or state socket
// entry) is released, so a number can never be reused under a thread still
// polling it.
#ifndef ZELTO_TRANSPORT_REGISTRY_H
#define ZELTO_TRANSPORT_REGISTRY_H

#include <atomic>

#include "transport/records.h"

namespace zelto::transport {

extern std::atomic<bool> g_running;

// A use of a registered record that outlives the table lookup.
class RecordPin {
public:
    RecordPin() = default;
    explicit RecordPin(HandleRecord* record) : record_(record) {
        if (record_ != nullptr) record_->users.fetch_add(1, std::memory_order_acq_rel);
    }
    RecordPin(RecordPin&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    RecordPin& operator=(RecordPin&& other) noexcept {
        if (this != &other) {
            reset();
            record_ = other.record_;
            other.record_ = nullptr;
        }
        return *this;
    }
    RecordPin(const RecordPin&) = delete;
    RecordPin& operator=(const RecordPin&) = delete;
    ~RecordPin() { reset(); }

    HandleRecord* get() const { return record_; }
    void reset() {
        if (record_ != nullptr) record_->users.fetch_sub(1, std::memory_order_acq_rel);
        record_ = nullptr;
    }

private:
    HandleRecord* record_ = nullptr;
};

// Stores a handle number.  The application may read `id` at any time, also
// while the command receive thread marks the connection lost, so the store
// is atomic; the library's own reads happen under rwlock.
inline void set_handle_id(zelto_handle_t* handle, uint64_t id) { __atomic_store_n(&handle->id, id, __ATOMIC_RELEASE); }

// The registered record whose embedded handle is `handle`; caller holds rwlock.
HandleRecord* get_handle_from_zelto_handle(const zelto_handle_t* handle);

// Wakes a receive thread so that it rereads the tables (or sees shutdown).
void wake_command_thread();
void wake_state_thread();
int command_wake_fd();
int state_wake_fd();

// Drains a wake descriptor after poll reported it readable.
void drain_wake_fd(int fd);

}  // namespace zelto::transport

// Thread bodies and the pieces each part of the connection layer offers the
// others.
void* thread_socket_receive(void* argument);
void* thread_udp_receive(void* argument);
int socket_connect(ConnectionInfo* connection);
void add_str_to_fifo(HandleRecord* record, const char* message, int length);
int get_str_from_fifo(HandleRecord* record, const char* awaited, char* destination, int capacity);

// Registers the state socket of a new connection; caller holds rwlock (write).
int init_udp_socket_locked(const char* address, int port, HandleRecord* record);
// Closes every state socket, replaced ones included; the threads are stopped
// and the caller holds rwlock (write).
void close_udp_sockets_locked();

#endif
