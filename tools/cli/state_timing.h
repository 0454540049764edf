// When states arrive: the typical period of the stream and what counts as a
// gap in it, for the live views.  The rule is the client layer's (the
// Recording's and zelto-cli record's).
#ifndef ZELTO_TOOLS_CLI_STATE_TIMING_H
#define ZELTO_TOOLS_CLI_STATE_TIMING_H

#include <optional>
#include <vector>

namespace zelto::cli {

// The median interval between consecutive arrival times (seconds, in
// order); std::nullopt with fewer than two times.
std::optional<double> typical_interval(const std::vector<double>& times);

// Whether `interval` is a gap in a stream whose typical interval is
// `typical`: longer than three typical intervals and than 50 ms (never while
// the typical interval is unknown).
bool is_gap(double interval, std::optional<double> typical);

}  // namespace zelto::cli

#endif
