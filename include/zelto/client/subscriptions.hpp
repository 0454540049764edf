/**
 * @file zelto/client/subscriptions.hpp
 * @brief Per-connection state subscriptions of the C++ client layer (an
 *        addition beside zelto_api.hpp).
 *
 * Each subscription is a state listener of its connection
 * (zelto_state_listener.h): it receives the datagrams of that connection's
 * controller only, with the time each was received, whatever other
 * controllers send and whatever else in the process (another program image,
 * an embedded interpreter, the flat monitor) subscribes.  The process-wide
 * flat monitor (zelto_start_state_monitor) is left alone.
 *
 * Callables run on the library's state thread, one after another; while they
 * run no datagram is read, so they should be short.  An exception escaping a
 * callable is caught there (nothing may cross into the library's thread) and
 * the subscription stays.
 */
#ifndef ZELTO_CLIENT_SUBSCRIPTIONS_HPP
#define ZELTO_CLIENT_SUBSCRIPTIONS_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "zelto/client/types.hpp"
#include "zelto_state_listener.h"

namespace zelto::client {

/** The subscriptions of the process's controllers, each a listener of its connection. */
class StateDispatcher {
public:
    /** Called with each state, on the library's state thread. */
    using Callback = std::function<void(const State&)>;

    /** The one dispatcher; never destroyed, so the state thread can never meet a dead one. */
    static StateDispatcher& instance() {
        static StateDispatcher* dispatcher = new StateDispatcher();
        return *dispatcher;
    }

    /**
     * [non-blocking] Registers @p callback for the states of @p handle.
     * @return the subscription's id (never 0), or 0 when the connection takes no listener.
     */
    uint64_t add(zelto_handle_t* handle, Callback callback) {
        Entry* entry = new Entry{handle, std::move(callback), 0, false};
        // The listener may run before the entry is filed: it needs nothing filed.
        entry->listener = zelto_add_state_listener(handle, &StateDispatcher::deliver, entry);
        if (entry->listener == 0) {
            delete entry;
            return 0;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t id = next_id_++;
        entries_.emplace(id, entry);
        return id;
    }

    /**
     * [blocking, until a delivery under way on the state thread has returned]
     * Ends subscription @p id: on return its callable is not called again
     * (inside a callable on the state thread, the one under way finishes).
     * Unknown ids are ignored.
     */
    void remove(uint64_t id) {
        const auto moving = wait_for_moves();
        Entry* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = entries_.find(id);
            if (found == entries_.end()) return;
            entry = found->second;
            entries_.erase(found);
        }
        end(entry);
    }

    /** As remove(), for every subscription of @p handle. */
    void remove_all_of(zelto_handle_t* handle) {
        const auto moving = wait_for_moves();
        std::vector<Entry*> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->second->handle == handle) {
                    ended.push_back(it->second);
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Entry* entry : ended) end(entry);
    }

    /**
     * Held by a reconnect across zelto_reconnect() and rebind(): its
     * listeners are then on the new handle while their entries still name the
     * old one, so removals wait (a removal from inside a callable, on the
     * state thread, does not: a reconnect may wait for that thread).
     */
    std::unique_lock<std::mutex> hold_moves() { return std::unique_lock<std::mutex>(move_mutex_); }

    /**
     * [non-blocking] Files every subscription of @p old under @p fresh, a
     * reconnect's new handle, which has taken over their listeners
     * (zelto_reconnect()).
     */
    void rebind(zelto_handle_t* old, zelto_handle_t* fresh) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, entry] : entries_) {
            if (entry->handle == old) entry->handle = fresh;
        }
    }

    /** [non-blocking] True while subscription @p id delivers. */
    bool contains(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.count(id) != 0;
    }

    /** [non-blocking] The number of subscriptions. */
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        zelto_handle_t* handle;
        Callback callback;
        int listener;
        bool ended_while_running;  // only ever touched on the state thread
    };

    StateDispatcher() = default;

    std::unique_lock<std::mutex> wait_for_moves() {
        std::unique_lock<std::mutex> lock(move_mutex_, std::defer_lock);
        if (running() == nullptr) lock.lock();
        return lock;
    }

    // The entry whose callable the state thread is running (per thread, so
    // only ever the state thread's).
    static Entry*& running() {
        static thread_local Entry* entry = nullptr;
        return entry;
    }

    // Removes the listener (waiting for a call under way unless this is that
    // call) and frees the entry, or leaves that to the call under way.
    static void end(Entry* entry) {
        zelto_remove_state_listener(entry->handle, entry->listener);
        if (running() == entry) {
            entry->ended_while_running = true;
        } else {
            delete entry;
        }
    }

    static void deliver(zelto_handle_t*, zelto_state_event_t event, const zelto_full_state_t* state,
                        int64_t received_ns, void* user) {
        if (event != ZELTO_STATE_EVENT_STATE || state == nullptr) return;
        Entry* entry = static_cast<Entry*>(user);
        const State delivered = State::from_flat(*state, received_ns);
        Entry* outer = std::exchange(running(), entry);
        try {
            entry->callback(delivered);
        } catch (...) {
            // Nothing may cross into the library's thread.
        }
        running() = outer;
        if (entry->ended_while_running) delete entry;
    }

    std::mutex move_mutex_;  // a reconnect moving listeners (hold_moves); taken before mutex_
    std::mutex mutex_;       // guards entries_ and next_id_; never held while a callable runs
    std::map<uint64_t, Entry*> entries_;
    uint64_t next_id_ = 1;
};

/**
 * Ends one subscription when destroyed or reset; move-only.  Made by
 * Controller::subscribe().  Outliving its controller is harmless: the
 * controller ends its subscriptions when it closes.
 */
class Subscription {
public:
    /** An empty token, as a moved-from one is: it ends nothing. */
    Subscription() = default;
    /** Takes over the dispatcher's subscription @p id (Controller::subscribe() makes it). */
    explicit Subscription(uint64_t id) : id_(id) {}
    /** Ends the subscription, as reset() does. */
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    /** Takes over @p other's subscription; @p other is left empty. */
    Subscription(Subscription&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    /** Ends this token's subscription (as reset() does), then takes over @p other's; @p other is left empty. */
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    /** [non-blocking] True until reset(), a move away, or its controller closing. */
    bool active() const { return id_ != 0 && StateDispatcher::instance().contains(id_); }
    /**
     * [blocking, until a delivery under way has returned] Ends the
     * subscription; on return its callable is not called again (see
     * StateDispatcher::remove for the one exception).
     */
    void reset() {
        if (id_ != 0) StateDispatcher::instance().remove(std::exchange(id_, 0));
    }

private:
    uint64_t id_ = 0;
};

}  // namespace zelto::client

#endif
