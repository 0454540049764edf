// Python callables run on the library's state thread.
//
// A callable is held so that it is released with the GIL, and called only
// while the interpreter accepts deliveries: shutdown_deliveries(), run at
// interpreter exit, turns them off and waits for the one under way, so the
// state thread never calls into a finalizing interpreter.
#ifndef ZELTO_PYTHON_PYTHON_CALLBACK_H
#define ZELTO_PYTHON_PYTHON_CALLBACK_H

#include <pybind11/pybind11.h>

#include <memory>

#include "zelto/client/types.hpp"

namespace zelto::python {

class StateCallback {
public:
    // `target` receives the state as nested tuples (state_conversion.h).
    explicit StateCallback(pybind11::object target);
    void operator()(const zelto::client::State& state) const;

private:
    std::shared_ptr<pybind11::object> target_;
};

// Called with the GIL held; releases it while it waits.
void shutdown_deliveries();

}  // namespace zelto::python

#endif
