/*
 * Keys each stream client by IPv4 address and port. refused records a run of failed sends on an
 * entry, hello clears it, and expire drops entries whose run is long enough and still recent. The
 * `now` values must share one clock that is never negative, because a negative start means no
 * refusals.
 */
#include "subscribers.h"

#include <algorithm>

namespace zelto::sim {

Subscribers::Entry* Subscribers::find(const sockaddr_in& address) {
    for (Entry& e : entries_) {
        if (e.address.sin_addr.s_addr == address.sin_addr.s_addr && e.address.sin_port == address.sin_port) return &e;
    }
    return nullptr;
}

bool Subscribers::hello(const sockaddr_in& address) {
    if (Entry* known = find(address)) {
        known->refused_since = known->last_refused = -1;
        return true;
    }
    if (entries_.size() < kMaxSubscribers) {
        entries_.push_back({address, -1, -1});
        return true;
    }
    // Full: only a subscriber that no longer listens gives up its place.
    auto gone = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        // Entries without refusals sort last, so the minimum is the one refused since the earliest
        // time, if there is one.
        if ((a.refused_since < 0) != (b.refused_since < 0)) return b.refused_since < 0;
        return a.refused_since < b.refused_since;
    });
    if (gone->refused_since < 0) return false;
    *gone = {address, -1, -1};
    return true;
}

void Subscribers::refused(const sockaddr_in& address, double now) {
    Entry* e = find(address);
    if (!e) return;
    // Refusals at 10, 11 and 12 keep the start at 10; one at 14.5 moves it to 14.5.
    if (e->refused_since < 0 || now - e->last_refused > kRefusalGapSeconds) e->refused_since = now;
    e->last_refused = now;
}

std::vector<sockaddr_in> Subscribers::expire(double now) {
    std::vector<sockaddr_in> dropped;
    auto quiet = [&](const Entry& e) {
        // A run whose last refusal is older than the gap no longer counts, however long it was.
        return e.refused_since >= 0 && now - e.last_refused <= kRefusalGapSeconds &&
               e.last_refused - e.refused_since >= quiet_seconds_;
    };
    for (const Entry& e : entries_) {
        if (quiet(e)) dropped.push_back(e.address);
    }
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), quiet), entries_.end());
    return dropped;
}

}  // namespace zelto::sim
