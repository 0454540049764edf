// When states arrive: the typical period of the stream and what counts as a
// gap in it, shared by the live view and the recorder.
#ifndef ZELTO_TOOLS_CLI_STATE_TIMING_H
#define ZELTO_TOOLS_CLI_STATE_TIMING_H

#include <vector>

namespace zelto::cli {

// A pause longer than this many typical periods, and than the minimum
// below, is a gap (the stream stalled, or another program took it).
constexpr double kGapPeriods = 3.0;
// A fast stream's scheduling jitter of a few milliseconds is not a gap.
constexpr double kMinimumGapSeconds = 0.05;

// The median interval between consecutive arrival times (seconds, in
// order); 0 with fewer than two times.
double typical_interval(const std::vector<double>& times);

// Whether `interval` is a gap in a stream whose typical interval is
// `typical` (never while the typical interval is unknown).
bool is_gap(double interval, double typical);

}  // namespace zelto::cli

#endif
