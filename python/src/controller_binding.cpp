/*
 * Exposes a robot controller connection to Python through pybind11, taking plain numbers and
 * sequences in and giving tuples or state fields back. Arguments are converted and checked first,
 * calls that may wait then give up the GIL through a call guard or a scoped local, and their
 * results become Python objects once the GIL is held again. Connecting takes its own path: a
 * detached helper thread makes the attempt while the calling thread polls for signals, and the two
 * share one mutex-guarded record. Subscribing wraps a Python callable and returns an object whose
 * stop or destruction ends the delivery. Closing first awaits relayed interrupts, then releases
 * the GIL, then closes the connection.
 */
#include "controller_binding.h"

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <array>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <chrono>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "blocking_call.h"
#include "errors.h"
#include "python_callback.h"
#include "state_conversion.h"
#include "zelto/client/subscriptions.hpp"
#include "zelto/hand_commands.h"

namespace py = pybind11;
namespace zc = zelto::client;

namespace zelto::python {

namespace {

using Triple = std::array<double, 3>;
using Released = py::call_guard<BlockingCall>;
// Follow targets never wait for a reply: no relay check, only the GIL released.
using SendOnly = py::call_guard<ReleasedGil>;

// A connect looks for signals as often as an interrupt check is asked.
constexpr std::chrono::milliseconds kSignalPoll = zc::kDefaultInterruptPoll;

zc::Position to_position(const Triple& p) { return {p[0], p[1], p[2]}; }
zc::Euler to_euler(const Triple& e) { return {e[0], e[1], e[2]}; }
Triple triple(const zc::Position& p) { return {p.x, p.y, p.z}; }
Triple triple(const zc::Euler& e) { return {e.x, e.y, e.z}; }
// Poses leave for Python as two plain triples, position first and Euler angles second.
std::pair<Triple, Triple> pair(const zc::Pose& pose) { return {triple(pose.position), triple(pose.euler)}; }
zc::MoveOptions move_options(double speed, double acceleration, bool block) { return {speed, acceleration, block}; }

// Turns seconds from Python into whole milliseconds, rounding to the nearest: 0.25 becomes 250,
// while 0.0004 becomes 0.
std::chrono::milliseconds seconds_to_ms(double seconds, const char* what) {
    // The comparison is negated so that NaN, for which every ordering test is false, is rejected
    // along with negative values.
    if (!(seconds >= 0) || !std::isfinite(seconds))
        throw py::value_error(std::string(what) + " must be a finite number of seconds >= 0");
    // Beyond the range of milliseconds: as long as the layer can wait.
    if (seconds * 1000 >= 9.2e18) return std::chrono::milliseconds::max();
    // The cap above keeps the product inside the int64_t range, which llround needs for a defined
    // result.
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

// Checks a Python list for a hand command and packs it into bytes. Exactly N values are required,
// so a short list raises instead of leaving the remaining channels at 0.
template <size_t N>
std::array<uint8_t, N> channels(const std::vector<int>& values) {
    if (values.size() != N) {
        throw py::value_error("expected " + std::to_string(N) + " values, got " + std::to_string(values.size()));
    }
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        // The range is tested before the cast because narrowing would wrap silently: 300 would
        // become 44.
        if (values[i] < 0 || values[i] > 255) throw py::value_error("hand values are 0 to 255");
        out[i] = static_cast<uint8_t>(values[i]);
    }
    return out;
}

// Registers one hand command under `name`. N sets the required number of values at compile time,
// and `method` is a member pointer that the lambda keeps by value, as the lambda outlives this
// call. The list is checked before the GIL is released, so a bad one raises before anything
// reaches the controller.
template <size_t N, typename Method>
void bind_hand(py::class_<PyController>& cls, const char* name, Method method, const char* doc) {
    cls.def(
        name,
        [method](PyController& self, int arm, const std::vector<int>& values) {
            const auto bytes = channels<N>(values);
            BlockingCall unlocked;
            (self.robot().*method)(to_arm(arm), bytes);
        },
        py::arg("arm"), py::arg("values"), doc);
}

// The Python side of one subscription: stop() waits for a delivery under way,
// which needs the GIL, so it runs without it.
class PySubscription {
public:
    explicit PySubscription(zc::Subscription subscription) : subscription_(std::move(subscription)) {}
    // The reset has to be explicit. Left to the member's own destructor, it would run after the
    // body, when `unlocked` is gone and the GIL is held again, and a delivery under way that needs
    // the GIL could then never finish.
    ~PySubscription() {
        ReleasedGil unlocked;
        subscription_.reset();
    }
    // Does not release the GIL itself; the binding's call guard does, so a direct C++ caller must
    // do the same first.
    void stop() { subscription_.reset(); }
    bool active() const { return subscription_.active(); }

private:
    zc::Subscription subscription_;
};

// Connects on a helper thread, since a connect may take up to ZELTO_CONNECT_TIMEOUT_MS and a
// signal must end the wait at once.  An abandoned attempt closes what it
// opened on its own thread.  Runs without the GIL.
zc::Controller connect_interruptibly(const std::string& address, bool command_only) {
    // Shared by the helper thread and the waiting caller, with `mutex` guarding the other fields.
    // The helper sets `done`, the caller sets `abandoned`. Once `done` is true on an attempt that
    // was not abandoned, exactly one of `robot` and `error` is filled.
    struct Attempt {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        std::optional<zc::Controller> robot;
        std::exception_ptr error;
    };
    // Shared ownership lets the record outlive whichever side leaves first: an interrupted caller
    // throws while the helper is still connecting. For the same reason the helper captures
    // `address` by copy.
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, address, command_only] {
        std::optional<zc::Controller> robot;  // destroyed last: closes an abandoned connection
        std::exception_ptr error;
        try {
            robot.emplace(address, command_only);
        } catch (...) {
            // An exception that escaped the thread function would terminate the process, so each
            // one is stored and carried over to the caller.
            error = std::current_exception();
        }
        // Reading `abandoned` and handing over the result happen under one lock, so the connection
        // ends up with exactly one owner: the caller, or this thread's local, which closes it.
        std::lock_guard<std::mutex> lock(attempt->mutex);
        if (!attempt->abandoned) {
            attempt->robot = std::move(robot);
            attempt->error = error;
        }
        // Set after a failure too; otherwise the caller would go on polling for a result that
        // never comes.
        attempt->done = true;
        attempt->finished.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(attempt->mutex);
    // wait_for returns the predicate's value, so the body runs only when a poll interval has
    // passed without a result. Testing `done` also covers spurious wakeups and a helper that
    // finished before the wait began.
    while (!attempt->finished.wait_for(lock, kSignalPoll, [&] { return attempt->done; })) {
        // The mutex is free during the signal check, so the helper can store its result meanwhile.
        lock.unlock();
        const bool interrupted = signals_pending();
        lock.lock();
        // `done` is read again because the helper may have finished while the mutex was free. In
        // that case the attempt is not abandoned: the loop condition is now true and the caller
        // gets the connection or its error.
        if (interrupted && !attempt->done) {
            attempt->abandoned = true;
            throw zc::Interrupted("interrupted while connecting to " + address);
        }
    }
    // Raises the helper's exception on the calling thread with its original type.
    if (attempt->error) std::rethrow_exception(attempt->error);
    // The optional is filled here, since the attempt is done, not abandoned and without an error.
    return std::move(*attempt->robot);
}

}  // namespace

// 0 selects the left arm and every other integer the right one, so 1 and 2 both give right.
zc::Arm to_arm(int arm) { return arm == 0 ? zc::Arm::left : zc::Arm::right; }

// The connection is made in the initialiser, so a failed or interrupted connect throws before a
// PyController exists and its destructor does not run.
PyController::PyController(const std::string& address, bool command_only)
    : robot_(connect_interruptibly(address, command_only)) {}

// The relayed interrupts are awaited while the GIL is still held, and only then is it released for
// the close. Closing in the body rather than leaving it to robot_'s destructor keeps the close
// inside the scope of `unlocked`.
PyController::~PyController() {
    await_relayed_interrupts();
    ReleasedGil unlocked;
    robot_.close();
}

// Keeps the same order as the destructor, which closes again later; that works because closing is
// idempotent.
void PyController::close() {
    await_relayed_interrupts();
    ReleasedGil unlocked;
    robot_.close();
}

// Registers the classes and functions on `module`. Subscription comes before Controller so that
// the generated signature of `subscribe` can show its Python name. A call guard covers only the
// lambda body: pybind11 converts the arguments before it and the return value after it, both with
// the GIL held. Guarded lambdas must therefore handle C++ values only, and bindings that touch
// Python objects themselves use a narrower scope.
void bind_controller(py::module_& module) {
    py::class_<PySubscription>(module, "Subscription", "One controller's states delivered to a callable.")
        .def("stop", &PySubscription::stop, Released(),
             "Ends delivery; on return the callable is not called again (unless called from inside it).")
        // Asking the dispatcher waits for a delivery under way, which may need the GIL.
        .def_property_readonly("active", [](PySubscription& self) {
            ReleasedGil unlocked;
            return self.active();
        });

    py::class_<PyController> cls(module, "Controller", "One connection (see the zelto package).");
    cls.def(py::init<const std::string&, bool>(), py::arg("address"), py::arg("command_only") = false, Released());
    // Bound without a call guard because close() manages the GIL itself; a guard would release it
    // before the relayed interrupts are awaited.
    cls.def("close", &PyController::close, "Ends the subscriptions and disconnects; idempotent.");
    // The timeout is converted first, so a negative or non-finite value raises before the
    // connection is touched.
    cls.def("reconnect", [](PyController& self, double timeout_s) {
        const auto timeout = seconds_to_ms(timeout_s, "timeout");
        py::gil_scoped_release unlocked;
        self.robot().reconnect(timeout);
    });
    cls.def("set_state_resume", [](PyController& self, double silence_s) {
        self.robot().set_state_resume(seconds_to_ms(silence_s, "silence"));
    });
    cls.def_property_readonly("closed", [](PyController& self) { return !self.robot().is_open(); });
    cls.def_property_readonly("address", [](PyController& self) { return self.robot().address(); });
    cls.def_property_readonly("command_only", [](PyController& self) { return self.robot().command_only(); });
    // A closed connection gives an empty string, as does a null text. The text is copied into a
    // std::string inside with_handle, so the library's pointer is not used after the handle access
    // ends.
    cls.def_property_readonly("last_error", [](PyController& self) {
        if (!self.robot().is_open()) return std::string();
        return self.robot().with_handle([](zelto_handle_t* h) {
            const char* text = zelto_get_last_error(h);
            return std::string(text != nullptr ? text : "");
        });
    });
    cls.def("follow_refusals", [](PyController& self, int arm) {
        const zc::FollowRefusals refusals = self.robot().follow_refusals(to_arm(arm));
        return std::make_pair(refusals.count, refusals.reason);
    });

    cls.def("info", [](PyController& self) {
        BlockingCall unlocked;
        const zc::ControllerInfo info = self.robot().info();
        return std::make_pair(info.robot_model, info.software_version);
    });
    cls.def(
        "enable", [](PyController& self, int arm, bool on) { self.robot().enable(to_arm(arm), on); }, Released());
    cls.def(
        "emergency_stop", [](PyController& self, int arm, bool on) { self.robot().emergency_stop(to_arm(arm), on); },
        Released());
    cls.def(
        "set_zero", [](PyController& self, int arm) { self.robot().set_zero(to_arm(arm)); }, Released());
    cls.def(
        "clear_errors", [](PyController& self) { self.robot().clear_errors(); }, Released());

    cls.def(
        "move_joint",
        [](PyController& self, int arm, const zc::Joints& joints, double speed, double acce, bool block) {
            self.robot().move_joint(to_arm(arm), joints, move_options(speed, acce, block));
        },
        Released());
    using Cartesian = void (zc::Controller::*)(zc::Arm, const zc::Pose&, const zc::MoveOptions&);
    using CartesianPosition = void (zc::Controller::*)(zc::Arm, const zc::Position&, const zc::MoveOptions&);
    // Registers one Python method that covers two C++ overloads: an Euler triple selects the full
    // pose, None the position alone. No argument names are given, so Python passes everything by
    // position, and None must be written out.
    auto bind_cartesian = [&cls](const char* name, Cartesian with_angles, CartesianPosition position_only) {
        cls.def(
            name,
            [with_angles, position_only](PyController& self, int arm, const Triple& position,
                                         const std::optional<Triple>& euler, double speed, double acce, bool block) {
                const zc::MoveOptions options = move_options(speed, acce, block);
                if (euler) {
                    (self.robot().*with_angles)(to_arm(arm), {to_position(position), to_euler(*euler)}, options);
                } else {
                    (self.robot().*position_only)(to_arm(arm), to_position(position), options);
                }
            },
            Released());
    };
    // The same name is passed twice, but the parameter types Cartesian and CartesianPosition pick
    // a different overload for each argument.
    bind_cartesian("move_pose", &zc::Controller::move_pose, &zc::Controller::move_pose);
    bind_cartesian("move_linear", &zc::Controller::move_linear, &zc::Controller::move_linear);
    cls.def(
        "move_joint_both",
        [](PyController& self, const zc::Joints& left, const zc::Joints& right, double speed, double acce, bool block) {
            self.robot().move_joint_both(left, right, move_options(speed, acce, block));
        },
        Released());
    // The four triples share one type, so the compiler cannot catch a mix-up. The order is left
    // position, left angles, right position, right angles.
    cls.def(
        "move_pose_both",
        [](PyController& self, const Triple& left_position, const Triple& left_euler, const Triple& right_position,
           const Triple& right_euler, double speed, double acce, bool block) {
            self.robot().move_pose_both({to_position(left_position), to_euler(left_euler)},
                                        {to_position(right_position), to_euler(right_euler)},
                                        move_options(speed, acce, block));
        },
        Released());
    cls.def(
        "joint_follow",
        [](PyController& self, int arm, const zc::Joints& joints) { self.robot().joint_follow(to_arm(arm), joints); },
        SendOnly());
    // The Euler angles are required here, unlike in move_pose, where None is accepted.
    cls.def(
        "pose_follow",
        [](PyController& self, int arm, const Triple& position, const Triple& euler) {
            self.robot().pose_follow(to_arm(arm), {to_position(position), to_euler(euler)});
        },
        SendOnly());

    // The lambda returns plain arrays, not a Python tuple, because it runs without the GIL.
    cls.def(
        "forward_kinematics",
        [](PyController& self, int arm, const zc::Joints& joints) {
            return pair(self.robot().forward_kinematics(to_arm(arm), joints));
        },
        Released());
    // Python passes the reference joints before the target, while the C++ call takes them last.
    // Without Euler angles only the position is asked for.
    cls.def(
        "inverse_kinematics",
        [](PyController& self, int arm, const zc::Joints& reference, const Triple& position,
           const std::optional<Triple>& euler) {
            if (euler)
                return self.robot().inverse_kinematics(to_arm(arm), {to_position(position), to_euler(*euler)},
                                                       reference);
            return self.robot().inverse_kinematics(to_arm(arm), to_position(position), reference);
        },
        Released());
    // The upper limits come first in the returned pair.
    cls.def(
        "joint_limits",
        [](PyController& self, int arm) {
            const zc::JointLimits limits = self.robot().joint_limits(to_arm(arm));
            return std::make_pair(limits.upper, limits.lower);
        },
        Released());
    cls.def(
        "default_joint_limits",
        [](PyController& self, int arm) {
            const zc::JointLimits limits = self.robot().default_joint_limits(to_arm(arm));
            return std::make_pair(limits.upper, limits.lower);
        },
        Released());
    // Takes upper before lower, the order joint_limits returns, so a pair read there can be passed
    // straight back. Both have the same type, so a swap would compile unnoticed.
    cls.def(
        "set_joint_limits",
        [](PyController& self, int arm, const zc::Joints& upper, const zc::Joints& lower) {
            self.robot().set_joint_limits(to_arm(arm), {upper, lower});
        },
        Released());

    using FrameSet = void (zc::Controller::*)(zc::Arm, const std::string&, const zc::Pose&);
    using FrameGet = zc::Pose (zc::Controller::*)(zc::Arm, const std::string&);
    using FrameName = void (zc::Controller::*)(zc::Arm, const std::string&);
    using FrameList = std::vector<std::string> (zc::Controller::*)(zc::Arm);
    // Registers five methods for one kind of frame. With kind "tool" they are set_tool_frame,
    // tool_frame, select_tool_frame, delete_tool_frame and tool_frames. The names are temporaries,
    // which is enough because pybind11 copies a name during def. The member pointers are captured
    // by value, since the bound lambdas outlive this function.
    auto bind_frames = [&cls](const std::string& kind, FrameSet set, FrameGet get, FrameName select, FrameName remove,
                              FrameList list) {
        cls.def(
            ("set_" + kind + "_frame").c_str(),
            [set](PyController& self, int arm, const std::string& name, const Triple& position, const Triple& euler) {
                (self.robot().*set)(to_arm(arm), name, {to_position(position), to_euler(euler)});
            },
            Released());
        cls.def((kind + "_frame").c_str(),
                [get](PyController& self, int arm, const std::string& name) {
                    return pair((self.robot().*get)(to_arm(arm), name));
                },
                Released());
        cls.def(("select_" + kind + "_frame").c_str(),
                [select](PyController& self, int arm, const std::string& name) {
                    (self.robot().*select)(to_arm(arm), name);
                },
                Released());
        cls.def(("delete_" + kind + "_frame").c_str(),
                [remove](PyController& self, int arm, const std::string& name) {
                    (self.robot().*remove)(to_arm(arm), name);
                },
                Released());
        cls.def((kind + "_frames").c_str(),
                [list](PyController& self, int arm) { return (self.robot().*list)(to_arm(arm)); }, Released());
    };
    bind_frames("tool", &zc::Controller::set_tool_frame, &zc::Controller::tool_frame,
                &zc::Controller::select_tool_frame, &zc::Controller::delete_tool_frame, &zc::Controller::tool_frames);
    bind_frames("work", &zc::Controller::set_work_frame, &zc::Controller::work_frame,
                &zc::Controller::select_work_frame, &zc::Controller::delete_work_frame, &zc::Controller::work_frames);
    // Returns a flat triple of name, position and angles, where tool_frame returns only the two
    // pose triples.
    cls.def("current_tool_frame", [](PyController& self, int arm) {
        BlockingCall unlocked;
        const zc::ToolFrame frame = self.robot().current_tool_frame(to_arm(arm));
        return std::make_tuple(frame.name, triple(frame.pose.position), triple(frame.pose.euler));
    });

// Expands to one bind_hand call per entry of the command list. An entry with model abc, quantity
// speed and 6 channels would bind abc_set_speed to the Controller method of that name and require
// 6 values. `service` is not used here but must stay, as the list supplies it. The trailing
// semicolon belongs to the macro because it closes each expanded statement.
#define ZELTO_PY_CHANNEL_HAND(model, quantity, service, channels)                               \
    bind_hand<channels>(cls, #model "_set_" #quantity, &zc::Controller::model##_set_##quantity, \
                        #channels " " #model " " #quantity " values, 0 to 255.");
    ZELTO_CHANNEL_HAND_COMMANDS(ZELTO_PY_CHANNEL_HAND)
#undef ZELTO_PY_CHANNEL_HAND
    cls.def("morv_set_all_position", [](PyController& self, int arm, const std::vector<int>& values) {
        // The values go through the same count and 0 to 255 checks as the byte commands, and are
        // then copied element by element into the wider integers this method takes.
        const auto checked = channels<16>(values);
        std::array<int32_t, 16> wide{};
        std::copy(checked.begin(), checked.end(), wide.begin());
        BlockingCall unlocked;
        self.robot().morv_set_all_position(to_arm(arm), wide);
    });
    cls.def("morv_set_series_position", [](PyController& self, int arm, int finger, const std::vector<int>& values) {
        // Checked before the cast to unsigned below, which would turn -1 into 4294967295.
        if (finger < 0 || finger > 4) throw py::value_error("morv fingers are 0 to 4");
        const auto checked = channels<5>(values);
        // Value-initialised, so no field is sent with an indeterminate value.
        zelto_morv_series_cmd_t command{};
        std::copy(checked.begin(), checked.end(), command.cmd);
        command.finger = static_cast<uint32_t>(finger);
        BlockingCall unlocked;
        self.robot().morv_set_series_position(to_arm(arm), command);
    });

    cls.def("state", [](PyController& self) { return state_to_fields(self.robot().state()); });
    // Runs with the GIL held throughout because it writes into the Python object `out`. The handle
    // is borrowed; the caller's argument keeps the object alive for the call.
    cls.def(
        "read_state_into", [](PyController& self, py::handle out) { read_stamped_state(self.robot().handle(), out); },
        "Copies the latest state and its receipt time into one record of zelto.state_dtype().");
    // Waits for a state and returns its fields; `next` chooses between the two waits of the
    // controller. A max_age of None is passed on as an empty optional, which differs from 0.
    cls.def("wait_for_state", [](PyController& self, double timeout_s, bool next, std::optional<double> max_age_s) {
        const auto timeout = seconds_to_ms(timeout_s, "timeout");
        std::optional<std::chrono::nanoseconds> max_age;
        if (max_age_s) {
            if (!(*max_age_s >= 0) || !std::isfinite(*max_age_s))
                throw py::value_error("max_age must be a finite number of seconds >= 0");
            // Beyond the range of nanoseconds: no state is ever too old.
            max_age = *max_age_s * 1e9 >= 9.2e18 ? std::chrono::nanoseconds::max()
                                                 : std::chrono::nanoseconds(std::llround(*max_age_s * 1e9));
        }
        // Declared outside the inner block so that the block can end, and the GIL return, before
        // state_to_fields builds the Python result.
        zc::State state;
        {
            BlockingCall unlocked;
            state = next ? self.robot().wait_for_next_state(timeout, max_age)
                         : self.robot().wait_for_state(timeout, max_age);
        }
        return state_to_fields(state);
    });
    // The length of `target` decides what is awaited: 7 values are joints, 3 a tool position, and
    // any other length, such as 6, raises. Only the timeout is checked here; the two tolerances
    // are passed on as given.
    cls.def("wait_until_settled", [](PyController& self, int arm, const std::vector<double>& target, double tolerance,
                                     double velocity_tolerance, double timeout_s) {
        zc::SettleOptions options;
        options.position_tolerance = tolerance;
        options.velocity_tolerance = velocity_tolerance;
        options.timeout = seconds_to_ms(timeout_s, "timeout");
        zc::State state;
        if (target.size() == 7) {
            zc::Joints joints{};
            std::copy(target.begin(), target.end(), joints.begin());
            // Limited to this branch, so the GIL is held again when the state is converted below.
            BlockingCall unlocked;
            state = self.robot().wait_until_settled(to_arm(arm), joints, options);
        } else if (target.size() == 3) {
            BlockingCall unlocked;
            state =
                self.robot().wait_until_settled(to_arm(arm), zc::Position{target[0], target[1], target[2]}, options);
        } else {
            throw py::value_error("a settle target is 7 joint values or a 3-value tool position");
        }
        return state_to_fields(state);
    });
    cls.def("subscribe", [](PyController& self, py::object target) {
        // The lambda is called at once to bound the time without the GIL. The callback takes over
        // the Python object before the release, and because locals are destroyed in reverse order,
        // the GIL is back before the moved-from callback goes away.
        zc::Subscription subscription = [&] {
            StateCallback callback(std::move(target));
            BlockingCall unlocked;  // removing a listener waits for its call under way
            return self.robot().subscribe(std::move(callback));
        }();
        // Python owns the returned object. Dropping the last reference to it ends the delivery
        // through the destructor, so a caller has to keep it for as long as it wants states.
        return std::make_unique<PySubscription>(std::move(subscription));
    });

    module.def("_state_layout", &stamped_state_layout, "The layout of read_state_into's record, for numpy.dtype().");
    module.def("api_version", &zelto_get_api_version, "The flat library's version text.");
    // Bound without a call guard, so shutdown_deliveries is entered with the GIL held.
    module.def("_shutdown", &shutdown_deliveries, "Stops every state delivery to Python (at interpreter exit).");
}

}  // namespace zelto::python
