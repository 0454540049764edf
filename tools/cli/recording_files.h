// Writing a recording as CSV and as an SVG plot, and reading such a CSV back
// (one written by zelto-cli record or by a program's Recording).
#ifndef ZELTO_TOOLS_CLI_RECORDING_FILES_H
#define ZELTO_TOOLS_CLI_RECORDING_FILES_H

#include <string>

#include "zelto/client/recorder.hpp"

namespace zelto::cli {

using RecordingTable = zelto::client::RecordingData::Table;

// The CSV text of the recording's table (the columns and gap rule of the
// client layer's Recording).
bool write_recording_csv(const std::string& path, const zelto::client::RecordingData& data);

// Reads a recording CSV; an empty cell is NaN.  On failure `error` says why.
bool read_recording_csv(const std::string& path, RecordingTable& table, std::string& error);

// One panel per arm and recorded field, one line per column, broken at every
// row whose gap_s is above 0; a target recorded beside a field (the joint
// targets beside the positions, the pose targets beside the tool position
// and angles) is drawn dashed in its joint's or axis's colour.
bool write_recording_svg(const std::string& path, const RecordingTable& table);

}  // namespace zelto::cli

#endif
