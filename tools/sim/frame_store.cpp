/*
 * Keeps named frames in a list and remembers the current one by name, so a new value set under
 * that name takes effect at once and list growth cannot leave a stale reference. The constructor
 * adds the default frame, and set() and remove() refuse to touch it, so the list is never empty
 * and current() has a first entry to fall back on.
 */
#include "frame_store.h"

#include <algorithm>

namespace zelto::sim {

FrameStore::FrameStore() : frames_{{kDefaultName, KDL::Frame::Identity()}}, current_(kDefaultName) {}

const NamedFrame* FrameStore::find(const std::string& name) const {
    auto it = std::find_if(frames_.begin(), frames_.end(), [&](const NamedFrame& f) { return f.name == name; });
    return it == frames_.end() ? nullptr : &*it;
}

const NamedFrame& FrameStore::current() const {
    const NamedFrame* frame = find(current_);
    return frame ? *frame : frames_.front();
}

std::string FrameStore::set(const std::string& name, const KDL::Frame& frame) {
    if (name.empty()) return "Frame name is empty";
    if (name.size() > kMaxNameLength) return "Frame name is longer than 63 characters";
    if (name == kDefaultName) return "The default frame cannot be changed";
    for (NamedFrame& f : frames_) {
        if (f.name == name) {
            f.frame = frame;
            return {};
        }
    }
    // Existing names were handled above, so a full table still accepts new values for them. The
    // default frame takes one of the 32 places.
    if (frames_.size() >= kMaxFrames) return "Frame table is full";
    frames_.push_back({name, frame});
    return {};
}

std::string FrameStore::select(const std::string& name) {
    if (!find(name)) return "Unknown frame";
    current_ = name;
    return {};
}

std::string FrameStore::remove(const std::string& name) {
    if (name == kDefaultName) return "The default frame cannot be deleted";
    auto it = std::find_if(frames_.begin(), frames_.end(), [&](const NamedFrame& f) { return f.name == name; });
    if (it == frames_.end()) return "Unknown frame";
    frames_.erase(it);
    if (current_ == name) current_ = kDefaultName;
    return {};
}

}  // namespace zelto::sim
