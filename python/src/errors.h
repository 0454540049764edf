// How the client layer's exceptions reach Python: its Error subclasses as
// the package's ZeltoError subclasses, Interrupted as the exception that the
// signal's handler raised (KeyboardInterrupt), told what was stopped.
#ifndef ZELTO_PYTHON_ERRORS_H
#define ZELTO_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

namespace zelto::python {

// Asked while a connect waits: on the main thread it takes the GIL and runs
// the pending signal handlers; when one raised, it keeps that exception for
// the translator and returns true.  Other threads never see signals and
// always return false.
bool signals_pending();

// Registers the translator; the Python classes come from zelto._errors.
void bind_errors(pybind11::module_& module);

}  // namespace zelto::python

#endif
