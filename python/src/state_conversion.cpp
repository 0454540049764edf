#include "state_conversion.h"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace py = pybind11;

namespace zelto::python {

namespace {

// Joint names and frame ids come off the wire; bytes that are not UTF-8
// must not make a state undeliverable.
py::str fixed_text(const char* text, size_t capacity) {
    const size_t length = strnlen(text, capacity);
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::tuple joint_values(const double (&values)[ZELTO_JOINTS_PER_ARM]) {
    py::tuple out(ZELTO_JOINTS_PER_ARM);
    for (size_t j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) out[j] = py::float_(values[j]);
    return out;
}

py::tuple arm_to_tuple(const zelto_arm_state_t& arm) {
    py::tuple names(ZELTO_JOINTS_PER_ARM);
    for (size_t j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) names[j] = fixed_text(arm.names[j], ZELTO_JOINT_NAME_CAPACITY);
    return py::make_tuple(names, joint_values(arm.positions), joint_values(arm.velocities), joint_values(arm.efforts),
                          joint_values(arm.temperatures), arm.header.sec, arm.header.nanosec,
                          fixed_text(arm.header.frame_id, ZELTO_FRAME_ID_CAPACITY),
                          py::make_tuple(arm.position.x, arm.position.y, arm.position.z),
                          py::make_tuple(arm.euler.x, arm.euler.y, arm.euler.z),
                          py::make_tuple(arm.orientation.x, arm.orientation.y, arm.orientation.z, arm.orientation.w));
}

}  // namespace

py::tuple state_to_tuple(const zelto::client::State& state) {
    const int64_t received_ns = state.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
    return py::make_tuple(arm_to_tuple(state.left), arm_to_tuple(state.right), state.timestamp, received_ns);
}

}  // namespace zelto::python
