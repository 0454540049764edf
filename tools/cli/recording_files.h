// Writing a joint recording as CSV and as an SVG plot.
#ifndef ZELTO_TOOLS_CLI_RECORDING_FILES_H
#define ZELTO_TOOLS_CLI_RECORDING_FILES_H

#include <string>
#include <vector>

#include "state_recorder.h"

namespace zelto::cli {

// Columns: time_s, left_j1..left_j7, right_j1..right_j7, gap_s.  gap_s is
// the pause before a sample that follows a gap in the stream (longer than a
// few typical periods), else 0: a gap is marked, never filled in.
bool write_joint_csv(const std::string& path, const std::vector<JointSample>& samples);
// One panel per arm, one line per joint, broken at every gap; y in rad.
bool write_joint_svg(const std::string& path, const std::vector<JointSample>& samples);

// Indices of the samples that follow a gap.
std::vector<size_t> gap_starts(const std::vector<JointSample>& samples);

// The pause from the last sample to `stopped_s` (the end of the recording)
// when it is a gap, else 0: a stream that stalls before the end leaves no
// row to mark it on.
double trailing_gap(const std::vector<JointSample>& samples, double stopped_s);

}  // namespace zelto::cli

#endif
