#include "recording_binding.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "controller_binding.h"
#include "zelto/client/recorder.hpp"

namespace py = pybind11;
namespace zc = zelto::client;

namespace zelto::python {

namespace {

// Stopping waits for a state delivery under way, which may be a Python
// callable's that needs the GIL: destroyed without it.
class PyRecording {
public:
    PyRecording(PyController& controller, size_t capacity, std::optional<double> gap_s) {
        zc::RecordOptions options;
        options.capacity = capacity;
        if (gap_s) {
            if (!(*gap_s > 0) || !std::isfinite(*gap_s))
                throw py::value_error("gap must be a positive number of seconds");
            options.gap = std::chrono::microseconds(static_cast<int64_t>(std::llround(*gap_s * 1e6)));
        }
        py::gil_scoped_release unlocked;  // removing a listener waits for its call under way
        recording_ = std::make_unique<zc::Recording>(controller.robot(), options);
    }
    ~PyRecording() {
        py::gil_scoped_release unlocked;
        recording_.reset();
    }
    PyRecording(const PyRecording&) = delete;
    PyRecording& operator=(const PyRecording&) = delete;
    zc::Recording& get() { return *recording_; }

private:
    std::unique_ptr<zc::Recording> recording_;
};

}  // namespace

void bind_recording(py::module_& module) {
    py::class_<PyRecording>(module, "Recording", "Joint positions recorded in the program (see zelto.Recording).")
        .def(py::init<PyController&, size_t, std::optional<double>>(), py::arg("controller"), py::arg("capacity"),
             py::arg("gap") = py::none())
        .def(
            "stop", [](PyRecording& self) { self.get().stop(); }, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("recording",
                               [](PyRecording& self) {
                                   py::gil_scoped_release unlocked;  // asking the dispatcher may wait for a delivery
                                   return self.get().recording();
                               })
        .def_property_readonly("dropped", [](PyRecording& self) { return self.get().dropped(); })
        .def("samples",
             [](PyRecording& self) {
                 std::vector<std::tuple<double, zc::Joints, zc::Joints>> out;
                 for (const zc::JointSample& s : self.get().samples()) out.emplace_back(s.time_s, s.left, s.right);
                 return out;
             })
        .def("gaps",
             [](PyRecording& self) {
                 std::vector<std::tuple<size_t, double, double>> out;
                 for (const zc::RecordingGap& g : self.get().gaps()) out.emplace_back(g.before, g.start_s, g.end_s);
                 return out;
             })
        .def("csv", [](PyRecording& self) { return self.get().csv(); })
        .def(
            "write_csv", [](PyRecording& self, const std::string& path) { self.get().write_csv(path); },
            py::arg("path"));
}

}  // namespace zelto::python
