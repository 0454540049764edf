// Robot state records as plain Python tuples; the package turns them into
// its RobotState and ArmState classes.
#ifndef ZELTO_PYTHON_STATE_CONVERSION_H
#define ZELTO_PYTHON_STATE_CONVERSION_H

#include <pybind11/pybind11.h>

#include "zelto_api.h"

namespace zelto::python {

// (left, right, timestamp), each arm as
// (names, positions, velocities, efforts, temperatures, sec, nanosec,
//  frame_id, position xyz, euler xyz, orientation xyzw).
pybind11::tuple state_to_tuple(const zelto_full_state_t& state);

}  // namespace zelto::python

#endif
