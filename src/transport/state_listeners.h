// The state listeners of one connection (zelto_state_listener.h).
//
// Each record owns one list.  Its mutex is a leaf lock (registry.h): held
// only to change the list or to mark which listener the state thread is
// calling, never while a listener runs.
#ifndef ZELTO_TRANSPORT_STATE_LISTENERS_H
#define ZELTO_TRANSPORT_STATE_LISTENERS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zelto_state_listener.h"

namespace zelto::transport {

constexpr int kMaxStateListeners = 64;

struct StateListener {
    int id;
    zelto_state_listener_t fn;
    void* user;
};

class StateListeners {
public:
    // The new listener's id (> 0, unique within the process run), or 0 when the list is full.
    int add(zelto_state_listener_t fn, void* user);
    // False when `id` is not registered here.  Waits for a call of it under
    // way unless called on the state thread.
    bool remove(int id);
    // Calls every listener registered now, in registration order; one that
    // is removed meanwhile is skipped.  State thread only.
    void deliver(zelto_handle_t* handle, zelto_state_event_t event, const zelto_full_state_t* state,
                 int64_t received_ns);

    // Moves every listener of `other` here, ids kept (a reconnect's new
    // record takes the old one's); `other` is left empty.  A call under way
    // on the old list may still finish after this returns.
    void take_all(StateListeners& other);

    // Empties the list and refuses later additions (the connection is closing).
    void close();

    // Marks the calling thread as the state thread (for remove's wait).
    static void mark_state_thread();
    static bool on_state_thread();

private:
    int index_of(int id) const;

    std::mutex mutex_;
    std::condition_variable call_ended_;
    StateListener entries_[kMaxStateListeners] = {};
    int count_ = 0;
    int running_ = 0;  // the id the state thread is calling, 0 when none
    bool closed_ = false;
};

}  // namespace zelto::transport

#endif
