#include "failure.h"

#include <cstring>

namespace py = pybind11;

namespace zelto::python {

const char* const kRefused = "the controller refused";
const char* const kClosed = "the connection is closed";

namespace {
constexpr const char* kTimeout = "TCP command timeout";
constexpr const char* kNotInitialized = "API not initialized";
}  // namespace

std::string last_error_text(zelto_handle_t* handle) {
    const char* text = zelto_get_last_error(handle);
    return text != nullptr ? std::string(text) : std::string();
}

std::string failure_reason(zelto_handle_t* handle, const std::string& before, long elapsed_ms, int timeout_ms) {
    const std::string after = last_error_text(handle);
    if (!after.empty() && after != before) return after;
    // A closed or lost connection reads this whatever the call did.
    if (after == kNotInitialized) return after;
    // A second time-out in a row leaves the text as it was; waiting the whole
    // time-out tells it from a refusal, which comes back sooner.
    if (after == kTimeout && timeout_ms > 0 && elapsed_ms >= timeout_ms) return after;
    return kRefused;
}

void bind_failure(py::module_& module) {
    auto& error = py::register_exception<ZeltoFailure>(module, "ZeltoError");
    error.attr("__doc__") =
        "A controller operation failed.  str(error) is the library's reason: a transport text such as "
        "\"TCP command timeout\" or \"TCP socket not connected\", \"Joint angle out of limit\", "
        "or \"the controller refused\" when the controller answered with a refusal.";
}

}  // namespace zelto::python
