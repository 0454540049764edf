// Delivery of robot states to Python callables.
//
// The library's monitor takes one plain function for the whole process, so
// one trampoline takes the GIL on the library's state thread and hands each
// state to every registered callable whose connection the state belongs to.
// The registry is guarded by the GIL; the library's monitor runs while at
// least one callable is registered.
#ifndef ZELTO_PYTHON_MONITOR_H
#define ZELTO_PYTHON_MONITOR_H

#include <pybind11/pybind11.h>

#include <cstdint>

#include "zelto_api.h"

namespace zelto::python {

// Registers `callback`, called with `convert(state tuple)` for every state
// of `handle`.  Called with the GIL held; returns a token for remove_monitor.
uint64_t add_monitor(zelto_handle_t* handle, pybind11::object callback, pybind11::object convert);

// Unregisters a token.  On return the callable is not called again, and a
// delivery in progress on the state thread has finished (unless this runs
// on the state thread itself, inside a callback).  Called with the GIL held.
// Returns false when the token was not registered.
bool remove_monitor(uint64_t token);

// Unregisters every callable of one connection, before it is closed.
void remove_monitors_of(zelto_handle_t* handle);

// Stops all delivery for good; run before the interpreter finalizes.
void shutdown_monitors();

void bind_monitor(pybind11::module_& module);

}  // namespace zelto::python

#endif
