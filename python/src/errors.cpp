#include "errors.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "blocking_call.h"
#include "zelto/client/error.hpp"
#include "zelto/client/interrupts.hpp"

namespace py = pybind11;
namespace zc = zelto::client;

namespace zelto::python {

namespace {

std::thread::id g_main_thread;

// The exception a signal handler raised, between the check that saw it and
// the translator that raises it again; per thread, and only the main thread
// ever fills it.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local PendingError t_pending;

// The newest interrupt whose stops a Python exception has told already, so
// that no later KeyboardInterrupt claims them again.
std::atomic<uint64_t> g_told_interrupt{0};

void raise_error(const zc::Error& error) {
    py::module_ errors = py::module_::import("zelto._errors");
    py::object cls = errors.attr("class_for")(py::str(error.kind_name()));
    py::object instance = cls(py::str(error.what()), py::str(error.kind_name()));
    PyErr_SetObject(cls.ptr(), instance.ptr());
}

std::string release_call(const zc::ArmStop& stop) {
    return std::string("robot.release_emergency_stop(Arm.") + (stop.arm == zc::Arm::left ? "LEFT" : "RIGHT") + ")";
}

// An interrupt raises what the signal's Python handler raised
// (KeyboardInterrupt for Ctrl-C, told which emergency stops it engaged);
// without one (another thread, or a handler that raised nothing) a
// ZeltoError of kind "interrupted".
void raise_interrupted(const zc::Interrupted& interrupted) {
    const std::string text =
        interrupted.stops().empty() ? interrupted.what() : zc::describe_interrupt(interrupted.stops(), release_call);
    g_told_interrupt.store(zc::detail::InterruptHub::instance().started());
    PendingError pending = t_pending;
    t_pending = {};
    if (pending.type == nullptr && std::this_thread::get_id() == g_main_thread && PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
    }
    if (pending.type == nullptr) {
        raise_error(zc::Error(ZELTO_FAILURE_INTERRUPTED, text));
        return;
    }
    if (PyErr_GivenExceptionMatches(pending.type, PyExc_KeyboardInterrupt)) {
        Py_XDECREF(pending.type);
        Py_XDECREF(pending.value);
        Py_XDECREF(pending.traceback);
        PyErr_SetString(PyExc_KeyboardInterrupt, text.c_str());
        return;
    }
    PyErr_Restore(pending.type, pending.value, pending.traceback);
}

}  // namespace

bool signals_pending() {
    if (std::this_thread::get_id() != g_main_thread) return false;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    Py_XDECREF(t_pending.type);
    Py_XDECREF(t_pending.value);
    Py_XDECREF(t_pending.traceback);
    PyErr_Fetch(&t_pending.type, &t_pending.value, &t_pending.traceback);
    return true;
}

void bind_errors(py::module_& module) {
    // What the newest interrupt stopped, as an interrupted call tells it, once
    // the signals relayed so far were acted on; '' when it stopped nothing or
    // was told already.
    module.def("_interrupt_text", [] {
        if (!await_relayed_interrupts()) return std::string();
        zc::detail::InterruptHub& hub = zc::detail::InterruptHub::instance();
        const uint64_t newest = hub.started();
        if (g_told_interrupt.exchange(newest) == newest) return std::string();
        std::vector<zc::ArmStop> stops;
        {
            py::gil_scoped_release unlocked;
            stops = hub.newest_stops();
        }
        return stops.empty() ? std::string() : zc::describe_interrupt(stops, release_call);
    });
    // Every kind name the library can report, so the package can be checked
    // to raise a subclass for each.
    module.def("_failure_kind_names", [] {
        py::list names;
        for (int kind = 0; kind < 64; ++kind) {
            const char* name = zelto_failure_kind_name(static_cast<zelto_failure_kind_t>(kind));
            if (std::string(name) != "unknown") names.append(name);
        }
        return names;
    });
    // The module is imported on the main thread, the only one Python hands signals to.
    py::object threading = py::module_::import("threading");
    if (threading.attr("current_thread")().is(threading.attr("main_thread")()))
        g_main_thread = std::this_thread::get_id();
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const zc::Interrupted& interrupted) {
            raise_interrupted(interrupted);
        } catch (const zc::Error& failure) {
            raise_error(failure);
        }
    });
}

}  // namespace zelto::python
