// Writing a joint recording as CSV and as an SVG plot.
#pragma once

#include <string>
#include <vector>

#include "state_recorder.h"

namespace zelto_cli {

// Columns: time_s, left_j1..left_j7, right_j1..right_j7.
bool write_joint_csv(const std::string& path, const std::vector<JointSample>& samples);
// One panel per arm, one line per joint.
bool write_joint_svg(const std::string& path, const std::vector<JointSample>& samples);

}  // namespace zelto_cli
