// The extension module zelto._zelto: the C++ client layer for Python.
#include <pybind11/pybind11.h>

#include "blocking_call.h"
#include "controller_binding.h"
#include "errors.h"
#include "loop_binding.h"
#include "recording_binding.h"
#include "timeouts_binding.h"

PYBIND11_MODULE(_zelto, module) {
    module.doc() = "Bindings of the C++ client layer; use the zelto package instead.";
    zelto::python::bind_errors(module);
    // Loop and Recording take a PyController in their constructors, so its class is registered
    // before theirs and pybind11 can name it in their signatures.
    zelto::python::bind_controller(module);
    zelto::python::bind_loop(module);
    zelto::python::bind_recording(module);
    zelto::python::bind_timeouts(module);
    module.def("_before_exit", &zelto::python::before_exit,
               "Stops the arms of calls still under way in other threads and keeps those threads out of the "
               "exiting interpreter (at interpreter exit).");
    // Started last, after bind_errors has had its chance to note the main thread.
    zelto::python::start_signal_relay();
}
