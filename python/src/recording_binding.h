// zelto._zelto.Recording: the client layer's in-process recorder.
#ifndef ZELTO_PYTHON_RECORDING_BINDING_H
#define ZELTO_PYTHON_RECORDING_BINDING_H

#include <pybind11/pybind11.h>

namespace zelto::python {

void bind_recording(pybind11::module_& module);

}  // namespace zelto::python

#endif
