/*
 * Wraps the client layer's Recording for Python and turns what it holds into lists and tuples. The
 * constructor checks the options and attaches the recording to a controller; each reader then asks
 * that same object and builds new Python values from the answer. Creating, stopping and destroying
 * it, and reading the recording property, give up the GIL, because they may wait for a state
 * delivery that needs it; the other readers keep it.
 */
#include "recording_binding.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocking_call.h"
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
    PyRecording(PyController& controller, size_t capacity, std::optional<double> gap_s, std::vector<std::string> fields,
                bool targets, size_t reserve) {
        zc::RecordOptions options;
        options.capacity = capacity;
        options.fields = std::move(fields);
        options.targets = targets;
        options.reserve = reserve;
        if (gap_s) {
            // A gap of 0.25 becomes 250,000 microseconds; zero, negative values, NaN and infinity
            // are refused. Without a gap the default in RecordOptions stands.
            if (!(*gap_s > 0) || !std::isfinite(*gap_s))
                throw py::value_error("gap must be a positive number of seconds");
            options.gap = std::chrono::microseconds(static_cast<int64_t>(std::llround(*gap_s * 1e6)));
        }
        ReleasedGil unlocked;  // removing a listener waits for its call under way
        recording_ = std::make_unique<zc::Recording>(controller.robot(), options);
    }
    ~PyRecording() {
        ReleasedGil unlocked;
        // Reset by hand, because the member's own destructor would run only after unlocked has
        // taken the GIL back, and its wait could then hold up the very Python callable it waits
        // for.
        recording_.reset();
    }
    PyRecording(const PyRecording&) = delete;
    PyRecording& operator=(const PyRecording&) = delete;
    zc::Recording& get() { return *recording_; }

private:
    // Held by pointer so that it can be built after the GIL is released and destroyed before it is
    // taken back.
    std::unique_ptr<zc::Recording> recording_;
};

// One of joints and pose is filled and the other is None. A left-arm pose target without Euler
// angles at 1.5 s gives (1.5, 0, kind name, None, ((x, y, z), None)).
py::tuple target_tuple(const zc::SentTarget& t, double time_s) {
    const py::object joints = t.is_joint() ? py::cast(t.joints) : py::none();
    py::object pose = py::none();
    if (!t.is_joint()) {
        const py::tuple position = py::make_tuple(t.pose.position.x, t.pose.position.y, t.pose.position.z);
        pose = py::make_tuple(position, t.has_euler
                                            ? py::object(py::make_tuple(t.pose.euler.x, t.pose.euler.y, t.pose.euler.z))
                                            : py::object(py::none()));
    }
    return py::make_tuple(time_s, t.arm == zc::Arm::left ? 0 : 1, zc::target_kind_name(t.kind), joints, pose);
}

}  // namespace

void bind_recording(py::module_& module) {
    py::class_<PyRecording>(module, "Recording", "Joint positions recorded in the program (see zelto.Recording).")
        .def(py::init<PyController&, size_t, std::optional<double>, std::vector<std::string>, bool, size_t>(),
             py::arg("controller"), py::arg("capacity"), py::arg("gap") = py::none(),
             py::arg("fields") = std::vector<std::string>{"positions"}, py::arg("targets") = true,
             py::arg("reserve") = 16384)
        .def(
            "stop", [](PyRecording& self) { self.get().stop(); }, py::call_guard<ReleasedGil>())
        .def_property_readonly("recording",
                               [](PyRecording& self) {
                                   ReleasedGil unlocked;  // asking the dispatcher may wait for a delivery
                                   // The result becomes a Python object only after the lambda has
                                   // returned, when the GIL is held again.
                                   return self.get().recording();
                               })
        .def_property_readonly("dropped", [](PyRecording& self) { return self.get().dropped(); })
        .def("samples",
             [](PyRecording& self) {
                 std::vector<std::tuple<double, zc::Joints, zc::Joints>> out;
                 // The rows are copies, which pybind11/stl.h turns into a list of (time, left,
                 // right) tuples, so changing them in Python leaves the recording as it was.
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
        .def("table",
             [](PyRecording& self) {
                 zc::RecordingData::Table table = self.get().data().table();
                 return py::make_tuple(table.header, table.rows);
             })
        .def("targets",
             [](PyRecording& self) {
                 // Targets and their times are taken from a single data() result, so index i means
                 // the same target in both lists; two separate calls need not agree while
                 // recording goes on.
                 const zc::RecordingData data = self.get().data();
                 py::list out;
                 for (size_t i = 0; i < data.targets.size(); ++i)
                     out.append(target_tuple(data.targets[i], data.target_times[i]));
                 return out;
             })
        .def("joint_tracking",
             [](PyRecording& self, int arm) {
                 const zc::JointTracking t = self.get().joint_tracking(to_arm(arm));
                 return py::make_tuple(t.max, t.rms, t.rows);
             })
        .def("tool_tracking",
             [](PyRecording& self, int arm) {
                 const zc::ToolTracking t = self.get().tool_tracking(to_arm(arm));
                 return py::make_tuple(t.max, t.rms, t.max_distance, t.rms_distance, t.rows);
             })
        .def(
            "write_csv", [](PyRecording& self, const std::string& path) { self.get().write_csv(path); },
            py::arg("path"));
}

}  // namespace zelto::python
