// Robot state records as plain Python tuples; the package turns them into
// its RobotState and ArmState classes.
#ifndef ZELTO_PYTHON_STATE_CONVERSION_H
#define ZELTO_PYTHON_STATE_CONVERSION_H

#include <pybind11/pybind11.h>

#include "zelto/client/types.hpp"

namespace zelto::python {

// (left, right, timestamp, received_ns), each arm as
// (names, positions, velocities, efforts, temperatures, sec, nanosec,
//  frame_id, position xyz, euler xyz, orientation xyzw).
// received_ns is the CLOCK_MONOTONIC time the state was received, 0 for none.
pybind11::tuple state_to_tuple(const zelto::client::State& state);

}  // namespace zelto::python

#endif
