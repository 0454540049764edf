#include "transport/mailbox.h"

#include <cstdlib>
#include <cstring>

#include "transport/failure.h"
#include "transport/registry.h"

namespace zelto::transport {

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

static bool name_matches(const MailboxSlot& slot, const char* name) {
    return slot.in_use == 1 && std::strncmp(slot.name, name, kMailboxNameCapacity) == 0;
}

int claim_locked(ResponseMailbox* mailbox, const char* awaited, char* destination, int capacity) {
    for (MailboxSlot& slot : mailbox->slots) {
        if (!name_matches(slot, awaited)) continue;
        int length = slot.length < capacity - 1 ? slot.length : capacity - 1;
        std::memcpy(destination, slot.payload, static_cast<size_t>(length));
        destination[length] = '\0';
        std::memset(&slot, 0, sizeof slot);
        return length;
    }
    return -1;
}

void discard_locked(ResponseMailbox* mailbox, const char* name) {
    for (MailboxSlot& slot : mailbox->slots) {
        if (name_matches(slot, name)) std::memset(&slot, 0, sizeof slot);
    }
}

bool is_awaited_locked(const ResponseMailbox* mailbox, const char* name) {
    for (int i = 0; i < mailbox->awaited_count; ++i) {
        if (std::strncmp(mailbox->awaited[i], name, kMailboxNameCapacity) == 0) return true;
    }
    return false;
}

bool add_awaited_locked(ResponseMailbox* mailbox, const char* name) {
    if (mailbox->awaited_count == kMaxAwaitedNames) return false;
    char* entry = mailbox->awaited[mailbox->awaited_count++];
    std::strncpy(entry, name, kMailboxNameCapacity - 1);
    entry[kMailboxNameCapacity - 1] = '\0';
    return true;
}

void remove_awaited_locked(ResponseMailbox* mailbox, const char* name) {
    for (int i = 0; i < mailbox->awaited_count; ++i) {
        if (std::strncmp(mailbox->awaited[i], name, kMailboxNameCapacity) != 0) continue;
        --mailbox->awaited_count;
        std::memcpy(mailbox->awaited[i], mailbox->awaited[mailbox->awaited_count], kMailboxNameCapacity);
        std::memset(mailbox->awaited[mailbox->awaited_count], 0, kMailboxNameCapacity);
        return;
    }
}

}  // namespace zelto::transport

using namespace zelto::transport;

// Reads the message's name: its "service" text, else its "command" text.
// Returns false when the bytes are not JSON.
static bool read_message_name(const char* message, int length, char* name) {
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

void add_str_to_fifo(HandleRecord* record, const char* message, int length) {
    if (record == nullptr || record->mailbox == nullptr || message == nullptr || length <= 0) return;
    if (length > kMailboxPayloadCapacity - 1) length = kMailboxPayloadCapacity - 1;
    // The name is read before a slot is chosen, so that bytes which are not
    // JSON can never evict a filed reply.
    char name[kMailboxNameCapacity] = {};
    const bool parsed = read_message_name(message, length, name);
    // Nobody awaits a follow target's reply; it is counted, not filed.
    if (parsed && take_follow_reply(record, name, message, length)) return;

    ResponseMailbox* mailbox = record->mailbox;
    pthread_mutex_lock(&mailbox->mutex);
    const uint64_t counter = ++mailbox->message_counter;
    if (parsed) {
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
        std::memcpy(chosen->name, name, sizeof name);
        std::memcpy(chosen->payload, message, static_cast<size_t>(length));
        chosen->payload[length] = '\0';
        chosen->age_stamp = counter;
        chosen->length = length;
        chosen->in_use = 1;
    }
    pthread_mutex_unlock(&mailbox->mutex);
    // Woken after the unlock, so a waiter never wakes only to block on the
    // mutex still held here.  The caller's pin keeps the mailbox alive.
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
