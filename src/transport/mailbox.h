// The reply mailbox of one connection: messages filed by the command receive
// thread under their service name, and the calls that await those names.
//
// All reply matching lives here.  A call hands its awaited name over once,
// as an ExpectedReply; through it the call waits for its turn (calls of one
// name on one handle send one after another, first come first served, and
// never while a reply owed to an earlier call of the name is still
// expected), then for its reply.  The controller answers every awaited
// request once and in order for one name, so when a call gives up, its reply
// is still owed: the next arrival of that name is discarded as soon as it is
// filed instead of being taken by a later call.  An owed reply is expected
// for at most the time-out of the call that gave up, and never longer than
// kOwedReplyLimit, counted from when it gave up; after that it is forgotten,
// so a controller that never answers costs at most one later call its turn.
#ifndef ZELTO_TRANSPORT_MAILBOX_H
#define ZELTO_TRANSPORT_MAILBOX_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "transport/records.h"

namespace zelto::transport {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kOwedReplyLimit{1000};

void mailbox_init(ResponseMailbox* mailbox);
void mailbox_destroy(ResponseMailbox* mailbox);

// Wakes every call waiting on the mailbox, after its connection stopped.
void mailbox_wake_all(ResponseMailbox* mailbox);

enum class ReplyOutcome { kReply, kTimeout, kLost, kInterrupted };

// The interrupt count (HandleRecord::interrupts) a call read at its start;
// a call that zelto_interrupt_calls() may not stop passes kUninterruptible.
constexpr uint64_t kUninterruptible = ~static_cast<uint64_t>(0);

// True when zelto_interrupt_calls() ran on the record since `seen` was read.
inline bool interrupted_since(const HandleRecord* record, uint64_t seen) {
    return seen != kUninterruptible && record->interrupts.load(std::memory_order_acquire) != seen;
}

// One call's use of an awaited name, from its arrival to its return.
// Constructing it queues the call behind earlier calls of the name (it may
// throw std::bad_alloc); destroying it leaves the queue.
class ExpectedReply {
public:
    ExpectedReply(HandleRecord* record, const char* name, uint64_t interrupts_seen = kUninterruptible);
    ~ExpectedReply();
    ExpectedReply(const ExpectedReply&) = delete;
    ExpectedReply& operator=(const ExpectedReply&) = delete;

    // Waits until `deadline` for this call's turn to send: the calls of the
    // name that came earlier have returned and no owed reply of it is still
    // expected.  Then drops replies of the name filed before, which can
    // answer no request of this call.  kReply means "send now";
    // kInterrupted that zelto_interrupt_calls() ran meanwhile.
    ReplyOutcome take_turn(Clock::time_point deadline);

    // After the request went out whole: waits until `deadline` for the reply
    // and copies at most `capacity` - 1 bytes of it, zero-terminated, into
    // `reply`.  On kTimeout the reply stays owed for `owed_for` (at most
    // kOwedReplyLimit), and the same on kInterrupted.  A reply filed once
    // the deadline passed is never
    // taken; one filed before the connection stopped still is.
    ReplyOutcome wait(char* reply, size_t capacity, Clock::time_point deadline, std::chrono::milliseconds owed_for);

private:
    HandleRecord* record_;
    std::string name_;
    uint64_t interrupts_seen_;
};

// The messages cut from one read of a connection, filed together under one
// hold of the mailbox mutex, so that a call taking one of them finds the
// others already filed: a duplicate the controller sent right behind a
// reply is then dropped by the next call's turn instead of answering it.
// Reused from read to read; it allocates only while it grows.
class FilingBatch {
public:
    // Reads the message's name now, outside the mailbox mutex, and keeps a
    // copy (at most a slot's payload); a follow target's reply is counted
    // for `record` instead.  May throw std::bad_alloc.
    void add(const HandleRecord* record, const char* message, int length);
    // Files what was added into the record's mailbox and empties the batch.
    void file_into(HandleRecord* record);

private:
    struct Entry {
        char name[kMailboxNameCapacity];
        bool parsed;
        size_t offset;
        int length;
    };
    std::vector<Entry> entries_;
    std::string bytes_;
};

}  // namespace zelto::transport

// Files one message under its "service" (else "command") text.  Bytes that
// are not JSON are dropped without displacing a filed reply, a follow
// target's reply is counted (transport/failure.h) instead of filed, and an
// arrival of a name whose reply is owed to a call that gave up is discarded.  The
// caller keeps the record alive (a pin).
void add_str_to_fifo(HandleRecord* record, const char* message, int length);

// Takes the lowest-numbered slot filed under `awaited`: copies at most
// `capacity` - 1 bytes and a zero into `destination`, frees the slot and
// returns the bytes copied; -1 when none matches.
int get_str_from_fifo(HandleRecord* record, const char* awaited, char* destination, int capacity);

#endif
