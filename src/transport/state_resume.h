// The opt-in that keeps a connection's state stream going across a
// controller restart (zelto_set_state_resume): silence detection, the hello
// said again while silent, and the SILENT / RESUMED events.
//
// The setting is written by any thread; the silence bookkeeping belongs to
// the state thread.  All of it is atomic so that a reconnect can carry it
// over to the new record under rwlock (write) while the thread runs.
#ifndef ZELTO_TRANSPORT_STATE_RESUME_H
#define ZELTO_TRANSPORT_STATE_RESUME_H

#include <atomic>
#include <cstdint>

struct HandleRecord;

namespace zelto::transport {

struct StateResume {
    std::atomic<int> silence_ms{0};    // 0: off
    std::atomic<int64_t> since_ns{0};  // when it was switched on: silence counts from here without a state
    std::atomic<bool> silent{false};   // SILENT told, RESUMED not yet
    std::atomic<int64_t> hello_ns{0};  // the latest hello said while silent

    void copy_from(const StateResume& other) {
        silence_ms.store(other.silence_ms.load());
        since_ns.store(other.since_ns.load());
        silent.store(other.silent.load());
        hello_ns.store(other.hello_ns.load());
    }
};

// Looks at every connection that opted in: tells listeners of a new
// silence, says the hello again where it is due.  Returns how long the
// state thread may wait before it must look again (ms, at most `longest`).
// State thread only; takes rwlock (read) itself.
int check_state_silences(int64_t now_ns, int longest);

// Called by the state thread for each connection that receives a state,
// before its listeners are told of it: tells them RESUMED when the stream
// had gone silent.  The record is pinned.
void note_state_arrival(HandleRecord* record, int64_t received_ns);

}  // namespace zelto::transport

#endif
