/**
 * @file zelto/client/subscriptions.hpp
 * @brief Per-connection state subscriptions of the C++ client layer (an
 *        addition beside zelto_api.hpp).
 *
 * The flat interface has one state callback for the whole process
 * (zelto_start_state_monitor).  The dispatcher here owns it while at least
 * one subscription exists: it turns the monitor on with the first
 * subscription (that call then waits the flat function's 100 ms) and off
 * with the last, and hands each state only to the subscribers of the
 * connection it belongs to.  A program that uses subscriptions should not
 * start or stop the flat monitor itself.
 *
 * Callables run on the library's state thread, one after another; while they
 * run no datagram is read, so they should be short.  An exception escaping a
 * callable is caught there (nothing may cross into the library's thread) and
 * the subscription stays.  One dispatcher exists per program image that
 * includes this header.
 *
 * The flat monitor does not say which controller a state came from; a state
 * goes to the connections whose latest state it is.  So a state that is
 * byte for byte the latest state of another controller too (same timestamp,
 * same values) reaches that controller's subscribers as well.
 */
#ifndef ZELTO_CLIENT_SUBSCRIPTIONS_HPP
#define ZELTO_CLIENT_SUBSCRIPTIONS_HPP

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "zelto/client/types.hpp"

namespace zelto::client {

/** Process-wide hand-out of the flat monitor's states to per-connection callables. */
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
     * [blocking, 100 ms when it turns the monitor on, else non-blocking]
     * Registers @p callback for the states of @p handle.
     * @return the subscription's id (never 0), or 0 when the monitor could not be started.
     */
    uint64_t add(zelto_handle_t* handle, Callback callback) {
        uint64_t id = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(entries_mutex_);
            id = next_id_++;
            entries_.push_back({id, handle, std::move(callback), true});
            ++active_;
        }
        if (!sync_monitor()) {
            remove(id);
            return 0;
        }
        return id;
    }

    /**
     * [blocking, until a delivery under way on the state thread has returned]
     * Ends subscription @p id: on return its callable is not called again
     * (unless this runs inside a callable on the state thread, where the one
     * under way finishes).  Unknown ids are ignored.
     */
    void remove(uint64_t id) {
        remove_if([id](const Entry& entry) { return entry.id == id; });
    }

    /** As remove(), for every subscription of @p handle. */
    void remove_all_of(zelto_handle_t* handle) {
        remove_if([handle](const Entry& entry) { return entry.handle == handle; });
    }

    /** Moves every subscription of @p old to @p fresh (a reconnect's new handle). */
    void rebind(zelto_handle_t* old, zelto_handle_t* fresh) {
        std::lock_guard<std::recursive_mutex> lock(entries_mutex_);
        for (Entry& entry : entries_) {
            if (entry.handle == old) entry.handle = fresh;
        }
    }

    /** [non-blocking] True while subscription @p id delivers. */
    bool contains(uint64_t id) {
        std::lock_guard<std::recursive_mutex> lock(entries_mutex_);
        for (const Entry& entry : entries_) {
            if (entry.id == id) return entry.active;
        }
        return false;
    }

    /** [non-blocking] The number of subscriptions. */
    size_t size() const noexcept { return active_.load(); }

private:
    struct Entry {
        uint64_t id;
        zelto_handle_t* handle;
        Callback callback;
        bool active;
    };

    StateDispatcher() = default;

    template <typename Match>
    void remove_if(Match match) {
        std::vector<Entry> removed;  // destroyed outside the lock
        {
            std::lock_guard<std::recursive_mutex> lock(entries_mutex_);
            for (Entry& entry : entries_) {
                if (entry.active && match(entry)) {
                    entry.active = false;
                    --active_;
                }
            }
            if (delivering_ == 0) compact(removed);
        }
        sync_monitor();
    }

    // Called with entries_mutex_ held and no delivery under way.
    void compact(std::vector<Entry>& removed) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->active) {
                ++it;
            } else {
                removed.push_back(std::move(*it));
                it = entries_.erase(it);
            }
        }
    }

    // Brings the flat monitor in line with the number of subscriptions.  It
    // never takes entries_mutex_, so a callable may subscribe or unsubscribe.
    bool sync_monitor() {
        std::lock_guard<std::mutex> lock(switch_mutex_);
        const bool wanted = size() > 0;
        if (wanted && !monitoring_) {
            monitoring_ = zelto_start_state_monitor(&StateDispatcher::deliver, &StateDispatcher::ignore_error);
            return monitoring_;
        }
        if (!wanted && monitoring_) {
            zelto_stop_state_monitor();
            monitoring_ = false;
        }
        return true;
    }

    static void ignore_error(int, const char*) {}

    // The flat monitor hands over the state it has just stored for one
    // connection, so its subscribers are those whose latest state equals it.
    // No datagram is read meanwhile, so that state cannot change under us.
    static void deliver(const zelto_full_state_t* state) {
        if (state == nullptr) return;
        StateDispatcher& self = instance();
        std::lock_guard<std::recursive_mutex> lock(self.entries_mutex_);
        ++self.delivering_;
        zelto_handle_t* matched[ZELTO_MAX_CONNECTIONS * 2] = {};
        bool matches[ZELTO_MAX_CONNECTIONS * 2] = {};
        size_t known = 0;
        // By index: a callable may subscribe (append) while this runs.
        for (size_t i = 0; i < self.entries_.size(); ++i) {
            if (!self.entries_[i].active) continue;
            zelto_handle_t* handle = self.entries_[i].handle;
            bool belongs = false;
            size_t k = 0;
            while (k < known && matched[k] != handle) ++k;
            if (k < known) {
                belongs = matches[k];
            } else {
                zelto_full_state_t latest;
                belongs = zelto_get_current_state(handle, &latest) && std::memcmp(&latest, state, sizeof latest) == 0;
                if (known < sizeof matched / sizeof matched[0]) {
                    matched[known] = handle;
                    matches[known++] = belongs;
                }
            }
            if (!belongs) continue;
            try {
                self.entries_[i].callback(*state);
            } catch (...) {
                // Nothing may cross into the library's thread.
            }
        }
        --self.delivering_;
        if (self.delivering_ == 0) {
            std::vector<Entry> removed;
            self.compact(removed);
        }
    }

    std::recursive_mutex entries_mutex_;  // held while callables run
    // A deque: a callable that subscribes appends while it runs, and
    // appending must not move the entry (and the callable) under way.
    std::deque<Entry> entries_;
    uint64_t next_id_ = 1;
    int delivering_ = 0;
    std::atomic<size_t> active_{0};
    std::mutex switch_mutex_;
    bool monitoring_ = false;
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
    /**
     * [blocking, while a delivery is under way on the state thread] True
     * until reset(), a move away, or its controller closing.
     */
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
