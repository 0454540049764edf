#include "loop_binding.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "blocking_call.h"
#include "controller_binding.h"
#include "zelto/client/rate_loop.hpp"

namespace py = pybind11;
namespace zc = zelto::client;

namespace zelto::python {

namespace {

// Each next() sleeps until the following deadline without the GIL, waking
// for signals; it ends the iteration when the duration is over and raises
// RefusedError when the controller refused a follow target since the start.
class Loop {
public:
    Loop(PyController& controller, double rate_hz, std::optional<double> duration_s)
        : controller_(controller), ticker_(rate_hz) {
        if (duration_s) {
            if (!(*duration_s >= 0) || !std::isfinite(*duration_s))
                throw py::value_error("duration must be >= 0 seconds");
            duration_ = *duration_s * 1e9 >= 9.2e18
                            ? std::chrono::nanoseconds::max()  // beyond the clock's range: no end
                            : std::chrono::nanoseconds(static_cast<int64_t>(std::llround(*duration_s * 1e9)));
        }
        for (int a = 0; a < 2; ++a) refusals_[a] = controller_.robot().follow_refusals(kArms[a]).count;
    }

    py::tuple next() {
        if (done_) throw py::stop_iteration();
        const zc::Tick* tick = nullptr;
        {
            BlockingCall waiting;
            tick = &ticker_.next(&controller_.robot());
        }
        if (duration_ && ticker_.period() * tick->index >= *duration_) {
            done_ = true;
            throw py::stop_iteration();
        }
        if (ticks_ > 0) {
            for (int a = 0; a < 2; ++a) {
                const zc::FollowRefusals seen = controller_.robot().follow_refusals(kArms[a]);
                if (seen.count > refusals_[a]) {
                    done_ = true;
                    throw zc::Refused(ZELTO_FAILURE_REFUSED, seen.reason);
                }
            }
        }
        ++ticks_;
        return py::make_tuple(tick->index, tick->time_s(), tick->overruns);
    }

    uint64_t ticks() const { return ticks_; }
    uint64_t overruns() const { return ticker_.overruns(); }
    uint64_t skipped() const { return ticker_.skipped(); }
    double worst_lateness_s() const { return std::chrono::duration<double>(ticker_.worst_lateness()).count(); }
    double period_s() const { return std::chrono::duration<double>(ticker_.period()).count(); }
    void stop() { done_ = true; }

private:
    static constexpr zc::Arm kArms[2] = {zc::Arm::left, zc::Arm::right};
    LoopUnderWay under_way_;
    PyController& controller_;
    zc::Ticker ticker_;
    std::optional<std::chrono::nanoseconds> duration_;
    uint64_t refusals_[2] = {0, 0};
    uint64_t ticks_ = 0;
    bool done_ = false;
};

}  // namespace

void bind_loop(py::module_& module) {
    py::class_<Loop>(module, "Loop", "Fixed-rate ticks (see zelto.Controller.loop).")
        .def(py::init<PyController&, double, std::optional<double>>(), py::keep_alive<1, 2>(), py::arg("controller"),
             py::arg("rate_hz"), py::arg("duration") = py::none())
        .def("__iter__", [](Loop& self) -> Loop& { return self; })
        .def("__next__", &Loop::next)
        .def("stop", &Loop::stop)
        .def_property_readonly("ticks", &Loop::ticks)
        .def_property_readonly("overruns", &Loop::overruns)
        .def_property_readonly("skipped", &Loop::skipped)
        .def_property_readonly("worst_lateness", &Loop::worst_lateness_s)
        .def_property_readonly("period", &Loop::period_s);
}

}  // namespace zelto::python
