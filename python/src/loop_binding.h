// zelto._zelto.Loop: the client layer's Ticker as a Python iterator, so
// that `for tick in robot.loop(rate_hz)` runs the loop body in Python.
#ifndef ZELTO_PYTHON_LOOP_BINDING_H
#define ZELTO_PYTHON_LOOP_BINDING_H

#include <pybind11/pybind11.h>

namespace zelto::python {

void bind_loop(pybind11::module_& module);

}  // namespace zelto::python

#endif
