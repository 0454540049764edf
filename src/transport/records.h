// Internal records of the connection layer.  The leading fields of each
// record keep the documented layout; fields after the marked line are this
// implementation's own additions and are never part of the exported ABI.
#ifndef ZELTO_TRANSPORT_RECORDS_H
#define ZELTO_TRANSPORT_RECORDS_H

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "zelto_api.h"
#include "transport/state_listeners.h"
#include "transport/state_resume.h"
#include "transport/stream_framer.h"

namespace zelto::transport {
class ExpectedReply;  // transport/mailbox.h
}

constexpr int kMaxConnections = ZELTO_MAX_CONNECTIONS;
constexpr int kMailboxSlots = 40;
constexpr int kMailboxNameCapacity = 50;
constexpr int kMailboxPayloadCapacity = 10240;
constexpr uint64_t kMailboxStaleAge = 50;
constexpr int kLastErrorCapacity = 256;
constexpr int kAddressTextCapacity = 20;
constexpr uint64_t kLostHandleId = ~static_cast<uint64_t>(0);

struct ConnectionInfo {
    int32_t socket;  // > 0 connected, 0 lost, -1 failed connect
    char peer_address[kAddressTextCapacity];
    uint16_t port;
};

struct MailboxSlot {
    uint8_t in_use;
    int32_t length;
    char name[kMailboxNameCapacity];
    char payload[kMailboxPayloadCapacity];
    uint64_t age_stamp;
};

// One request of a name that went out whole and whose reply has not come,
// in a queue oldest first: the controller answers the requests of one name
// once each and in order, so the next reply of the name answers the front.
// A call that gave up leaves its request in the queue with `reply` null
// until `owed_until`: the reply is then owed, and discarded on arrival.
struct SentRequest {
    const void* caller;  // the waiting call; null once it gave up
    char* reply;         // where its reply is copied, zero-terminated
    size_t capacity;
    bool* answered;  // set when the reply was copied
    std::chrono::steady_clock::time_point owed_until;
    // When a reply is discarded as owed to an earlier request, it may in
    // truth have been this one's (a controller that dropped the earlier
    // reply): should this call give up, its reply is owed no longer than
    // the discarded one was, so one dropped reply costs at most the calls
    // within one owed-reply bound, never a chain of them.
    std::chrono::steady_clock::time_point owed_cap;
    pthread_cond_t* wake;  // the waiting call's own condition, signalled when its reply is copied
    // Where the received byte stream stood when the request went out: a
    // message that ends at or before it was on its way before the request
    // and cannot be its reply.
    uint64_t stream_mark;
    // Where the sent byte stream stood at the request's start: a message read
    // while the controller had not yet acknowledged a byte beyond it was sent
    // by it before any of the request had arrived, and cannot be its reply
    // either.  (Not its end: a controller may answer from a request's first
    // bytes, before the rest has arrived.)
    uint64_t wire_start;
};

// The calls of one handle that await one service name and take turns (in
// the order they came; the first may send once nothing of the name is
// outstanding), and the requests of the name sent and not yet answered.
struct AwaitedName {
    std::deque<zelto::transport::ExpectedReply*> callers;
    std::deque<SentRequest> sent;
};

struct ResponseMailbox {
    MailboxSlot slots[kMailboxSlots];
    uint64_t message_counter;
    pthread_mutex_t mutex;
    // --- implementation additions ---
    pthread_cond_t changed;                      // signalled on filing, a caller leaving, loss or closing
    uint64_t arrivals;                           // numbers the calls in the order they came
    std::map<std::string, AwaitedName> awaited;  // by service name; no entry while nobody awaits it
    // When a reply of each name was last taken or discarded as owed (one
    // entry per name ever awaited), and until when the controller counts as
    // one that sends copies of its replies (transport/mailbox.h).
    std::map<std::string, std::chrono::steady_clock::time_point> last_reply;
    std::chrono::steady_clock::time_point copies_until;
    // Replies taken since a copy was last noticed (capped): a call reads its
    // own reply only once the controller has shown it answers once
    // (transport/mailbox.h).  Written under the mutex, read without it.
    std::atomic<uint32_t> single_replies;
};

// The liveness of a command connection, one value that only moves forward:
//
//   kConnected --(controller closed, a receive failed, a send was cut
//                 part-way: mark_lost)--> kLost
//   kConnected or kLost --(zelto_disconnect, zelto_cleanup)--> kClosing
//
// Calls send and wait only while it reads kConnected.  The specified fields
// follow it for readers of the documented layout: a lost connection's
// ConnectionInfo socket reads 0, and the handle id of a lost or closed one
// reads all bits set.  kClosing is final: the record is freed once the last
// pin on it is gone.
enum class Liveness : int { kConnected, kLost, kClosing };

struct HandleRecord {
    uint8_t handle_number;
    ConnectionInfo* connection;
    ResponseMailbox* mailbox;
    zelto_handle_t handle;
    zelto_full_state_t latest_state;
    char last_error[kLastErrorCapacity];
    int32_t connected;
    pthread_mutex_t state_mutex;
    // --- implementation additions ---
    int fd;  // the command descriptor, closed only on release
    std::atomic<Liveness> liveness{Liveness::kConnected};
    std::atomic<int> users;  // pins taken by calls and receive threads
    std::mutex pins_mutex;   // with pins_released: the last pin going wakes a retirer
    std::condition_variable pins_released;
    std::mutex send_mutex;                       // guards `sending`
    std::condition_variable send_free;           // `sending` cleared, or the connection stopped
    bool sending;                                // a caller is writing one whole request line
    int stops_waiting = 0;                       // engaging stops waiting for `sending`: they go first
    StreamFramer framer;                         // touched only by the holder of the read turn
    uint64_t serial;                             // identity of the connection, unique per process run
    bool command_only;                           // opened without the state socket: never given state
    int64_t latest_received_ns;                  // CLOCK_MONOTONIC receipt of latest_state, 0 for none; state_mutex
    char state_failure[128];                     // why its state port could not be bound, "" when it was; rwlock
    zelto::transport::StateListeners listeners;  // called by the state thread with the record pinned
    std::atomic<uint64_t> interrupts{0};         // bumped by zelto_interrupt_calls; each call compares its start value
    zelto::transport::StateResume resume;        // zelto_set_state_resume; carried over by a reconnect
    // Lost because one of its sends was cut part-way: its last error stays readable.
    std::atomic<bool> ended_by_send{false};
    std::atomic<int> reader{0};               // who holds the read turn (transport/read_turn.h)
    int leader_wake = -1;                     // eventfd that wakes a call holding the read turn
    std::atomic<int> awaiting{0};             // calls between taking their turn and returning
    std::atomic<int> reply_spin_us{0};        // zelto_set_reply_spin (zelto_reply_spin.h)
    std::atomic<uint64_t> received_bytes{0};  // bytes read from the socket so far; by the read turn's holder
    std::atomic<uint64_t> sent_bytes{0};      // bytes handed to the socket so far (counted before each send)
};

inline bool is_connected(const HandleRecord* record) {
    return record->liveness.load(std::memory_order_acquire) == Liveness::kConnected;
}

struct UdpSocketSlot {
    int32_t socket;  // 0 when free
    char address[kAddressTextCapacity];
    uint16_t port;
    struct sockaddr_in controller;
    zelto_handle_t* handle;
};

#endif
