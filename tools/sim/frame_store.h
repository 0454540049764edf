// Named frames of one arm (tool frames or work frames), one of them current.
#ifndef ZELTO_TOOLS_SIM_FRAME_STORE_H
#define ZELTO_TOOLS_SIM_FRAME_STORE_H

#include <kdl/frames.hpp>
#include <string>
#include <vector>

namespace zelto::sim {

struct NamedFrame {
    std::string name;
    KDL::Frame frame;
};

class FrameStore {
public:
    static constexpr std::size_t kMaxFrames = 32;
    static constexpr std::size_t kMaxNameLength = 63;
    static constexpr const char* kDefaultName = "default";

    FrameStore();

    // Each returns an empty text on success, otherwise the reason for refusing.
    std::string set(const std::string& name, const KDL::Frame& frame);
    std::string select(const std::string& name);
    std::string remove(const std::string& name);

    const NamedFrame* find(const std::string& name) const;
    const NamedFrame& current() const;
    const std::vector<NamedFrame>& all() const { return frames_; }

private:
    std::vector<NamedFrame> frames_;  // "default" first, then in creation order
    std::string current_;
};

}  // namespace zelto::sim

#endif
