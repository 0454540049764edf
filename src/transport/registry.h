// Connection layer: the handle table, record lifetimes and the two receive
// threads.  This comment holds the locking rules of the whole layer.
//
// Locks, and what each guards (take them only in the order listed; a lock
// further down is never held while taking one further up):
//
//  1. g_lifecycle          (shared mutex) exclusive for zelto_cleanup, shared
//                          for zelto_init and zelto_threads_created, so an
//                          init never overlaps a cleanup.  Held shared across
//                          an init's connect (at most 3 s), which is what a
//                          cleanup may wait for.
//  2. g_start_mutex        starting the receive threads and the wake
//                          descriptors; taken under g_lifecycle (shared).
//  3. rwlock               which record sits at which table position, each
//                          registered record's ConnectionInfo socket field,
//                          handle id and last-error text, every entry of
//                          gUdpSockets, and the state channel's latest state
//                          per controller (its only writer, the state
//                          thread, stores under read mode; registration
//                          reads under write mode).  Held briefly: read mode
//                          for lookups and pins, write mode to register,
//                          unregister, mark lost or store a last error.
//                          Never held across a connect, a send or a reply
//                          wait.
//  4a. record state_mutex  the record's latest state and the time it was
//                          received; one copy in or out,
//                          taken under rwlock (read) or with the record
//                          pinned, so the record stays put.
//  4b. g_retired_mutex     state sockets replaced by a new controller address,
//                          waiting for the state thread to close them.
//  -- the read turn, never waited for --
//  HandleRecord::reader   who reads the command socket and feeds its framer
//                         (and counts received_bytes; sent_bytes is counted
//                         by the holder of the `sending` flag): nobody, the command
//                         receive thread, or a call that is its connection's
//                         only waiter on a handle with a reply spin
//                         (transport/read_turn.h).  Taken only by
//                         compare-and-swap, never waited for, so it orders
//                         against no lock; a call takes it holding the
//                         `sending` flag and then takes the mailbox mutex
//                         (filing), as the receive thread does.  While a call
//                         holds it the socket is disarmed in the receive
//                         thread's epoll set; giving it back re-arms it.
//  -- leaf locks, never held while taking any other lock --
//  mailbox mutex           a record's 40 slots and message counter, and per
//                          name the calls awaiting it in turn, the requests
//                          sent and not yet answered (waiting or owed), the
//                          time of its last reply, the copies watch and the
//                          count of single replies (written under it, read
//                          without it as an atomic), each sent request's
//                          stream mark (transport/mailbox.h); also the reply
//                          buffer of every waiting call, which whoever holds
//                          the read turn fills under it, and each call's
//                          answered and
//                          superseded flags.  Each waiting call has a
//                          condition of its own, signalled under this mutex
//                          when its reply is copied, its turn may have come,
//                          a stop supersedes it, an interrupt comes or the
//                          connection stops; the mailbox's condition wakes
//                          the stops waiting for a settled stream.
//                          Taken by a sender while it holds the `sending`
//                          flag (to queue its request in wire order); the
//                          flag is not a lock, so the order above holds.
//  send_mutex              a record's `sending` flag: one writer of whole
//                          request lines at a time (an engaging stop waiting
//                          goes before every ordinary writer, counted in
//                          `stops_waiting`); its condition variable wakes
//                          the writers when it is free, or when the
//                          connection stops or an interrupt comes.  Not held
//                          while writing.
//  the interrupt count of a record is atomic: bumped first, then the two
//  conditions above are signalled under their mutexes and a call holding the
//  read turn is woken through the record's leader_wake descriptor (after the
//  count, so it reads the new one), so no waiter misses it.
//  pins_mutex              pairs with pins_released: the last pin going wakes
//                          the thread retiring the record.
//  g_state_cb_mutex        the monitoring flag and callbacks; never held while
//                          the callback runs.
//  record listeners mutex the record's state listeners and which one the
//                          state thread is calling (transport/
//                          state_listeners.h); never held while one runs.
//  g_deferred_mutex        records retired on the state thread, waiting
//                          for it to free them.
//  g_wake_mutex            the wake descriptors between a wake-up write and
//                          a cleanup's close of them.
//  g_released_mutex        the ring of released records' storage, kept a
//                          while so that a replaced handle's address is not
//                          the next connection's (release_record).
//  the thread-local copies of last-error texts need no lock, nor does a
//  record's state resume setting and silence bookkeeping
//  (transport/state_resume.h), which are atomics.
//
// A reconnect (transport/reconnect.cpp) holds g_lifecycle shared as an init
// does, connects without a lock, and swaps the new record into the old one's
// position under rwlock (write); the old one is then retired as by a
// disconnect.
//
// Record lifetime: a lookup under rwlock that means to use a record after
// releasing the lock pins it (users + 1).  Unregistering takes the record out
// of the table under the write lock and retires it: its liveness becomes
// kClosing (records.h), its socket is shut down, everything that may wait on
// it is woken, and it is freed once the last pin is gone.  Descriptors are
// closed only when their record (or state socket entry) is released, so a
// number can never be reused under a thread still polling it.  A record
// disconnected on the state thread (from a state listener, whose delivery
// pins it) is freed by that thread once the delivery is over.
#ifndef ZELTO_TRANSPORT_REGISTRY_H
#define ZELTO_TRANSPORT_REGISTRY_H

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "transport/records.h"

// The exported tables and their lock (see the rules above).
extern "C" {
extern ZELTO_API HandleRecord* gHandleList[kMaxConnections];
extern ZELTO_API UdpSocketSlot gUdpSockets[kMaxConnections];
extern ZELTO_API pthread_rwlock_t rwlock;
}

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
        if (record_ == nullptr) return;
        {
            // Counted down under the mutex the retirer checks the count with,
            // so the record is never freed under this thread's hands and the
            // wake-up cannot fall between the retirer's check and its wait.
            std::lock_guard<std::mutex> lock(record_->pins_mutex);
            if (record_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) record_->pins_released.notify_all();
        }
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

// Wakes every call waiting on the record (for a reply, its turn or the
// socket), after its liveness left kConnected.
void wake_connection_waiters(HandleRecord* record);

// What an init holds for its whole run (shared, so that no cleanup
// overlaps it); a reconnect holds it the same way.
std::shared_lock<std::shared_mutex> hold_lifecycle();

// Frees a record (never registered, or retired); its storage is given
// back only after 32 later releases, so that a stale handle never addresses
// one of the next connections.
void release_record(HandleRecord* record);

// Takes an unregistered record out of service and frees it once the last
// pin is gone; woken calls return at once.
void retire_record(HandleRecord* record);

// Frees the records disconnected from inside a state listener, once the
// state thread's delivery (and its pin) is over.  State thread, or cleanup
// after the threads stopped.
void finish_deferred_retirements();

// Wakes a receive thread so that it rereads the tables (or sees shutdown).
void wake_command_thread();
void wake_state_thread();
int command_wake_fd();
// The command receive thread's epoll set (transport/read_turn.h); -1 before
// the threads start and after a cleanup.
int command_epoll_fd();
int state_wake_fd();

// Drains a wake descriptor after poll reported it readable.
void drain_wake_fd(int fd);

}  // namespace zelto::transport

#endif
