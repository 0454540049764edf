// The state listeners of one connection.  The locking rules of the whole
// connection layer are in registry.h.
#include "transport/state_listeners.h"

#include <atomic>
#include <limits>

namespace zelto::transport {

namespace {

std::atomic<int> g_next_listener_id{1};
thread_local bool t_state_thread = false;

}  // namespace

void StateListeners::mark_state_thread() { t_state_thread = true; }
bool StateListeners::on_state_thread() { return t_state_thread; }

void StateListeners::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    count_ = 0;
}

int StateListeners::index_of(int id) const {
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].id == id) return i;
    }
    return -1;
}

int StateListeners::add(zelto_state_listener_t fn, void* user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || count_ == kMaxStateListeners) return 0;
    // Ids are never reused, so a stale id never removes a later listener;
    // after 2^31 - 1 registrations there are none left.
    int id = g_next_listener_id.load(std::memory_order_relaxed);
    do {
        if (id == std::numeric_limits<int>::max()) return 0;
    } while (!g_next_listener_id.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
    entries_[count_++] = {id, fn, user};
    return id;
}

bool StateListeners::remove(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int index = index_of(id);
    if (index < 0) return false;
    for (int i = index; i + 1 < count_; ++i) entries_[i] = entries_[i + 1];
    --count_;
    // On the state thread the call under way, if any, is the caller's own.
    if (!t_state_thread) call_ended_.wait(lock, [this, id] { return running_ != id; });
    return true;
}

void StateListeners::take_all(StateListeners& other) {
    // One list's mutex at a time: each is a leaf lock.
    StateListener moved[kMaxStateListeners];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(other.mutex_);
        count = other.count_;
        for (int i = 0; i < count; ++i) moved[i] = other.entries_[i];
        other.count_ = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count && count_ < kMaxStateListeners; ++i) entries_[count_++] = moved[i];
}

void StateListeners::deliver(zelto_handle_t* handle, zelto_state_event_t event, const zelto_full_state_t* state,
                             int64_t received_ns) {
    StateListener snapshot[kMaxStateListeners];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) return;
        count = count_;
        for (int i = 0; i < count; ++i) snapshot[i] = entries_[i];
    }
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (index_of(snapshot[i].id) < 0) continue;  // removed since the snapshot
            running_ = snapshot[i].id;
        }
        snapshot[i].fn(handle, event, state, received_ns, snapshot[i].user);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = 0;
        }
        call_ended_.notify_all();
    }
}

}  // namespace zelto::transport
