#include "monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "state_conversion.h"

namespace py = pybind11;

namespace zelto::python {

namespace {

struct Registration {
    uint64_t token;
    zelto_handle_t* handle;
    py::object callback;
    py::object convert;
};

// Guarded by the GIL.  Never destroyed: holding Python objects, it must not
// be torn down by static destructors after the interpreter is gone.
std::vector<Registration>& registry() {
    static auto* registrations = new std::vector<Registration>();
    return *registrations;
}
uint64_t g_next_token = 1;

// Deliveries started and finished, so that an unregistering thread can wait
// for the one in progress; g_accepting is cleared at interpreter exit.
std::mutex g_delivery_mutex;
std::condition_variable g_delivery_finished;
uint64_t g_started = 0;
uint64_t g_finished = 0;
bool g_accepting = true;
thread_local bool t_in_delivery = false;

// Serialises switching the library's monitor on and off; taken without the
// GIL, since starting the monitor waits.  g_registered mirrors the size of
// the registry for that switch.
std::mutex g_switch_mutex;
bool g_library_monitoring = false;
std::atomic<size_t> g_registered{0};

constexpr auto kDeliveryWait = std::chrono::seconds(5);

bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

bool is_registered(uint64_t token) {
    for (const Registration& registration : registry()) {
        if (registration.token == token) return true;
    }
    return false;
}

// The library hands over the state it has just stored for one connection,
// so the connection is the one whose latest state equals it.
bool belongs_to(zelto_handle_t* handle, const zelto_full_state_t& state) {
    zelto_full_state_t latest;
    return zelto_get_current_state(handle, &latest) && std::memcmp(&latest, &state, sizeof latest) == 0;
}

void report_unraisable(const py::object& context, const char* what) {
    PyErr_SetString(PyExc_RuntimeError, what);
    PyErr_WriteUnraisable(context.ptr());
}

void dispatch(const zelto_full_state_t& state) {
    // A copy, so that callables may register and unregister while it runs.
    const std::vector<Registration> registrations = registry();
    py::object raw;
    for (const Registration& registration : registrations) {
        if (!is_registered(registration.token) || !belongs_to(registration.handle, state)) continue;
        try {
            if (!raw) raw = state_to_tuple(state);
            registration.callback(registration.convert(raw));
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(registration.callback);
        } catch (const std::exception& error) {
            report_unraisable(registration.callback, error.what());
        }
    }
}

void deliver_state(const zelto_full_state_t* state) {
    {
        std::lock_guard<std::mutex> lock(g_delivery_mutex);
        if (!g_accepting || state == nullptr) return;
        ++g_started;
    }
    if (interpreter_usable()) {
        py::gil_scoped_acquire gil;
        t_in_delivery = true;
        dispatch(*state);
        t_in_delivery = false;
    }
    {
        std::lock_guard<std::mutex> lock(g_delivery_mutex);
        ++g_finished;
    }
    g_delivery_finished.notify_all();
}

void ignore_error(int, const char*) {}

// Runs without the GIL; brings the library's monitor in line with the registry.
void sync_library_monitor() {
    std::lock_guard<std::mutex> lock(g_switch_mutex);
    const bool wanted = g_registered.load() > 0;
    if (wanted && !g_library_monitoring) {
        g_library_monitoring = zelto_start_state_monitor(deliver_state, ignore_error);
    } else if (!wanted && g_library_monitoring) {
        zelto_stop_state_monitor();
        g_library_monitoring = false;
    }
}

// Runs without the GIL: waits until every delivery begun so far has ended.
void wait_for_deliveries_in_progress() {
    std::unique_lock<std::mutex> lock(g_delivery_mutex);
    const uint64_t begun = g_started;
    g_delivery_finished.wait_for(lock, kDeliveryWait, [begun] { return g_finished >= begun; });
}

void after_unregistering() {
    g_registered = registry().size();
    const bool wait = !t_in_delivery;
    py::gil_scoped_release unlocked;
    sync_library_monitor();
    if (wait) wait_for_deliveries_in_progress();
}

}  // namespace

uint64_t add_monitor(zelto_handle_t* handle, py::object callback, py::object convert) {
    const uint64_t token = g_next_token++;
    registry().push_back({token, handle, std::move(callback), std::move(convert)});
    g_registered = registry().size();
    py::gil_scoped_release unlocked;
    sync_library_monitor();
    return token;
}

bool remove_monitor(uint64_t token) {
    auto& registrations = registry();
    for (auto it = registrations.begin(); it != registrations.end(); ++it) {
        if (it->token == token) {
            registrations.erase(it);
            after_unregistering();
            return true;
        }
    }
    return false;
}

void remove_monitors_of(zelto_handle_t* handle) {
    auto& registrations = registry();
    const size_t before = registrations.size();
    for (auto it = registrations.begin(); it != registrations.end();) {
        it = it->handle == handle ? registrations.erase(it) : it + 1;
    }
    if (registrations.size() != before) after_unregistering();
}

void shutdown_monitors() {
    {
        std::lock_guard<std::mutex> lock(g_delivery_mutex);
        g_accepting = false;
    }
    registry().clear();
    after_unregistering();
}

void bind_monitor(py::module_& module) {
    module.def("_shutdown", &shutdown_monitors,
               "Stops every state delivery to Python; registered to run when the interpreter exits.");
}

}  // namespace zelto::python
