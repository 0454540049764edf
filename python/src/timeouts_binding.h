// The library's time-outs and intervals (zelto_timeouts.h) and the client
// layer's own (zelto/client/timeouts.hpp) as integers of milliseconds on the
// extension, read by zelto.timeouts: no number is written twice; and the
// module's own waits.
#ifndef ZELTO_PYTHON_TIMEOUTS_BINDING_H
#define ZELTO_PYTHON_TIMEOUTS_BINDING_H

#include <pybind11/pybind11.h>

#include <chrono>

namespace zelto::python {

// The module's own waits at interpreter exit.
// The longest the exit waits for threads already on their way back from the
// library to take the GIL once more.
inline constexpr std::chrono::milliseconds kExitReturnWait{2000};
// The longest the exit waits for state and error callbacks under way.
inline constexpr std::chrono::milliseconds kCallbackShutdownWait{5000};

void bind_timeouts(pybind11::module_& module);

}  // namespace zelto::python

#endif
