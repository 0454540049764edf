// Joint vectors and joint limits of one simulated seven-joint arm.
#ifndef ZELTO_TOOLS_SIM_JOINTS_H
#define ZELTO_TOOLS_SIM_JOINTS_H

#include <array>
#include <cstddef>

namespace zelto::sim {

constexpr std::size_t kJointCount = 7;
using Joints = std::array<double, kJointCount>;

struct JointLimits {
    Joints lower{};
    Joints upper{};

    // Inclusive bounds; a NaN angle never counts as inside.
    bool contains(const Joints& q) const {
        for (std::size_t i = 0; i < kJointCount; ++i) {
            if (!(q[i] >= lower[i] && q[i] <= upper[i])) return false;
        }
        return true;
    }

    bool is_ordered() const {
        for (std::size_t i = 0; i < kJointCount; ++i) {
            if (!(lower[i] <= upper[i])) return false;
        }
        return true;
    }
};

}  // namespace zelto::sim

#endif
