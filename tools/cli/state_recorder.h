// Collects the joint positions of both arms from the library's state
// monitor callback, time-stamped on arrival.
#ifndef ZELTO_TOOLS_CLI_STATE_RECORDER_H
#define ZELTO_TOOLS_CLI_STATE_RECORDER_H

#include <cstddef>
#include <vector>

#include "zelto_api.h"

namespace zelto::cli {

struct JointSample {
    double time_s;  // seconds since recording started
    double left[ZELTO_JOINTS_PER_ARM];
    double right[ZELTO_JOINTS_PER_ARM];
};

struct Recording {
    std::vector<JointSample> samples;
    size_t dropped = 0;    // states that arrived once the capacity was full
    double stopped_s = 0;  // seconds since recording started, when it stopped
};

// The monitor has one process-wide callback, so there is one recorder.
// Samples beyond @p capacity are dropped, which bounds memory; they are
// counted so that the loss is reported, never hidden.
bool start_recording(size_t capacity);
Recording stop_recording();

}  // namespace zelto::cli

#endif
