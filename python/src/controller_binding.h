// zelto._zelto.Controller: the client layer's connection object for Python,
// with sequences in and tuples out, the GIL released in every wait, and the
// pending signal handlers run while it waits (errors.h).
#ifndef ZELTO_PYTHON_CONTROLLER_BINDING_H
#define ZELTO_PYTHON_CONTROLLER_BINDING_H

#include <pybind11/pybind11.h>

#include <string>

#include "zelto/client/controller.hpp"

namespace zelto::python {

// Owns the connection; closes it without the GIL, since closing waits for a
// state delivery under way, which needs the GIL.
class PyController {
public:
    PyController(const std::string& address, bool command_only);
    ~PyController();
    PyController(const PyController&) = delete;
    PyController& operator=(const PyController&) = delete;

    void close();
    zelto::client::Controller& robot() { return robot_; }

private:
    zelto::client::Controller robot_;
};

zelto::client::Arm to_arm(int arm);

void bind_controller(pybind11::module_& module);

}  // namespace zelto::python

#endif
