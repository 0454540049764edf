#include "transport/last_error.h"

#include <cstring>

#include "texts/error_texts.h"
#include "transport/failure.h"
#include "transport/registry.h"

using namespace zelto::transport;

void set_last_error(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* text) {
    set_last_error(handle, kind, text, text);
}

void set_last_error(zelto_handle_t* handle, zelto_failure_kind_t kind, const char* text, const char* reason) {
    pthread_rwlock_wrlock(&rwlock);
    if (HandleRecord* record = get_handle_from_zelto_handle(handle)) {
        std::strncpy(record->last_error, text, kLastErrorCapacity - 1);
        record->last_error[kLastErrorCapacity - 1] = '\0';
        record_outcome(record, kind, reason);
    }
    pthread_rwlock_unlock(&rwlock);
}

extern "C" ZELTO_API const char* zelto_get_last_error(zelto_handle_t* handle) {
    // A per-thread copy for each handle position: the text returned for one
    // handle stays put while this thread reads another handle's, can neither
    // tear while another thread stores a new one nor vanish when the handle
    // is released.  It changes when this thread reads that position again.
    thread_local char copies[kMaxConnections][kLastErrorCapacity];
    if (handle == nullptr) return zelto::texts::kNotInitialized;
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    // A connection the library ended because a send was cut still tells why.
    const bool usable = record != nullptr && ((record->handle.id >= 1 && record->handle.id <= kMaxConnections) ||
                                              record->ended_by_send.load(std::memory_order_acquire));
    char* copy = usable ? copies[record->handle_number - 1] : nullptr;
    if (usable) std::memcpy(copy, record->last_error, kLastErrorCapacity);
    pthread_rwlock_unlock(&rwlock);
    return usable ? copy : zelto::texts::kNotInitialized;
}
