#include "transport/mailbox.h"

#include <cjson/cJSON.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "transport/failure.h"

namespace zelto::transport {

namespace {

// The condition variable runs on the monotonic clock, as steady_clock does.
timespec to_timespec(Clock::time_point at) {
    const auto since = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

void wait_until(ResponseMailbox* mailbox, Clock::time_point deadline) {
    const timespec at = to_timespec(deadline);
    pthread_cond_timedwait(&mailbox->changed, &mailbox->mutex, &at);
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

void forget_expired_locked(AwaitedName& entry, Clock::time_point now) {
    entry.owed.erase(
        std::remove_if(entry.owed.begin(), entry.owed.end(), [now](Clock::time_point until) { return until <= now; }),
        entry.owed.end());
}

// True when an arrival of `name` pays a reply owed to a call that gave up.
bool pay_owed_locked(ResponseMailbox* mailbox, const char* name) {
    const auto found = mailbox->awaited.find(name);
    if (found == mailbox->awaited.end()) return false;
    AwaitedName& entry = found->second;
    forget_expired_locked(entry, Clock::now());
    const bool owed = !entry.owed.empty();
    if (owed) entry.owed.pop_front();
    if (entry.callers.empty() && entry.owed.empty()) mailbox->awaited.erase(found);
    return owed;
}

}  // namespace

void mailbox_init(ResponseMailbox* mailbox) {
    pthread_mutex_init(&mailbox->mutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Deadlines are taken from the monotonic clock, immune to clock changes.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&mailbox->changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

void mailbox_destroy(ResponseMailbox* mailbox) {
    pthread_cond_destroy(&mailbox->changed);
    pthread_mutex_destroy(&mailbox->mutex);
}

void mailbox_wake_all(ResponseMailbox* mailbox) {
    pthread_mutex_lock(&mailbox->mutex);
    pthread_cond_broadcast(&mailbox->changed);
    pthread_mutex_unlock(&mailbox->mutex);
}

ExpectedReply::ExpectedReply(HandleRecord* record, const char* name, uint64_t interrupts_seen)
    : record_(record), name_(name), interrupts_seen_(interrupts_seen) {
    ResponseMailbox* mailbox = record_->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    try {
        mailbox->awaited[name_].callers.push_back(this);
    } catch (...) {
        pthread_mutex_unlock(&mailbox->mutex);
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
        if (entry.callers.empty() && entry.owed.empty()) mailbox->awaited.erase(found);
    }
    pthread_mutex_unlock(&mailbox->mutex);
    // Woken after the unlock; the caller's pin keeps the mailbox alive.
    pthread_cond_broadcast(&mailbox->changed);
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
        if (interrupted_since(record_, interrupts_seen_)) {
            outcome = ReplyOutcome::kInterrupted;
            break;
        }
        const Clock::time_point now = Clock::now();
        forget_expired_locked(entry, now);
        if (entry.callers.front() == this && entry.owed.empty()) {
            discard_locked(mailbox, name_.c_str());
            outcome = ReplyOutcome::kReply;
            break;
        }
        if (now >= deadline) break;
        Clock::time_point wake = deadline;
        for (Clock::time_point until : entry.owed) wake = std::min(wake, until);
        wait_until(mailbox, wake);
    }
    pthread_mutex_unlock(&mailbox->mutex);
    return outcome;
}

ReplyOutcome ExpectedReply::wait(char* reply, size_t capacity, Clock::time_point deadline,
                                 std::chrono::milliseconds owed_for) {
    ResponseMailbox* mailbox = record_->mailbox;
    const int limit = capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(capacity);
    pthread_mutex_lock(&mailbox->mutex);
    ReplyOutcome outcome = ReplyOutcome::kTimeout;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool interrupted = interrupted_since(record_, interrupts_seen_);
        if (now >= deadline || interrupted) {
            // A reply filed since the last look came too late, and a reply
            // still to come is owed: neither may answer a later call.
            if (!discard_locked(mailbox, name_.c_str())) {
                try {
                    mailbox->awaited[name_].owed.push_back(now + std::min(owed_for, kOwedReplyLimit));
                } catch (...) {
                    pthread_mutex_unlock(&mailbox->mutex);
                    throw;
                }
            }
            if (interrupted) outcome = ReplyOutcome::kInterrupted;
            break;
        }
        if (claim_locked(mailbox, name_.c_str(), reply, limit) >= 0) {
            outcome = ReplyOutcome::kReply;
            break;
        }
        if (!is_connected(record_)) {
            outcome = ReplyOutcome::kLost;
            break;
        }
        wait_until(mailbox, deadline);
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
// never evict a filed reply; an arrival owed to a call that gave up is
// discarded.  True when the message was filed.
bool file_locked(ResponseMailbox* mailbox, const char* name, bool parsed, const char* message, int length) {
    const uint64_t counter = ++mailbox->message_counter;
    if (!parsed || pay_owed_locked(mailbox, name)) return false;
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

void FilingBatch::add(const HandleRecord* record, const char* message, int length) {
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
    bytes_.append(message, static_cast<size_t>(length));
    entries_.push_back(entry);
}

void FilingBatch::file_into(HandleRecord* record) {
    if (entries_.empty()) return;
    ResponseMailbox* mailbox = record->mailbox;
    bool parsed = false;
    pthread_mutex_lock(&mailbox->mutex);
    for (const Entry& entry : entries_) {
        file_locked(mailbox, entry.name, entry.parsed, bytes_.data() + entry.offset, entry.length);
        parsed = parsed || entry.parsed;
    }
    pthread_mutex_unlock(&mailbox->mutex);
    entries_.clear();
    bytes_.clear();
    // Woken after the unlock, so a waiter never wakes only to block on the
    // mutex still held here; a paid owed reply may let the next call send.
    // The caller's pin keeps the mailbox alive.
    if (parsed) pthread_cond_broadcast(&mailbox->changed);
}

}  // namespace zelto::transport

using namespace zelto::transport;

void add_str_to_fifo(HandleRecord* record, const char* message, int length) {
    if (record == nullptr || record->mailbox == nullptr || message == nullptr || length <= 0) return;
    length = payload_length(length);
    char name[kMailboxNameCapacity] = {};
    bool parsed = false;
    if (!read_for_filing(record, message, length, name, &parsed)) {
        parsed = false;  // a follow target's reply: counted, never filed
        length = 0;
    }
    ResponseMailbox* mailbox = record->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    file_locked(mailbox, name, parsed, message, length);
    pthread_mutex_unlock(&mailbox->mutex);
    if (parsed) pthread_cond_broadcast(&mailbox->changed);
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
