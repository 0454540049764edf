/*
 * Turns robot state records into Python data along two separate paths. The first builds nested
 * dicts of new Python objects, one dict per arm inside one for the whole state, under keys that
 * are made once and shared between calls. The second describes the memory layout of StampedState
 * to NumPy and copies one record as raw bytes into a buffer the caller supplies. The two halves of
 * that second path must agree, so the layout's itemsize is the same sizeof that the copy demands
 * of its buffer. Both paths work on Python objects, so the GIL must be held throughout.
 */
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
    // strnlen stops at the capacity, so a text that fills its array without a terminating zero is
    // not read past the end.
    const size_t length = strnlen(text, capacity);
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    // The decoder returned a new reference and this takes it over; borrowing it instead would leak
    // one string per call.
    return py::reinterpret_steal<py::str>(decoded);
}

// The reference to an array fixes the length at compile time, so an array of another size is
// rejected by the compiler.
py::tuple joint_values(const double (&values)[ZELTO_JOINTS_PER_ARM]) {
    py::tuple out(ZELTO_JOINTS_PER_ARM);
    for (size_t j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) out[j] = py::float_(values[j]);
    return out;
}

// A field name as an interned Python string, made once: the field dicts
// are built for every state, and making the key strings anew each time
// cost as much as the values.  Kept for the life of the process on purpose
// (never released, so never touched after the interpreter is gone).
py::handle key(const char* name) {
    // The new reference is never given back: a py::handle does not count references, so the string
    // stays alive.
    PyObject* interned = PyUnicode_InternFromString(name);
    if (interned == nullptr) throw py::error_already_set();
    return interned;
}

// PyDict_SetItem takes its own references to key and value, so the one held by `value` can be
// dropped on return.
void set(py::dict& fields, py::handle name, py::object value) {
    if (PyDict_SetItem(fields.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::dict arm_fields(const zelto_arm_state_t& arm) {
    // Made on the first call. If a key cannot be made, its static stays uninitialised and the next
    // call tries again.
    static const py::handle kNames = key("names"), kPositions = key("positions"), kVelocities = key("velocities"),
                            kEfforts = key("efforts"), kTemperatures = key("temperatures"), kHeader = key("header"),
                            kPosition = key("position"), kEuler = key("euler"), kOrientation = key("orientation");
    py::tuple names(ZELTO_JOINTS_PER_ARM);
    for (size_t j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) names[j] = fixed_text(arm.names[j], ZELTO_JOINT_NAME_CAPACITY);
    py::dict fields;
    set(fields, kNames, names);
    set(fields, kPositions, joint_values(arm.positions));
    set(fields, kVelocities, joint_values(arm.velocities));
    set(fields, kEfforts, joint_values(arm.efforts));
    set(fields, kTemperatures, joint_values(arm.temperatures));
    set(fields, kHeader,
        py::make_tuple(arm.header.sec, arm.header.nanosec, fixed_text(arm.header.frame_id, ZELTO_FRAME_ID_CAPACITY)));
    set(fields, kPosition, py::make_tuple(arm.position.x, arm.position.y, arm.position.z));
    set(fields, kEuler, py::make_tuple(arm.euler.x, arm.euler.y, arm.euler.z));
    set(fields, kOrientation,
        py::make_tuple(arm.orientation.x, arm.orientation.y, arm.orientation.z, arm.orientation.w));
    return fields;
}

// One member of a NumPy layout: its name, format and byte offset.
void member(py::list& names, py::list& formats, py::list& offsets, const char* name, py::object format, size_t offset) {
    // The three lists run in parallel: index i in each describes the same field, so they must grow
    // together.
    names.append(name);
    formats.append(std::move(format));
    offsets.append(offset);
}

py::dict layout(const py::list& names, const py::list& formats, const py::list& offsets, size_t itemsize) {
    // The explicit itemsize keeps any padding at the end of the C struct; NumPy would otherwise
    // end the record at its last field.
    py::dict description;
    description["names"] = names;
    description["formats"] = formats;
    description["offsets"] = offsets;
    description["itemsize"] = itemsize;
    return description;
}

// For example, "<f8" and 3 give ("<f8", (3,)), which NumPy reads as a sub-array of three
// little-endian doubles, 24 bytes.
py::tuple array_of(const char* format, int count) { return py::make_tuple(format, py::make_tuple(count)); }

// Offsets count from the start of the arm, so one description serves both left and right. They
// come from the compiler, but the formats are written by hand: a member whose type changes in the
// struct needs its format changed here too.
py::dict arm_layout() {
    py::list names, formats, offsets;
    // An "S" field holds raw bytes of fixed width, so names reach Python undecoded here, unlike
    // those from fixed_text.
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
    // The header's members keep their flat names: a nested "header" over
    // the same bytes would overlap them, and NumPy cannot save a record
    // whose fields overlap.
    member(names, formats, offsets, "stamp_sec", py::str("<i4"), offsetof(zelto_arm_state_t, header.sec));
    member(names, formats, offsets, "stamp_nanosec", py::str("<u4"), offsetof(zelto_arm_state_t, header.nanosec));
    member(names, formats, offsets, "frame_id", py::str("S" + std::to_string(ZELTO_FRAME_ID_CAPACITY)),
           offsetof(zelto_arm_state_t, header.frame_id));
    // The struct's members are read as one run of doubles, so they must lie next to each other
    // without gaps.
    member(names, formats, offsets, "position", array_of("<f8", 3), offsetof(zelto_arm_state_t, position));
    member(names, formats, offsets, "euler", array_of("<f8", 3), offsetof(zelto_arm_state_t, euler));
    member(names, formats, offsets, "orientation", array_of("<f8", 4), offsetof(zelto_arm_state_t, orientation));
    return layout(names, formats, offsets, sizeof(zelto_arm_state_t));
}

// The buffer is released on every path, exceptions included.
class WritableBuffer {
public:
    explicit WritableBuffer(py::handle object) {
        // Read-only and strided buffers are refused here, which is what lets one flat memcpy fill
        // the memory. When this throws, the destructor does not run, and there is no view to
        // release.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    ~WritableBuffer() { PyBuffer_Release(&view_); }
    // A copy would release the same view twice.
    WritableBuffer(const WritableBuffer&) = delete;
    WritableBuffer& operator=(const WritableBuffer&) = delete;
    void* data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

py::dict state_to_fields(const zelto::client::State& state) {
    static const py::handle kLeft = key("left"), kRight = key("right"), kTimestamp = key("timestamp"),
                            kReceivedAt = key("received_at");
    py::dict fields;
    set(fields, kLeft, arm_fields(state.left));
    set(fields, kRight, arm_fields(state.right));
    set(fields, kTimestamp, py::int_(state.timestamp));
    // Dividing two durations gives a plain integer count. 1,500,000,000 ns then becomes 1.5, and a
    // time point at its epoch becomes 0.0.
    const int64_t received_ns = state.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
    set(fields, kReceivedAt, py::float_(static_cast<double>(received_ns) / 1e9));
    return fields;
}

py::dict stamped_state_layout() {
    py::list names, formats, offsets;
    member(names, formats, offsets, "left", arm_layout(), offsetof(StampedState, state.left));
    member(names, formats, offsets, "right", arm_layout(), offsetof(StampedState, state.right));
    member(names, formats, offsets, "timestamp", py::str("<u8"), offsetof(StampedState, state.timestamp));
    // Whole nanoseconds here, where state_to_fields gives seconds as a float.
    member(names, formats, offsets, "received_ns", py::str("<i8"), offsetof(StampedState, received_ns));
    return layout(names, formats, offsets, sizeof(StampedState));
}

void read_stamped_state(zelto_handle_t* handle, py::handle out) {
    const WritableBuffer buffer(out);
    // The size must match exactly, so an array of two records is refused as well.
    if (buffer.size() != sizeof(StampedState)) {
        throw py::value_error("expected one record of zelto.state_dtype() (" + std::to_string(sizeof(StampedState)) +
                              " bytes), got " + std::to_string(buffer.size()) + " bytes");
    }
    // The state is read into a local record first, so a failed read raises with the caller's
    // buffer unchanged.
    StampedState record{};
    if (!zelto_get_current_state_stamped(handle, &record.state, &record.received_ns)) {
        throw zelto::client::ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
    }
    std::memcpy(buffer.data(), &record, sizeof record);
}

}  // namespace zelto::python
