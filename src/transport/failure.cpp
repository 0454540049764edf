/*
 * Keeps, for each thread, the outcome of its latest call on each connection and, for all threads
 * together, the refusals of follow targets by arm. Both tables are indexed by table position and
 * tagged with the record's serial, so an entry left by an earlier connection at that position no
 * longer matches and is ignored. A cut reply takes two steps on one thread: note_reply_copied
 * stores what the whole reply said, and record_cut_reply later turns that note into the recorded
 * failure. Where both locks are needed, rwlock is taken before g_follow_mutex.
 */
#include "transport/failure.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codec/owned.h"
#include "codec/reply.h"
#include "codec/service_name.h"
#include "texts/error_texts.h"
#include "transport/registry.h"

namespace zelto::transport {

namespace {

struct ThreadEntry {
    uint64_t serial;  // 0: no call recorded since this thread first saw the position
    zelto_failure_t failure;
    uint64_t cut_serial;  // the record whose latest reply was cut; 0: none
    zelto_failure_t cut;  // what the whole of that reply said
};

// Zero-initialised per thread; serials start at 1, so an untouched entry
// never matches a record.
thread_local ThreadEntry t_entries[kMaxConnections];

// Relaxed order is enough, since a serial only has to be unique and publishes no other data.
std::atomic<uint64_t> g_next_serial{1};

struct FollowEntry {
    uint64_t serial;
    // Index 0 is the left arm; the index codec::follow_service_arm gives must agree with the one
    // zelto_get_follow_refusals picks.
    zelto_follow_refusals_t arms[2];
};
std::mutex g_follow_mutex;
FollowEntry g_follow[kMaxConnections];

void copy_reason(char* destination, const char* reason) {
    codec::copy_whole_characters(destination, ZELTO_FAILURE_REASON_CAPACITY, reason);
}

// Handle numbers start at 1, so number 1 gives position 0 and number kMaxConnections the last one.
// Anything else gives -1, which callers must test before indexing.
int position_of(const HandleRecord* record) {
    const int position = static_cast<int>(record->handle_number) - 1;
    return position >= 0 && position < kMaxConnections ? position : -1;
}

}  // namespace

void failure_connection_opened(HandleRecord* record, int position) {
    // The new serial is what retires the old entries of every thread, as no thread can reach
    // another's thread-local table to clear it.
    record->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_follow_mutex);
    g_follow[position] = FollowEntry{};
    g_follow[position].serial = record->serial;
}

void record_outcome(const HandleRecord* record, zelto_failure_kind_t kind, const char* reason) {
    const int position = position_of(record);
    if (position < 0) return;
    ThreadEntry& entry = t_entries[position];
    // The common case on a hot path (a stream of successes) writes nothing.
    if (kind == ZELTO_FAILURE_NONE && entry.serial == record->serial && entry.failure.kind == ZELTO_FAILURE_NONE) {
        return;
    }
    entry.serial = record->serial;
    entry.failure.kind = kind;
    // A success stores an empty reason, so the text of an earlier failure cannot outlive it.
    copy_reason(entry.failure.reason, kind == ZELTO_FAILURE_NONE ? "" : reason);
}

// Takes rwlock itself, so a caller already holding it must use record_outcome instead, as
// set_last_error does under the write lock.
void record_failure(const zelto_handle_t* handle, zelto_failure_kind_t kind, const char* reason) {
    pthread_rwlock_rdlock(&rwlock);
    if (const HandleRecord* record = get_handle_from_zelto_handle(handle)) record_outcome(record, kind, reason);
    pthread_rwlock_unlock(&rwlock);
}

void record_success(const zelto_handle_t* handle) { record_failure(handle, ZELTO_FAILURE_NONE, ""); }

void record_refusal(const zelto_handle_t* handle, const cJSON* reply) {
    char reason[ZELTO_FAILURE_REASON_CAPACITY];
    codec::refusal_reason(reply, reason, sizeof reason);
    record_failure(handle, ZELTO_FAILURE_REFUSED, reason);
}

void note_reply_copied(const HandleRecord* record, const char* whole, size_t length, size_t capacity) {
    const int position = position_of(record);
    if (position < 0) return;
    ThreadEntry& entry = t_entries[position];
    // Dropped before anything else, so a reply that fits also clears the note of an earlier cut
    // one.
    entry.cut_serial = 0;
    // The terminator needs one byte: with a capacity of 256, a reply of 255 bytes fits and one of
    // 256 is cut.
    if (length < capacity) return;
    const codec::Reply read = codec::read_reply(whole);
    if (read.tree == nullptr) return;
    entry.cut_serial = record->serial;
    if (!read.has_success) {
        entry.cut.kind = ZELTO_FAILURE_BAD_REPLY;
        copy_reason(entry.cut.reason, zelto::texts::kReplyIncomplete);
    } else if (!read.success) {
        entry.cut.kind = ZELTO_FAILURE_REFUSED;
        codec::refusal_reason(read.tree.get(), entry.cut.reason, sizeof entry.cut.reason);
    } else {
        entry.cut.kind = ZELTO_FAILURE_TOO_LONG;
        std::snprintf(entry.cut.reason, sizeof entry.cut.reason, zelto::texts::kReplyTooLongFormat, length, capacity);
    }
}

bool record_cut_reply(const zelto_handle_t* handle) {
    bool cut = false;
    pthread_rwlock_rdlock(&rwlock);
    if (const HandleRecord* record = get_handle_from_zelto_handle(handle)) {
        const int position = position_of(record);
        if (position >= 0 && t_entries[position].cut_serial == record->serial) {
            ThreadEntry& entry = t_entries[position];
            // A note is used once; a second call without a new cut reply returns false.
            entry.cut_serial = 0;
            // Not record_failure, which would take rwlock a second time on this thread.
            record_outcome(record, entry.cut.kind, entry.cut.reason);
            cut = true;
        }
    }
    pthread_rwlock_unlock(&rwlock);
    return cut;
}

bool take_follow_reply(const HandleRecord* record, const char* name, const char* message, int length) {
    const int arm = codec::follow_service_arm(name);
    if (arm < 0) return false;
    const int position = position_of(record);
    // The name alone decides that the message is taken: an empty one is kept out of the mailbox
    // but not counted.
    if (position < 0 || length <= 0) return true;
    codec::Tree tree(cJSON_ParseWithLength(message, static_cast<size_t>(length)));
    bool success = false;
    // A message that does not parse, or lacks a boolean "success", counts as a refusal too.
    if (tree != nullptr && codec::read_bool_member(tree.get(), "success", &success) && success) return true;
    char reason[ZELTO_FAILURE_REASON_CAPACITY];
    codec::refusal_reason(tree.get(), reason, sizeof reason);
    std::lock_guard<std::mutex> lock(g_follow_mutex);
    FollowEntry& entry = g_follow[position];
    if (entry.serial != record->serial) return true;  // a reply of a connection already replaced
    zelto_follow_refusals_t& refusals = entry.arms[arm];
    // The count adds up while the reason is replaced: after three refusals it is 3, with the text
    // of the third.
    ++refusals.count;
    copy_reason(refusals.reason, reason);
    return true;
}

}  // namespace zelto::transport

using namespace zelto::transport;

extern "C" {

ZELTO_API bool zelto_get_failure(zelto_handle_t* handle, zelto_failure_t* out) {
    if (out == nullptr) return false;
    zelto_failure_t result{};
    pthread_rwlock_rdlock(&rwlock);
    const HandleRecord* record = get_handle_from_zelto_handle(handle);
    const int position = record != nullptr ? position_of(record) : -1;
    if (position < 0) {
        // Nothing can be recorded for an unregistered handle, so the answer is made up here and
        // the call still returns true.
        result.kind = ZELTO_FAILURE_CONNECTION;
        copy_reason(result.reason, zelto::texts::kNotInitialized);
    } else if (t_entries[position].serial == record->serial) {
        result = t_entries[position].failure;
    }
    pthread_rwlock_unlock(&rwlock);
    *out = result;
    return true;
}

ZELTO_API const char* zelto_failure_kind_name(zelto_failure_kind_t kind) {
    switch (kind) {
        case ZELTO_FAILURE_NONE:
            return "none";
        case ZELTO_FAILURE_REFUSED:
            return "refused";
        case ZELTO_FAILURE_TIMEOUT:
            return "timeout";
        case ZELTO_FAILURE_CONNECTION:
            return "connection";
        case ZELTO_FAILURE_SEND:
            return "send";
        case ZELTO_FAILURE_BAD_ARGUMENT:
            return "bad argument";
        case ZELTO_FAILURE_OUT_OF_LIMITS:
            return "out of limits";
        case ZELTO_FAILURE_NOT_FINITE:
            return "not finite";
        case ZELTO_FAILURE_TOO_LONG:
            return "too long";
        case ZELTO_FAILURE_BAD_REPLY:
            return "bad reply";
        case ZELTO_FAILURE_INTERRUPTED:
            return "interrupted";
        case ZELTO_FAILURE_NOT_SENT:
            return "not sent";
    }
    // Reached only by a value outside the cases above, such as a cast integer.
    return "unknown";
}

ZELTO_API bool zelto_get_follow_refusals(zelto_handle_t* handle, zelto_arm_t arm, zelto_follow_refusals_t* out) {
    if (out == nullptr) return false;
    zelto_follow_refusals_t result{};
    pthread_rwlock_rdlock(&rwlock);
    const HandleRecord* record = get_handle_from_zelto_handle(handle);
    const int position = record != nullptr ? position_of(record) : -1;
    if (position >= 0) {
        std::lock_guard<std::mutex> lock(g_follow_mutex);
        // On a differing serial the result stays zeroed and the call still succeeds.
        if (g_follow[position].serial == record->serial)
            result = g_follow[position].arms[arm == ZELTO_ARM_LEFT ? 0 : 1];
    }
    pthread_rwlock_unlock(&rwlock);
    // Without a usable record `out` is left untouched.
    if (position < 0) return false;
    *out = result;
    return true;
}

}  // extern "C"
