// Robot state records for Python, in two forms: by field name (the package
// builds its State and ArmState from the names), and as one flat
// record copied into a NumPy structured array, without a Python object per
// field.
#ifndef ZELTO_PYTHON_STATE_CONVERSION_H
#define ZELTO_PYTHON_STATE_CONVERSION_H

#include <pybind11/pybind11.h>

#include <cstdint>

#include "zelto/client/types.hpp"
#include "zelto_api.h"

namespace zelto::python {

// {"left": arm, "right": arm, "timestamp": int, "received_at": float}, each
// arm with the fields of zelto.ArmState, the small records as tuples
// ("header" as (sec, nanosec, frame_id), "position" and "euler" triples,
// "orientation" a quadruple); received_at in seconds of the CLOCK_MONOTONIC clock, 0.0 for
// none.  A field added here and to the dataclass reaches Python with no
// other change.
pybind11::dict state_to_fields(const zelto::client::State& state);

// The record behind zelto.state_dtype(): the state exactly as the flat
// interface lays it out, then the time it was received.
struct StampedState {
    zelto_full_state_t state;
    int64_t received_ns;  // CLOCK_MONOTONIC; 0 before the first state
};

// The NumPy description of StampedState: a dict of names, formats, offsets
// and itemsize for numpy.dtype(), with each arm a nested description.
pybind11::dict stamped_state_layout();

// Copies the handle's latest state and its receipt time into `out`, a
// writable C-contiguous buffer of exactly one StampedState.  Raises
// ValueError for a buffer of another size, and the client layer's
// ConnectionError when the handle is not open.
void read_stamped_state(zelto_handle_t* handle, pybind11::handle out);

}  // namespace zelto::python

#endif
