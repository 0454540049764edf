#include "state_conversion.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelto/client/error.hpp"
#include "zelto_state_listener.h"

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

py::dict arm_fields(const zelto_arm_state_t& arm) {
    py::tuple names(ZELTO_JOINTS_PER_ARM);
    for (size_t j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) names[j] = fixed_text(arm.names[j], ZELTO_JOINT_NAME_CAPACITY);
    py::dict fields;
    fields["names"] = names;
    fields["positions"] = joint_values(arm.positions);
    fields["velocities"] = joint_values(arm.velocities);
    fields["efforts"] = joint_values(arm.efforts);
    fields["temperatures"] = joint_values(arm.temperatures);
    fields["stamp_sec"] = arm.header.sec;
    fields["stamp_nanosec"] = arm.header.nanosec;
    fields["frame_id"] = fixed_text(arm.header.frame_id, ZELTO_FRAME_ID_CAPACITY);
    fields["position"] = py::make_tuple(arm.position.x, arm.position.y, arm.position.z);
    fields["euler"] = py::make_tuple(arm.euler.x, arm.euler.y, arm.euler.z);
    fields["orientation"] = py::make_tuple(arm.orientation.x, arm.orientation.y, arm.orientation.z, arm.orientation.w);
    return fields;
}

// One member of a NumPy layout: its name, format and byte offset.
void member(py::list& names, py::list& formats, py::list& offsets, const char* name, py::object format, size_t offset) {
    names.append(name);
    formats.append(std::move(format));
    offsets.append(offset);
}

py::dict layout(const py::list& names, const py::list& formats, const py::list& offsets, size_t itemsize) {
    py::dict description;
    description["names"] = names;
    description["formats"] = formats;
    description["offsets"] = offsets;
    description["itemsize"] = itemsize;
    return description;
}

py::tuple array_of(const char* format, int count) { return py::make_tuple(format, py::make_tuple(count)); }

py::dict arm_layout() {
    py::list names, formats, offsets;
    const std::string name_format = "S" + std::to_string(ZELTO_JOINT_NAME_CAPACITY);
    member(names, formats, offsets, "names", array_of(name_format.c_str(), ZELTO_JOINTS_PER_ARM),
           offsetof(zelto_arm_state_t, names));
    member(names, formats, offsets, "positions", array_of("<f8", ZELTO_JOINTS_PER_ARM),
           offsetof(zelto_arm_state_t, positions));
    member(names, formats, offsets, "velocities", array_of("<f8", ZELTO_JOINTS_PER_ARM),
           offsetof(zelto_arm_state_t, velocities));
    member(names, formats, offsets, "efforts", array_of("<f8", ZELTO_JOINTS_PER_ARM),
           offsetof(zelto_arm_state_t, efforts));
    member(names, formats, offsets, "temperatures", array_of("<f8", ZELTO_JOINTS_PER_ARM),
           offsetof(zelto_arm_state_t, temperatures));
    member(names, formats, offsets, "stamp_sec", py::str("<i4"), offsetof(zelto_arm_state_t, header.sec));
    member(names, formats, offsets, "stamp_nanosec", py::str("<u4"), offsetof(zelto_arm_state_t, header.nanosec));
    member(names, formats, offsets, "frame_id", py::str("S" + std::to_string(ZELTO_FRAME_ID_CAPACITY)),
           offsetof(zelto_arm_state_t, header.frame_id));
    member(names, formats, offsets, "position", array_of("<f8", 3), offsetof(zelto_arm_state_t, position));
    member(names, formats, offsets, "euler", array_of("<f8", 3), offsetof(zelto_arm_state_t, euler));
    member(names, formats, offsets, "orientation", array_of("<f8", 4), offsetof(zelto_arm_state_t, orientation));
    return layout(names, formats, offsets, sizeof(zelto_arm_state_t));
}

// The buffer is released on every path, exceptions included.
class WritableBuffer {
public:
    explicit WritableBuffer(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    ~WritableBuffer() { PyBuffer_Release(&view_); }
    WritableBuffer(const WritableBuffer&) = delete;
    WritableBuffer& operator=(const WritableBuffer&) = delete;
    void* data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

py::dict state_to_fields(const zelto::client::State& state) {
    py::dict fields;
    fields["left"] = arm_fields(state.left);
    fields["right"] = arm_fields(state.right);
    fields["timestamp"] = state.timestamp;
    const int64_t received_ns = state.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
    fields["received_at"] = static_cast<double>(received_ns) / 1e9;
    return fields;
}

py::dict stamped_state_layout() {
    py::list names, formats, offsets;
    member(names, formats, offsets, "left", arm_layout(), offsetof(StampedState, state.left));
    member(names, formats, offsets, "right", arm_layout(), offsetof(StampedState, state.right));
    member(names, formats, offsets, "timestamp", py::str("<u8"), offsetof(StampedState, state.timestamp));
    member(names, formats, offsets, "received_ns", py::str("<i8"), offsetof(StampedState, received_ns));
    return layout(names, formats, offsets, sizeof(StampedState));
}

void read_stamped_state(zelto_handle_t* handle, py::handle out) {
    const WritableBuffer buffer(out);
    if (buffer.size() != sizeof(StampedState)) {
        throw py::value_error("expected one record of zelto.state_dtype() (" + std::to_string(sizeof(StampedState)) +
                              " bytes), got " + std::to_string(buffer.size()) + " bytes");
    }
    StampedState record{};
    if (!zelto_get_current_state_stamped(handle, &record.state, &record.received_ns)) {
        throw zelto::client::ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
    }
    std::memcpy(buffer.data(), &record, sizeof record);
}

}  // namespace zelto::python
