// The extension module zelto._zelto.
#include <pybind11/pybind11.h>

#include "connection.h"
#include "failure.h"
#include "monitor.h"

PYBIND11_MODULE(_zelto, module) {
    module.doc() = "Bindings of the flat zelto_api library; use the zelto package instead.";
    zelto::python::bind_failure(module);
    zelto::python::bind_connection(module);
    zelto::python::bind_monitor(module);
}
