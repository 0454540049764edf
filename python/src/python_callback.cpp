/*
 * Calls a Python callable with each state until interpreter exit turns this off. A call counts
 * itself in under g_mutex, takes the GIL for the Python part and counts itself out;
 * shutdown_deliveries() refuses new calls and waits, up to a time limit, for the count to reach
 * zero.
 */
#include "python_callback.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "state_conversion.h"
#include "timeouts_binding.h"

namespace py = pybind11;

namespace zelto::python {

namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
bool g_accepting = true;
int g_under_way = 0;

bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace

StateCallback::StateCallback(py::object target)
    : target_(new py::object(std::move(target)), [](py::object* object) {
          // Released on whichever thread drops the last copy, GIL or not.
          if (interpreter_usable()) {
              py::gil_scoped_acquire gil;
              delete object;
          }
      }) {}

void StateCallback::operator()(const zelto::client::State& state) const {
    {
        // Checking and counting under one lock leaves no gap in which shutdown could see zero
        // while a call goes ahead.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_accepting) return;
        ++g_under_way;
    }
    if (interpreter_usable()) {
        py::gil_scoped_acquire gil;
        try {
            (*target_)(state_to_fields(state));
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(*target_);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_under_way;
    }
    g_idle.notify_all();
}

void shutdown_deliveries() {
    // A call under way needs the GIL to finish, so waiting with it held would only use up the time
    // limit.
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_accepting = false;
    g_idle.wait_for(lock, kCallbackShutdownWait, [] { return g_under_way == 0; });
}

}  // namespace zelto::python
