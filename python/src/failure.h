// How a failed library call becomes a zelto.ZeltoError.
#ifndef ZELTO_PYTHON_FAILURE_H
#define ZELTO_PYTHON_FAILURE_H

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "zelto_api.h"

namespace zelto::python {

// Thrown by the bindings; pybind11 turns it into zelto.ZeltoError.
class ZeltoFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text for a call that returned false.  The library keeps one last-error
// text per handle and never clears it, so only a text that changed during the
// call names a transport failure; an unchanged one means the controller
// answered and refused.  `before` is the text read just before the call.
std::string failure_reason(zelto_handle_t* handle, const std::string& before, long elapsed_ms, int timeout_ms);

// The handle's last-error text as an owned copy.
std::string last_error_text(zelto_handle_t* handle);

// Reasons of the bindings' own: a refusal, and a call on a closed connection.
extern const char* const kRefused;
extern const char* const kClosed;

void bind_failure(pybind11::module_& module);

}  // namespace zelto::python

#endif
