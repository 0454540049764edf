#include "transport/mailbox.h"

#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/service_name.h"
#include "transport/failure.h"
#include "transport/read_turn.h"

namespace zelto::transport {

namespace {

constexpr std::chrono::microseconds kDrainSlice{500};
// Round-trip waits up to this long yield the processor instead of sleeping.
constexpr std::chrono::microseconds kShortSettle{200};

// The condition variable runs on the monotonic clock, as steady_clock does.
timespec to_timespec(Clock::time_point at) {
    const auto since = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

void wait_until(pthread_cond_t* condition, ResponseMailbox* mailbox, Clock::time_point deadline) {
    const timespec at = to_timespec(deadline);
    pthread_cond_timedwait(condition, &mailbox->mutex, &at);
}

void init_monotonic(pthread_cond_t* condition) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Deadlines are taken from the monotonic clock, immune to clock changes.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

bool name_matches(const MailboxSlot& slot, const char* name) {
    return slot.in_use == 1 && std::strncmp(slot.name, name, kMailboxNameCapacity) == 0;
}

int claim_locked(ResponseMailbox* mailbox, const char* awaited, char* destination, int capacity) {
    for (MailboxSlot& slot : mailbox->slots) {
        if (!name_matches(slot, awaited)) continue;
        const int length = slot.length < capacity - 1 ? slot.length : capacity - 1;
        std::memcpy(destination, slot.payload, static_cast<size_t>(length));
        destination[length] = '\0';
        std::memset(&slot, 0, sizeof slot);
        return length;
    }
    return -1;
}

// Frees every slot filed under `name`; true when there was one.
bool discard_locked(ResponseMailbox* mailbox, const char* name) {
    bool found = false;
    for (MailboxSlot& slot : mailbox->slots) {
        if (!name_matches(slot, name)) continue;
        std::memset(&slot, 0, sizeof slot);
        found = true;
    }
    return found;
}

bool is_owed(const SentRequest& request) { return request.caller == nullptr; }

// Forgets the owed replies of `entry` whose bound has passed.
void forget_expired_locked(AwaitedName& entry, Clock::time_point now) {
    entry.sent.erase(std::remove_if(entry.sent.begin(), entry.sent.end(),
                                    [now](const SentRequest& r) { return is_owed(r) && r.owed_until <= now; }),
                     entry.sent.end());
}

void erase_if_unused_locked(ResponseMailbox* mailbox, std::map<std::string, AwaitedName>::iterator found) {
    if (found->second.callers.empty() && found->second.sent.empty()) mailbox->awaited.erase(found);
}

// Calls of a name take their turns in order, so when a turn may have come
// (a call left, a request was not sent, an owed reply was paid) only the
// first in line can take it: it alone is woken, not every call waiting.
void wake_turn_locked(const AwaitedName& entry) {
    if (!entry.callers.empty()) entry.callers.front()->wake_locked();
}

// The controller sends copies of its replies: settle before sending for a
// while (transport/mailbox.h), and let no call read its own reply until it
// has answered once again for a while.
void notice_copies_locked(ResponseMailbox* mailbox, Clock::time_point now) {
    mailbox->copies_until = now + kCopyWatch;
    mailbox->single_replies.store(0, std::memory_order_relaxed);
}

void count_single_reply_locked(ResponseMailbox* mailbox) {
    const uint32_t taken = mailbox->single_replies.load(std::memory_order_relaxed);
    if (taken < kHabitReplies) mailbox->single_replies.store(taken + 1, std::memory_order_relaxed);
}

// Gives an arriving reply of `name` to the oldest request of the name still
// outstanding.  `later_in_batch` counts the replies of the name filed right
// behind it in the same batch: when they are enough for every outstanding
// request, this one is an earlier surplus and is dropped.  False when
// nothing of the name is outstanding, or the message ends at `stream_end`
// no later than the oldest request's mark (it left the controller before
// that request): the reply is nobody's.
bool assign_locked(ResponseMailbox* mailbox, const char* name, const char* message, int length, size_t later_in_batch,
                   uint64_t stream_end, uint64_t acked) {
    const Clock::time_point now = Clock::now();
    const auto found = mailbox->awaited.find(name);
    AwaitedName* entry = found == mailbox->awaited.end() ? nullptr : &found->second;
    if (entry != nullptr) forget_expired_locked(*entry, now);
    if (entry == nullptr || entry->sent.empty()) {
        // Nobody's.  Right behind a reply of its name, it is most likely a copy.
        const auto last = mailbox->last_reply.find(name);
        if (last != mailbox->last_reply.end() && now - last->second < kCopyWindow) notice_copies_locked(mailbox, now);
        return false;
    }
    if (stream_end <= entry->sent.front().stream_mark || acked <= entry->sent.front().wire_start) {
        // Received before the request went out, or sent before any of it
        // arrived: a copy, or the late reply of a request forgotten since.
        notice_copies_locked(mailbox, now);
        return false;
    }
    if (later_in_batch >= entry->sent.size()) {
        notice_copies_locked(mailbox, now);
        return true;
    }
    try {
        mailbox->last_reply[name] = now;
    } catch (const std::bad_alloc&) {
        // Without the note, copies of this name are only not waited out.
    }
    const SentRequest front = entry->sent.front();
    entry->sent.pop_front();
    if (is_owed(front)) {
        // Discarded as the owed reply; it may have answered a request behind
        // (SentRequest::owed_cap).
        for (SentRequest& later : entry->sent) later.owed_cap = std::min(later.owed_cap, front.owed_until);
        wake_turn_locked(*entry);  // a call of the name may now have its turn
    } else {
        const size_t copied = std::min(static_cast<size_t>(length), front.capacity - 1);
        std::memcpy(front.reply, message, copied);
        front.reply[copied] = '\0';
        *front.answered = true;
        pthread_cond_signal(front.wake);
        count_single_reply_locked(mailbox);
    }
    erase_if_unused_locked(mailbox, found);
    return true;
}

// Bytes the connection received that the receive thread has not read yet.
int unread_bytes(int fd) {
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
}

// When a call of `name` may send as far as copies of replies go: at once,
// unless the controller sends copies and a reply of the name came within
// kCopySettle, or within kCopyDrain with bytes still unread on the socket
// (they left the controller before this request, so they cannot answer it:
// the receive thread is given the time to file them first).
Clock::time_point settled_at_locked(const HandleRecord* record, const std::string& name) {
    const ResponseMailbox* mailbox = record->mailbox;
    const Clock::time_point now = Clock::now();
    if (now >= mailbox->copies_until) return Clock::time_point::min();
    const auto last = mailbox->last_reply.find(name);
    if (last == mailbox->last_reply.end()) return Clock::time_point::min();
    if (now < last->second + kCopySettle) return last->second + kCopySettle;
    // Looked at again soon: filing wakes waiters only for whole messages.
    if (now < last->second + kCopyDrain && unread_bytes(record->fd) > 0) return now + kDrainSlice;
    return Clock::time_point::min();
}

// Twice the connection's shortest round trip as the system measured it (the
// network's, without the controller's time to answer, which the smoothed
// figure carries and which a copy released by an acknowledgement never
// waits for); kRoundTripUnknown when it cannot say.
std::chrono::microseconds round_trip(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_min_rtt == 0) return kRoundTripUnknown;
    return std::chrono::microseconds(2 * static_cast<int64_t>(info.tcpi_min_rtt));
}

// When an ordinary call of `name` may send as far as a copy released by
// this side's acknowledgement goes: round_trip() after its name's last
// reply (at most kReplySettleLimit), whether or not copies were seen.
Clock::time_point round_trip_settled_at_locked(const HandleRecord* record, const std::string& name) {
    const ResponseMailbox* mailbox = record->mailbox;
    const auto last = mailbox->last_reply.find(name);
    if (last == mailbox->last_reply.end()) return Clock::time_point::min();
    const Clock::time_point now = Clock::now();
    if (now >= last->second + kReplySettleLimit) return Clock::time_point::min();
    return last->second + std::min<std::chrono::microseconds>(round_trip(record->fd), kReplySettleLimit);
}

SentRequest* find_sent_locked(AwaitedName& entry, const void* caller) {
    for (SentRequest& request : entry.sent) {
        if (request.caller == caller) return &request;
    }
    return nullptr;
}

}  // namespace

void mailbox_init(ResponseMailbox* mailbox) {
    pthread_mutex_init(&mailbox->mutex, nullptr);
    init_monotonic(&mailbox->changed);
}

void mailbox_destroy(ResponseMailbox* mailbox) {
    pthread_cond_destroy(&mailbox->changed);
    pthread_mutex_destroy(&mailbox->mutex);
}

void mailbox_wake_all(ResponseMailbox* mailbox) {
    pthread_mutex_lock(&mailbox->mutex);
    pthread_cond_broadcast(&mailbox->changed);
    for (auto& named : mailbox->awaited) {
        for (ExpectedReply* caller : named.second.callers) caller->wake_locked();
        for (const SentRequest& request : named.second.sent) {
            if (!is_owed(request)) pthread_cond_signal(request.wake);
        }
    }
    pthread_mutex_unlock(&mailbox->mutex);
}

std::chrono::milliseconds owed_reply_limit(const char* name) {
    constexpr std::chrono::milliseconds kStop{ZELTO_EMERGENCY_STOP_TIMEOUT_MS};
    return codec::is_emergency_stop_service(name) ? std::max(kStop, kOwedReplyLimit) : kOwedReplyLimit;
}

ExpectedReply::ExpectedReply(HandleRecord* record, const char* name, bool engages_stop, uint64_t interrupts_seen)
    : record_(record),
      name_(name),
      engages_stop_(engages_stop),
      owed_limit_(owed_reply_limit(name)),
      interrupts_seen_(interrupts_seen) {
    init_monotonic(&woken_);
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    try {
        AwaitedName& entry = mailbox->awaited[name_];
        arrival_ = ++mailbox->arrivals;
        if (!engages_stop_) entry.callers.push_back(this);
    } catch (...) {
        pthread_mutex_unlock(&mailbox->mutex);
        pthread_cond_destroy(&woken_);
        throw;
    }
    pthread_mutex_unlock(&mailbox->mutex);
}

ExpectedReply::~ExpectedReply() {
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    const auto found = mailbox->awaited.find(name_);
    if (found != mailbox->awaited.end()) {
        AwaitedName& entry = found->second;
        entry.callers.erase(std::remove(entry.callers.begin(), entry.callers.end(), this), entry.callers.end());
        // Still queued as waiting only when the connection stopped: nothing
        // more arrives for it.
        entry.sent.erase(std::remove_if(entry.sent.begin(), entry.sent.end(),
                                        [this](const SentRequest& r) { return r.caller == this; }),
                         entry.sent.end());
        wake_turn_locked(entry);
        erase_if_unused_locked(mailbox, found);
    }
    pthread_mutex_unlock(&mailbox->mutex);
    // Nobody can signal it any more: it left every queue under the mutex.
    pthread_cond_destroy(&woken_);
}

ReplyOutcome ExpectedReply::take_turn(Clock::time_point deadline) {
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    AwaitedName& entry = mailbox->awaited[name_];  // present while this call is queued
    ReplyOutcome outcome = ReplyOutcome::kTimeout;
    for (;;) {
        if (!is_connected(record_)) {
            outcome = ReplyOutcome::kLost;
            break;
        }
        Clock::time_point settled = settled_at_locked(record_, name_);
        if (engages_stop_ && Clock::now() >= settled) {
            outcome = ReplyOutcome::kReply;
            break;
        }
        if (engages_stop_) {
            wait_until(&mailbox->changed, mailbox, settled);  // at most kCopyDrain, never bounded by the time-out
            continue;
        }
        if (superseded_) {
            outcome = ReplyOutcome::kSuperseded;
            break;
        }
        if (interrupted_since(record_, interrupts_seen_)) {
            outcome = ReplyOutcome::kInterrupted;
            break;
        }
        const Clock::time_point now = Clock::now();
        forget_expired_locked(entry, now);
        settled = std::max(settled, round_trip_settled_at_locked(record_, name_));
        if (entry.callers.front() == this && entry.sent.empty() && now >= settled) {
            outcome = ReplyOutcome::kReply;
            break;
        }
        if (now >= deadline) break;
        if (entry.callers.front() == this && entry.sent.empty() && settled - now <= kShortSettle &&
            settled <= deadline) {
            // A sleep that short oversleeps by the system's timer slack, which
            // would cost more than the wait itself: give the processor to
            // whoever needs it until then instead.
            pthread_mutex_unlock(&mailbox->mutex);
            while (Clock::now() < settled && !interrupted_since(record_, interrupts_seen_)) sched_yield();
            pthread_mutex_lock(&mailbox->mutex);
            continue;
        }
        Clock::time_point wake = deadline;
        if (settled > now) wake = std::min(wake, settled);
        for (const SentRequest& request : entry.sent) {
            if (is_owed(request)) wake = std::min(wake, request.owed_until);
        }
        wait_until(&woken_, mailbox, wake);
    }
    pthread_mutex_unlock(&mailbox->mutex);
    return outcome;
}

void ExpectedReply::sending(char* reply, size_t capacity, uint64_t stream_mark, uint64_t wire_start) {
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    AwaitedName* entry = nullptr;
    try {
        entry = &mailbox->awaited[name_];
        entry->sent.push_back(SentRequest{this, reply, capacity, &answered_, Clock::time_point::max(),
                                          Clock::time_point::max(), &woken_, stream_mark, wire_start});
    } catch (...) {
        pthread_mutex_unlock(&mailbox->mutex);
        throw;
    }
    discard_locked(mailbox, name_.c_str());
    bool superseding = false;
    if (engages_stop_) {
        // Those that came before it, and any already on the wire whenever it
        // came: a release ahead of the stop in the queue must not take the
        // stop's reply should its own never come.
        for (ExpectedReply* earlier : entry->callers) {
            SentRequest* request = find_sent_locked(*entry, earlier);
            if (earlier->arrival_ > arrival_ && request == nullptr) continue;
            earlier->superseded_ = true;
            // Owed from here on: a reply filed before that call wakes up
            // must not answer it (it may be the stop's own).
            if (request != nullptr) {
                request->caller = nullptr;
                request->reply = nullptr;
                request->answered = nullptr;
                request->owed_until = std::min(Clock::now() + owed_limit_, request->owed_cap);
            }
            pthread_cond_signal(&earlier->woken_);
            superseding = true;
        }
    }
    pthread_mutex_unlock(&mailbox->mutex);
    if (superseding) wake_leader(record_);  // a superseded call may be reading its own reply
}

void ExpectedReply::not_sent() {
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    const auto found = mailbox->awaited.find(name_);
    if (found != mailbox->awaited.end()) {
        AwaitedName& entry = found->second;
        entry.sent.erase(std::remove_if(entry.sent.begin(), entry.sent.end(),
                                        [this](const SentRequest& r) { return r.caller == this; }),
                         entry.sent.end());
        // A call of the name waiting for its turn may find nothing outstanding now.
        wake_turn_locked(entry);
    }
    pthread_mutex_unlock(&mailbox->mutex);
}

ReplyOutcome ExpectedReply::wait(Clock::time_point deadline, std::chrono::milliseconds owed_for, ReplyReader* reader) {
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    ReplyOutcome outcome = ReplyOutcome::kTimeout;
    for (;;) {
        if (answered_) {
            outcome = ReplyOutcome::kReply;
            break;
        }
        if (!is_connected(record_)) {
            outcome = ReplyOutcome::kLost;
            break;
        }
        const Clock::time_point now = Clock::now();
        const bool interrupted = interrupted_since(record_, interrupts_seen_);
        if (now >= deadline || interrupted || superseded_) {
            // The reply still to come is owed: it may not answer a later call.
            AwaitedName& entry = mailbox->awaited[name_];  // present: this call's request is queued
            if (SentRequest* request = find_sent_locked(entry, this)) {
                request->caller = nullptr;
                request->reply = nullptr;
                request->answered = nullptr;
                const auto bound = std::min(owed_for, owed_limit_);
                request->owed_until = std::min({std::max(now, deadline) + bound, now + owed_limit_, request->owed_cap});
                forget_expired_locked(entry, now);
            }
            if (interrupted) outcome = ReplyOutcome::kInterrupted;
            if (superseded_) outcome = ReplyOutcome::kSuperseded;
            break;
        }
        if (reader != nullptr) {
            pthread_mutex_unlock(&mailbox->mutex);
            reader->read_until(deadline);
            pthread_mutex_lock(&mailbox->mutex);
        } else {
            wait_until(&woken_, mailbox, deadline);
        }
    }
    pthread_mutex_unlock(&mailbox->mutex);
    return outcome;
}

namespace {

// Reads the message's name: its "service" text, else its "command" text.
// Returns false when the bytes are not JSON.
bool read_message_name(const char* message, int length, char* name) {
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return false;
    std::memcpy(text, message, static_cast<size_t>(length));
    text[length] = '\0';
    cJSON* tree = cJSON_Parse(text);
    std::free(text);
    if (tree == nullptr) return false;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(tree, "service");
    if (!cJSON_IsString(item)) item = cJSON_GetObjectItemCaseSensitive(tree, "command");
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        std::strncpy(name, item->valuestring, kMailboxNameCapacity - 1);
    }
    cJSON_Delete(tree);
    return true;
}

// The one filing step of every message, with the mailbox mutex held.  The
// counter counts every message; what is not JSON takes no slot, so it can
// never evict a filed reply; a reply of a name with requests outstanding
// goes to the oldest (assign_locked).  True when the message took a slot.
bool file_locked(ResponseMailbox* mailbox, const char* name, bool parsed, const char* message, int length,
                 size_t later_in_batch, uint64_t stream_end, uint64_t acked) {
    const uint64_t counter = ++mailbox->message_counter;
    if (!parsed || assign_locked(mailbox, name, message, length, later_in_batch, stream_end, acked)) return false;
    MailboxSlot* chosen = nullptr;
    MailboxSlot* oldest = &mailbox->slots[0];
    for (MailboxSlot& slot : mailbox->slots) {
        if (slot.in_use != 1 || slot.age_stamp + kMailboxStaleAge < counter) {
            chosen = &slot;
            break;
        }
        if (slot.age_stamp < oldest->age_stamp) oldest = &slot;
    }
    if (chosen == nullptr) chosen = oldest;
    std::memset(chosen, 0, sizeof *chosen);
    std::memcpy(chosen->name, name, kMailboxNameCapacity);
    std::memcpy(chosen->payload, message, static_cast<size_t>(length));
    chosen->payload[length] = '\0';
    chosen->age_stamp = counter;
    chosen->length = length;
    chosen->in_use = 1;
    return true;
}

int payload_length(int length) { return length > kMailboxPayloadCapacity - 1 ? kMailboxPayloadCapacity - 1 : length; }

// Reads the message's name into `name`; false when the message is not to be
// filed: nobody awaits a follow target's reply, so it is counted instead.
// Before the mailbox mutex is taken (the count takes locks of its own).
bool read_for_filing(const HandleRecord* record, const char* message, int length, char* name, bool* parsed) {
    *parsed = read_message_name(message, length, name);
    return !(*parsed && take_follow_reply(record, name, message, length));
}

}  // namespace

void FilingBatch::add(const HandleRecord* record, const char* message, int length, uint64_t stream_end,
                      uint64_t acked) {
    if (message == nullptr || length <= 0) return;
    length = payload_length(length);
    Entry entry{};
    if (!read_for_filing(record, message, length, entry.name, &entry.parsed)) {
        // A follow target's reply, counted elsewhere: it takes no slot, but
        // the message counter still counts it.
        entry.parsed = false;
        length = 0;
    }
    entry.offset = bytes_.size();
    entry.length = length;
    entry.stream_end = stream_end;
    entry.acked = acked;
    bytes_.append(message, static_cast<size_t>(length));
    entries_.push_back(entry);
}

void FilingBatch::file_into(HandleRecord* record) {
    if (entries_.empty()) return;
    ResponseMailbox* mailbox = record->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        // A batch holds a few messages; counting the later ones of the same
        // name by a scan is cheaper than any index.
        size_t later = 0;
        for (size_t j = i + 1; entry.parsed && j < entries_.size(); ++j) {
            later += entries_[j].parsed && std::strncmp(entries_[j].name, entry.name, kMailboxNameCapacity) == 0;
        }
        file_locked(mailbox, entry.name, entry.parsed, bytes_.data() + entry.offset, entry.length, later,
                    entry.stream_end, entry.acked);
    }
    pthread_mutex_unlock(&mailbox->mutex);
    // Whoever a message concerns was signalled alone while it was filed: the
    // call whose reply it is, or the next in line of a name whose owed reply
    // it paid.
    entries_.clear();
    bytes_.clear();
}

}  // namespace zelto::transport

using namespace zelto::transport;

// A batch of one message: the one filing path of the receive thread.
void add_str_to_fifo(HandleRecord* record, const char* message, int length) {
    if (record == nullptr || record->mailbox == nullptr || message == nullptr || length <= 0) return;
    try {
        FilingBatch batch;
        batch.add(record, message, length);
        batch.file_into(record);
    } catch (const std::bad_alloc&) {
        // Out of memory: the message is lost, as one the receive thread could not hold.
    }
}

int get_str_from_fifo(HandleRecord* record, const char* awaited, char* destination, int capacity) {
    if (record == nullptr || record->mailbox == nullptr || awaited == nullptr || destination == nullptr ||
        capacity <= 0) {
        return -1;
    }
    pthread_mutex_lock(&record->mailbox->mutex);
    const int copied = claim_locked(record->mailbox, awaited, destination, capacity);
    pthread_mutex_unlock(&record->mailbox->mutex);
    return copied;
}
