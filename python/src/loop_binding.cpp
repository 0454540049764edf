/*
 * Runs a fixed-rate loop body in Python by wrapping the client layer's Ticker as an iterator. The
 * constructor checks the duration and notes each arm's count of refused follow targets; next()
 * waits for a tick, tests it against the duration and those counts, and hands it out as a tuple. A
 * reached duration, a refusal and a stop() from Python all go through stop(), which marks the loop
 * done and ends the real-time settings, so that later calls of next() only raise StopIteration.
 */
#include "loop_binding.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "controller_binding.h"
#include "zelto/client/rate_loop.hpp"

namespace py = pybind11;
namespace zc = zelto::client;

namespace zelto::python {

namespace {

zc::RealtimeOptions realtime_options(std::optional<int> fifo_priority, std::optional<std::vector<int>> cpus,
                                     bool lock_memory, size_t prefault_stack, size_t prefault_heap, bool require) {
    zc::RealtimeOptions options;
    options.fifo_priority = fifo_priority;
    // None cannot be stored in options.cpus, so it leaves the default that RealtimeOptions gives
    // the field.
    if (cpus) options.cpus = *cpus;
    options.lock_memory = lock_memory;
    options.prefault_stack_bytes = prefault_stack;
    options.prefault_heap_bytes = prefault_heap;
    options.require = require;
    return options;
}

// The real-time options are applied to the constructing thread (the one
// that iterates) and put back when the iteration ends.  Each next() sleeps
// until the following deadline without the GIL, waking for signals; it ends
// the iteration when the duration is over and raises RefusedError when the
// controller refused a follow target since the start.
class Loop {
public:
    Loop(PyController& controller, double rate_hz, std::optional<double> duration_s, const zc::RealtimeOptions& rt)
        : controller_(controller), ticker_(make_ticker(rate_hz, rt)) {
        if (duration_s) {
            // NaN and infinity are refused along with negative values. Zero passes, and since any
            // index then reaches the duration, the first next() ends the loop without a tick.
            if (!(*duration_s >= 0) || !std::isfinite(*duration_s))
                throw py::value_error("duration must be >= 0 seconds");
            // An int64_t holds about 9.22e18 ns, some 292 years, and llround gives no usable
            // result past that. An ordinary 0.05 s becomes 50,000,000 ns.
            duration_ = *duration_s * 1e9 >= 9.2e18
                            ? std::chrono::nanoseconds::max()  // beyond the clock's range: no end
                            : std::chrono::nanoseconds(static_cast<int64_t>(std::llround(*duration_s * 1e9)));
        }
        // This baseline is never moved: refusals from before the loop are not held against it,
        // while one between construction and the first tick is still found by the second next().
        for (int a = 0; a < 2; ++a) refusals_[a] = controller_.robot().follow_refusals(kArms[a]).count;
    }

    py::tuple next() {
        if (done_) {
            ticker_.end_realtime();
            throw py::stop_iteration();
        }
        const zc::Tick* tick = nullptr;
        {
            // Leaving this block takes the GIL back, also when the ticker throws, because the
            // tuple built below and the exception translator both need it.
            py::gil_scoped_release unlocked;
            tick = &ticker_.next(&controller_.robot());
        }
        // With a 10 ms period and a 50 ms duration, index 4 gives 40 ms and is handed out, while
        // index 5 gives 50 ms and ends the loop.
        if (duration_ && ticker_.period() * tick->index >= *duration_) {
            stop();
            throw py::stop_iteration();
        }
        if (ticks_ > 0) {
            for (int a = 0; a < 2; ++a) {
                const zc::FollowRefusals seen = controller_.robot().follow_refusals(kArms[a]);
                if (seen.count > refusals_[a]) {
                    // Stopping first ends the real-time settings before the exception leaves, and
                    // makes a later next() raise StopIteration instead of the same refusal.
                    stop();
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
    void stop() {
        done_ = true;
        ticker_.end_realtime();
    }
    // ((asked, granted, detail) of scheduling, affinity, memory)
    py::tuple realtime() const {
        const zc::RealtimeReport& r = ticker_.realtime();
        auto setting = [](const zc::RealtimeSetting& s) { return py::make_tuple(s.asked, s.granted, s.detail); };
        return py::make_tuple(setting(r.scheduling), setting(r.affinity), setting(r.memory));
    }

private:
    // A refusal of required options raises zelto.RealtimeError, with the report.
    static zc::Ticker make_ticker(double rate_hz, const zc::RealtimeOptions& rt) {
        try {
            return zc::Ticker(rate_hz, rt);
        } catch (const zc::RealtimeRefused& refused) {
            py::object cls = py::module_::import("zelto._errors").attr("RealtimeError");
            py::object error = cls(py::str(refused.what()), py::str(refused.report().summary()));
            // The error must be set before the throw, since error_already_set takes over whatever
            // Python error is current when it is constructed.
            PyErr_SetObject(cls.ptr(), error.ptr());
            throw py::error_already_set();
        }
    }

    static constexpr zc::Arm kArms[2] = {zc::Arm::left, zc::Arm::right};
    // Only a reference: keep_alive in bind_loop keeps the Python controller object from being
    // collected while this loop exists.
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
        .def(py::init([](PyController& controller, double rate_hz, std::optional<double> duration,
                         std::optional<int> fifo_priority, std::optional<std::vector<int>> cpus, bool lock_memory,
                         size_t prefault_stack, size_t prefault_heap, bool require) {
                 return new Loop(controller, rate_hz, duration,
                                 realtime_options(fifo_priority, std::move(cpus), lock_memory, prefault_stack,
                                                  prefault_heap, require));
             }),
             py::keep_alive<1, 2>(), py::arg("controller"), py::arg("rate_hz"), py::arg("duration") = py::none(),
             py::arg("fifo_priority") = py::none(), py::arg("cpus") = py::none(), py::arg("lock_memory") = false,
             py::arg("prefault_stack") = 0, py::arg("prefault_heap") = 0, py::arg("require") = false)
        .def("__iter__", [](Loop& self) -> Loop& { return self; })
        .def("__next__", &Loop::next)
        .def("stop", &Loop::stop)
        .def_property_readonly("ticks", &Loop::ticks)
        .def_property_readonly("overruns", &Loop::overruns)
        .def_property_readonly("skipped", &Loop::skipped)
        .def_property_readonly("worst_lateness", &Loop::worst_lateness_s)
        .def_property_readonly("period", &Loop::period_s)
        .def_property_readonly("realtime", &Loop::realtime);
}

}  // namespace zelto::python
