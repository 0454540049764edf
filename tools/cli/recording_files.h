// Writing a joint recording as CSV and as an SVG plot.
#pragma once

#include <string>
#include <vector>

#include "state_recorder.h"

namespace zelto_cli {

// Columns: time_s, left_j1..left_j7, right_j1..right_j7, gap_s.  gap_s is
// the pause before a sample that follows a gap in the stream (longer than a
// few typical periods), else 0: a gap is marked, never filled in.
bool write_joint_csv(const std::string& path, const std::vector<JointSample>& samples);
// One panel per arm, one line per joint, broken at every gap; y in rad.
bool write_joint_svg(const std::string& path, const std::vector<JointSample>& samples);

// Indices of the samples that follow a gap.
std::vector<size_t> gap_starts(const std::vector<JointSample>& samples);

}  // namespace zelto_cli
