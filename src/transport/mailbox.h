// The reply mailbox of one connection: messages filed by the command receive
// thread under their service name, and the calls that await those names.
//
// All reply matching lives here.  The controller answers the requests of one
// name once each and in order, and a reply carries its name but no request
// id.  So the mailbox keeps, per name, the requests sent and not yet
// answered, oldest first (AwaitedName::sent), and hands each arriving reply
// of the name to the oldest: straight into that call's buffer, never into a
// slot, so no later message can displace it.  A call that gave up (time-out
// or interrupt) leaves its request queued as owed: the reply that answers it
// is discarded on arrival.  An owed reply is expected for at most the
// time-out of the call that gave up, and never longer than kOwedReplyLimit,
// counted from when it gave up; after that it is forgotten.
//
// When a call may send (its turn, ExpectedReply::take_turn):
//   * an ordinary call, once the calls of its name that came earlier have
//     returned and nothing of the name is outstanding (no reply awaited or
//     owed), so a reply late within the bound can never answer it; a
//     controller that never answers costs at most one later call its turn;
//   * a call engaging an emergency stop, at once: it joins the queue of
//     sent requests behind whatever is outstanding and takes the reply the
//     in-order rule gives it.  Behind a reply that never comes it may fail
//     (SentRequest::owed_cap keeps that to the stops within one bound),
//     never succeed on another request's reply.  Its send ends the
//     ordinary calls of the name (releases) that came before it or are
//     already on the wire: one still waiting for its turn is never sent, so
//     it cannot undo the stop, and one awaiting its reply gives up, its
//     reply owed, so that a release the controller never answers cannot
//     take the stop's reply.  Ordinary calls never queue behind a stop (they
//     wait until nothing of the name is outstanding), so the only calls that
//     can take a stop's reply are identical stops.
//
// Replies of a name that arrive while nothing of it is outstanding are
// filed in the slots, as messages nobody awaits, and dropped when a request
// of the name is sent; the copies of one reply that arrive in one batch
// behind it are dropped on arrival.  The slots' age and eviction rules
// therefore apply only to messages no call awaits.
//
// A copy written separately arrives one round trip behind its reply (the
// receive side acknowledges at once, so a controller's Nagle holds it no
// longer).  Once the controller has shown that it sends copies (one dropped
// as surplus, or one arriving within kCopyWindow of its name's last reply
// with nothing outstanding), for kCopyWatch after that every call waits,
// before it sends, until kCopySettle has passed since its name's last reply,
// so that such a copy lands first and is dropped; and while bytes the
// receive thread has not read yet wait on the socket, until kCopyDrain has
// passed (the rest of a backlog, read late on a busy machine).  A controller
// that never sends copies never pays that wait.
//
// A copy held by the controller's Nagle's algorithm is released by this
// side's acknowledgement of the reply and arrives about one round trip
// after it, while the next request of its name may already be on its way;
// read after the controller acknowledged that request, it would answer it,
// and the call behind it would take that call's reply, and so on.  So an
// ordinary call also waits, before it sends, until twice the connection's
// shortest round trip (as the system measured it; at most kReplySettleLimit)
// has passed since its name's last reply, whether or not copies were seen: the copy then lands
// before the request goes out and is nobody's.  Calls of other names and
// a call made later than that never wait; an engaging stop never does.
//
// Whatever the controller's habits, bytes already received when a request
// goes out left the controller before it and cannot answer it: each sent
// request keeps the stream position at its send (SentRequest::stream_mark),
// and a message that ends at or before the mark of its name's oldest
// outstanding request is nobody's, and counts as a copy.  So is a message
// read while the controller had not yet acknowledged any byte of that
// request (SentRequest::wire_start): every segment carries the controller's
// acknowledgement of what it had received when it was sent, so what came
// before that acknowledgement was sent before any of the request had
// arrived (a reply may come before the whole request has: a controller may
// answer from its first bytes).  That catches a copy held back by the
// controller's Nagle's algorithm and released by this side's
// acknowledgement of the reply, which arrives just behind the next
// request, when it is read before the controller's acknowledgement of that
// request arrives; read later (a reader kept from its processor), it cannot
// be told from the reply and may answer the request.
//
// A call may read its own reply from the socket (command_channel.cpp, which
// hands replies over faster than a copy written one round trip later can
// arrive) only once kHabitReplies replies have been taken since a copy was
// last noticed: a controller that sends copies shows it on the slower road
// first, where its copies land while nothing is outstanding.
#ifndef ZELTO_TRANSPORT_MAILBOX_H
#define ZELTO_TRANSPORT_MAILBOX_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/records.h"
#include "zelto_timeouts.h"

namespace zelto::transport {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kOwedReplyLimit{ZELTO_OWED_REPLY_LIMIT_MS};

// The longest a reply of `name` stays owed to a call that gave up: an
// emergency stop's (engaging or releasing) for the stop's whole time-out,
// every other name's at most kOwedReplyLimit.  Per name, so a longer stop
// does not make calls of other services wait longer for their turn.
std::chrono::milliseconds owed_reply_limit(const char* name);
constexpr std::chrono::milliseconds kCopyWindow{100};
constexpr std::chrono::milliseconds kCopyWatch{10000};
constexpr std::chrono::milliseconds kCopySettle{2};
constexpr std::chrono::milliseconds kCopyDrain{5};
constexpr std::chrono::microseconds kReplySettleLimit{1000};
constexpr std::chrono::microseconds kRoundTripUnknown{100};
constexpr uint32_t kHabitReplies = 16;

// True when the connection's replies have come without copies lately, so a
// call may read its own (see above).  Without the mailbox mutex.
inline bool replies_come_single(const HandleRecord* record) {
    return record->mailbox->single_replies.load(std::memory_order_relaxed) >= kHabitReplies;
}

void mailbox_init(ResponseMailbox* mailbox);
void mailbox_destroy(ResponseMailbox* mailbox);

// Wakes every call waiting on the mailbox, after its connection stopped.
void mailbox_wake_all(ResponseMailbox* mailbox);

// kSuperseded: a stop of the same name was engaged after this ordinary call
// came (see ExpectedReply::sending).
enum class ReplyOutcome { kReply, kTimeout, kLost, kInterrupted, kSuperseded };

// The interrupt count (HandleRecord::interrupts) a call read at its start;
// a call that zelto_interrupt_calls() may not stop passes kUninterruptible.
constexpr uint64_t kUninterruptible = ~static_cast<uint64_t>(0);

// True when zelto_interrupt_calls() ran on the record since `seen` was read.
inline bool interrupted_since(const HandleRecord* record, uint64_t seen) {
    return seen != kUninterruptible && record->interrupts.load(std::memory_order_acquire) != seen;
}

// Reads the connection for a waiting call that holds its read turn
// (transport/read_turn.h): returns once it read and filed something, was
// woken to look again, or `deadline` passed.  Called without the mailbox
// mutex.
class ReplyReader {
public:
    virtual void read_until(Clock::time_point deadline) = 0;

protected:
    ~ReplyReader() = default;
};

// One call's use of an awaited name, from its arrival to its return.
// Constructing it queues an ordinary call behind earlier calls of the name
// (it may throw std::bad_alloc); destroying it leaves the queue.
class ExpectedReply {
public:
    // `engages_stop`: sends without waiting for a turn (see above).
    ExpectedReply(HandleRecord* record, const char* name, bool engages_stop,
                  uint64_t interrupts_seen = kUninterruptible);
    ~ExpectedReply();
    ExpectedReply(const ExpectedReply&) = delete;
    ExpectedReply& operator=(const ExpectedReply&) = delete;

    // Waits until `deadline` for this call's turn to send (at once for a
    // stop).  kReply means "send now"; kTimeout that the turn did not come.
    ReplyOutcome take_turn(Clock::time_point deadline);

    // Called while holding the connection's turn to write, right before the
    // line goes out, so that the queue of sent requests has the order of
    // the wire: from here on the next unclaimed reply of the name is this
    // call's, copied (at most `capacity` - 1 bytes and a zero) into `reply`,
    // which must stay valid until wait() returns.  Drops replies of the name
    // filed before, which answer no request still outstanding.  A stop
    // supersedes the ordinary calls of its name that came before it.
    // `stream_mark`: the received stream's position before which nothing
    // can be this request's reply (SentRequest::stream_mark); `wire_start`:
    // the sent stream's position at the start of the request
    // (SentRequest::wire_start).  May throw
    // std::bad_alloc, before anything is queued.
    void sending(char* reply, size_t capacity, uint64_t stream_mark = 0, uint64_t wire_start = 0);
    // The line could not be written and nothing of it went out.
    void not_sent();

    // After the request went out whole: waits until `deadline` for the
    // reply.  On kTimeout the reply stays owed for `owed_for` (at most
    // owed_reply_limit() of its name); a call that gives up earlier
    // (kInterrupted, kSuperseded) keeps it owed as long as if it had waited
    // until `deadline`, but never more than that limit from when it gave up.
    // A reply that arrived before the connection stopped is still taken.
    // With a `reader` the call reads the socket itself instead of sleeping
    // until its reply is filed for it.
    ReplyOutcome wait(Clock::time_point deadline, std::chrono::milliseconds owed_for, ReplyReader* reader = nullptr);

    // Wakes this call to look at its state again; the mailbox mutex is held.
    void wake_locked() { pthread_cond_signal(&woken_); }

private:
    HandleRecord* record_;
    std::string name_;
    bool engages_stop_;
    std::chrono::milliseconds owed_limit_;  // owed_reply_limit(name_)
    uint64_t interrupts_seen_;
    uint64_t arrival_ = 0;     // its number among the mailbox's calls
    bool answered_ = false;    // written by the receive thread under the mailbox mutex
    bool superseded_ = false;  // written by a stop's send under the mailbox mutex
    // Wakes this call alone, whether it waits for its turn or its reply: when
    // its reply is copied, its turn may have come (the call before it left,
    // or an owed reply was paid), the connection stops, an interrupt comes
    // or a stop supersedes it.  Calls engaging a stop wait for a settled
    // stream on the mailbox's condition.
    pthread_cond_t woken_;
};

// The messages cut from the reads of one receive pass, filed together under
// one hold of the mailbox mutex: among several replies of one name in a
// batch, the in-order rule gives the outstanding requests the last ones, and
// the earlier surplus (copies of replies already taken, the tail of a
// backlog) is dropped instead of answering them.  Reused from pass to pass;
// it allocates only while it grows.
class FilingBatch {
public:
    // Reads the message's name now, outside the mailbox mutex, and keeps a
    // copy (at most a slot's payload); a follow target's reply is counted
    // for `record` instead.  `stream_end`: a stream position the message
    // ends at or before (the end of the read that completed it); `acked`: a
    // position of the sent stream that the controller had acknowledged when
    // the message was read, or more.  May throw std::bad_alloc.
    void add(const HandleRecord* record, const char* message, int length, uint64_t stream_end = UINT64_MAX,
             uint64_t acked = UINT64_MAX);
    // Files what was added into the record's mailbox and empties the batch.
    void file_into(HandleRecord* record);

private:
    struct Entry {
        char name[kMailboxNameCapacity];
        bool parsed;
        size_t offset;
        int length;
        uint64_t stream_end;
        uint64_t acked;
    };
    std::vector<Entry> entries_;
    std::string bytes_;
};

}  // namespace zelto::transport

// Files one message under its "service" (else "command") text.  Bytes that
// are not JSON are dropped without displacing a filed reply, a follow
// target's reply is counted (transport/failure.h) instead of filed, and a
// reply of a name with requests outstanding goes to the oldest of them (or
// is discarded as owed to a call that gave up).  The caller keeps the record
// alive (a pin).
void add_str_to_fifo(HandleRecord* record, const char* message, int length);

// Takes the lowest-numbered slot filed under `awaited`: copies at most
// `capacity` - 1 bytes and a zero into `destination`, frees the slot and
// returns the bytes copied; -1 when none matches.
int get_str_from_fifo(HandleRecord* record, const char* awaited, char* destination, int capacity);

#endif
