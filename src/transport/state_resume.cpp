// Keeping a connection's state stream going across a controller restart.
// The locking rules of the whole connection layer are in registry.h.
#include "transport/state_resume.h"

#include <algorithm>
#include <ctime>

#include "transport/failure.h"
#include "transport/registry.h"
#include "transport/state_channel.h"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"

namespace zelto::transport {

namespace {

constexpr int64_t kNsPerMs = 1000000;

int64_t monotonic_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Milliseconds from `now` until `due`, rounded up so a wait never ends just
// before it (which would spin), and at least 0.
int ms_until(int64_t due, int64_t now) {
    if (due <= now) return 0;
    return static_cast<int>((due - now + kNsPerMs - 1) / kNsPerMs);
}

}  // namespace

int check_state_silences(int64_t now_ns, int longest) {
    RecordPin told[kMaxConnections];
    int64_t told_latest[kMaxConnections] = {};
    int told_count = 0;
    int wait = longest;
    pthread_rwlock_rdlock(&rwlock);
    for (HandleRecord* record : gHandleList) {
        if (record == nullptr || record->command_only) continue;
        StateResume& resume = record->resume;
        const int silence_ms = resume.silence_ms.load(std::memory_order_acquire);
        if (silence_ms <= 0) continue;
        const int64_t silence = static_cast<int64_t>(silence_ms) * kNsPerMs;
        if (resume.silent.load(std::memory_order_acquire)) {
            // Said again at most once per silence span, for as long as it lasts.
            const int64_t due = resume.hello_ns.load(std::memory_order_relaxed) + silence;
            if (now_ns >= due) {
                send_hello_locked(record);
                resume.hello_ns.store(now_ns, std::memory_order_relaxed);
                wait = std::min(wait, silence_ms);
            } else {
                wait = std::min(wait, ms_until(due, now_ns));
            }
            continue;
        }
        pthread_mutex_lock(&record->state_mutex);
        const int64_t latest = record->latest_received_ns;
        pthread_mutex_unlock(&record->state_mutex);
        const int64_t due = std::max(latest, resume.since_ns.load(std::memory_order_relaxed)) + silence;
        if (now_ns < due) {
            wait = std::min(wait, ms_until(due, now_ns));
            continue;
        }
        resume.silent.store(true, std::memory_order_release);
        send_hello_locked(record);
        resume.hello_ns.store(now_ns, std::memory_order_relaxed);
        wait = std::min(wait, silence_ms);
        told_latest[told_count] = latest;
        told[told_count++] = RecordPin(record);
    }
    pthread_rwlock_unlock(&rwlock);
    // Outside every lock: listeners may call back into the library.
    for (int i = 0; i < told_count; ++i) {
        HandleRecord* record = told[i].get();
        record->listeners.deliver(&record->handle, ZELTO_STATE_EVENT_SILENT, nullptr, told_latest[i]);
    }
    return wait;
}

void note_state_arrival(HandleRecord* record, int64_t received_ns) {
    if (!record->resume.silent.exchange(false, std::memory_order_acq_rel)) return;
    record->listeners.deliver(&record->handle, ZELTO_STATE_EVENT_RESUMED, nullptr, received_ns);
}

}  // namespace zelto::transport

using namespace zelto::transport;

extern "C" {

ZELTO_API bool zelto_set_state_resume(zelto_handle_t* handle, int silence_ms) {
    const bool in_range =
        silence_ms == 0 || (silence_ms >= ZELTO_STATE_RESUME_MIN_MS && silence_ms <= ZELTO_STATE_RESUME_MAX_MS);
    pthread_rwlock_rdlock(&rwlock);
    HandleRecord* record = get_handle_from_zelto_handle(handle);
    const bool ok = record != nullptr && !record->command_only && in_range;
    if (ok) {
        StateResume& resume = record->resume;
        resume.since_ns.store(monotonic_now_ns(), std::memory_order_relaxed);
        if (silence_ms == 0) resume.silent.store(false, std::memory_order_relaxed);
        resume.silence_ms.store(silence_ms, std::memory_order_release);
    }
    if (record != nullptr) {
        record_outcome(record, ok ? ZELTO_FAILURE_NONE : ZELTO_FAILURE_BAD_ARGUMENT,
                       ok                     ? ""
                       : record->command_only ? "a command-only connection receives no state"
                                              : "silence out of range");
    }
    pthread_rwlock_unlock(&rwlock);
    // The state thread's next wait must take the new setting into account.
    if (ok) wake_state_thread();
    return ok;
}

}  // extern "C"
