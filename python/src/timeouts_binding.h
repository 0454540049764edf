// The library's time-outs and intervals (zelto_timeouts.h) and the client
// layer's own (zelto/client/timeouts.hpp) as integers of milliseconds on the
// extension, read by zelto.timeouts: no number is written twice.
#ifndef ZELTO_PYTHON_TIMEOUTS_BINDING_H
#define ZELTO_PYTHON_TIMEOUTS_BINDING_H

#include <pybind11/pybind11.h>

namespace zelto::python {

void bind_timeouts(pybind11::module_& module);

}  // namespace zelto::python

#endif
