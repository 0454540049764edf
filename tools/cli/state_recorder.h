// Collects the joint positions of both arms from the library's state
// monitor callback, time-stamped on arrival.
#pragma once

#include <cstddef>
#include <vector>

#include "zelto_api.h"

namespace zelto_cli {

struct JointSample {
    double time_s;  // seconds since recording started
    double left[ZELTO_JOINTS_PER_ARM];
    double right[ZELTO_JOINTS_PER_ARM];
};

// The monitor has one process-wide callback, so there is one recorder.
// Samples beyond @p capacity are dropped, which bounds memory.
bool start_recording(size_t capacity);
std::vector<JointSample> stop_recording();

}  // namespace zelto_cli
