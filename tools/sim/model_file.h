// Reads the plain-text arm description (see models/arm7.dh for the format).
#ifndef ZELTO_TOOLS_SIM_MODEL_FILE_H
#define ZELTO_TOOLS_SIM_MODEL_FILE_H

#include <array>
#include <string>

#include "joints.h"

namespace zelto::sim {

struct DhJoint {
    double a = 0, alpha = 0, d = 0, theta = 0;
    double max_velocity = 0, max_acceleration = 0;
};

struct ArmParameters {
    std::array<DhJoint, kJointCount> joints{};
    JointLimits limits;
    Joints home{};
    double linear_velocity = 0.5;
    double linear_acceleration = 2.0;
    double rotation_radius = 0.2;
};

// Parses the text of a model file.  On failure returns false and puts a
// message naming the line into `error`.
bool parse_model(const std::string& text, ArmParameters& parameters, std::string& error);

// Reads and parses the file at `path`.
bool load_model_file(const std::string& path, ArmParameters& parameters, std::string& error);

}  // namespace zelto::sim

#endif
