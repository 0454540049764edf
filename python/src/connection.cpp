/*
 * Exposes a controller connection to Python by turning method calls into flat library calls and
 * their failures into exceptions. Methods that send a request convert and check their arguments
 * with the GIL held, then pass a small lambda to run(), which calls the library without the GIL
 * and throws when it returns false. Results are converted to Python values only after run() has
 * returned. The handle is the shared state: close() clears it, and calls under way notice that by
 * comparing it with their own copy. Reading the state and adding monitors use the handle directly,
 * without run().
 */
#include "connection.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "failure.h"
#include "monitor.h"
#include "state_conversion.h"

namespace py = pybind11;

namespace zelto::python {

// The operation runs without the GIL, so it must work on C++ values only and touch no Python
// object. timeout_ms does not limit the call: it is only handed to failure_reason() to explain a
// failure, and the library applies its own bound.
template <typename Operation>
void Connection::run(int timeout_ms, Operation&& operation) {
    zelto_handle_t* handle = open_handle();
    // Read before the call because the operation may replace the text; failure_reason() receives
    // this earlier text along with the handle.
    const std::string before = last_error_text(handle);
    const auto started = std::chrono::steady_clock::now();
    bool ok = false;
    {
        // The inner scope ends before handle_ is read again, so that read happens with the GIL
        // held, as does a close() called from Python.
        py::gil_scoped_release unlocked;
        ok = operation(handle);
    }
    // Success returns before the check for a closed connection, so a call that completed is not
    // reported as failed just because another thread closed the connection meanwhile.
    if (ok) return;
    // Closed by another thread while this call waited.
    if (handle_ != handle) throw ZeltoFailure(kClosed);
    // Taken after the GIL has been regained, so the wait for the GIL counts too: a call that took
    // 200 ms and then waited 30 ms for the GIL shows 230 ms.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const long elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    throw ZeltoFailure(failure_reason(handle, before, elapsed_ms, timeout_ms));
}

namespace {

// The longest single wait of each family, as the library documents them.
constexpr int kCommandTimeoutMs = 1000;
// The same number as ZELTO_HAND_TIMEOUT_MS in zelto_timeouts.h. Here it only serves the failure
// text, as the other values of this group do.
constexpr int kHandTimeoutMs = 200;
constexpr int kBlockingMoveTimeoutMs = 100000;
// Used by the follow calls, which send a target and wait for no reply, so there is no reply
// time-out to give to run().
constexpr int kSendOnly = 0;

using Joints = std::array<double, ZELTO_JOINTS_PER_ARM>;
using Triple = std::array<double, 3>;
using Pair = std::pair<Triple, Triple>;

// 0 selects the left arm and any other number the right one, so 1 and 2 give the same arm; no
// range is checked here.
zelto_arm_t to_arm(int arm) { return arm == 0 ? ZELTO_ARM_LEFT : ZELTO_ARM_RIGHT; }
zelto_position_t to_position(const Triple& p) { return {p[0], p[1], p[2]}; }
zelto_euler_t to_euler(const Triple& e) { return {e[0], e[1], e[2]}; }
Triple from(const zelto_position_t& p) { return {p.x, p.y, p.z}; }
Triple from(const zelto_euler_t& e) { return {e.x, e.y, e.z}; }
// Must follow the same flag that is passed to the library: a blocking move may wait 100000 ms for
// completion, while a move without block waits 1000 ms for acceptance.
int move_timeout(bool block) { return block ? kBlockingMoveTimeoutMs : kCommandTimeoutMs; }

// Texts handed out by the library are released with free().
std::optional<std::string> take_text(char* text) {
    // A null text becomes None in Python, which keeps it apart from an empty text, returned as ''.
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

// Checks the count first and then each value before narrowing it, since a plain cast to uint8_t
// would turn 256 into 0 and -1 into 255. A failed check raises ValueError before the library is
// called, so no part of a bad command is sent.
std::vector<uint8_t> channel_values(const std::vector<int>& values, size_t count) {
    if (values.size() != count) {
        throw py::value_error("expected " + std::to_string(count) + " values, got " + std::to_string(values.size()));
    }
    std::vector<uint8_t> out;
    for (int value : values) {
        if (value < 0 || value > 255) throw py::value_error("hand values are 0 to 255");
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

using HandOperation = bool (*)(zelto_handle_t*, zelto_arm_t, const uint8_t*);

// The count is captured next to the function pointer because the library function takes only a
// pointer and no length. A count that is too small here would let it read past the end of the
// vector.
void bind_hand(py::class_<Connection>& cls, const char* name, HandOperation operation, size_t count,
               const char* doc) {
    cls.def(
        name,
        [operation, count](Connection& self, int arm, const std::vector<int>& values) {
            // Lives until run() has returned, which keeps bytes.data() valid for the whole library
            // call.
            const std::vector<uint8_t> bytes = channel_values(values, count);
            self.run(kHandTimeoutMs, [&](zelto_handle_t* h) { return operation(h, to_arm(arm), bytes.data()); });
        },
        py::arg("arm"), py::arg("values"), doc);
}

using FrameNameOperation = bool (*)(zelto_handle_t*, zelto_arm_t, const char*);
using FrameSetOperation = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, const zelto_position_t*,
                                   const zelto_euler_t*);
using FrameGetOperation = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, zelto_position_t*, zelto_euler_t*);
using FrameListOperation = bool (*)(zelto_handle_t*, zelto_arm_t, char***, int*);

// Builds five methods from one kind word: "tool" gives set_tool_frame, get_tool_frame,
// change_tool_frame, delete_tool_frame and get_all_tool_frames. The names and doc texts are
// temporary strings, which is enough because pybind11 copies them while def() runs. The function
// pointers are captured by value, since the lambdas outlive this call.
void bind_frames(py::class_<Connection>& cls, const std::string& kind, FrameSetOperation set, FrameGetOperation get,
                 FrameNameOperation change, FrameNameOperation remove, FrameListOperation list) {
    cls.def(
        ("set_" + kind + "_frame").c_str(),
        [set](Connection& self, int arm, const std::string& name, const Triple& position, const Triple& euler) {
            const zelto_position_t p = to_position(position);
            const zelto_euler_t e = to_euler(euler);
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return set(h, to_arm(arm), name.c_str(), &p, &e); });
        },
        py::arg("arm"), py::arg("name"), py::arg("position"), py::arg("euler"),
        ("Defines or replaces the " + kind + " frame `name`.").c_str());
    cls.def(
        ("get_" + kind + "_frame").c_str(),
        [get](Connection& self, int arm, const std::string& name) {
            // Start at zero and are filled by the library. They reach Python only on success,
            // because run() throws otherwise.
            zelto_position_t p{};
            zelto_euler_t e{};
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return get(h, to_arm(arm), name.c_str(), &p, &e); });
            return Pair{from(p), from(e)};
        },
        py::arg("arm"), py::arg("name"), ("Reads the pose of the " + kind + " frame `name`: (position, euler).").c_str());
    cls.def(
        ("change_" + kind + "_frame").c_str(),
        [change](Connection& self, int arm, const std::string& name) {
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return change(h, to_arm(arm), name.c_str()); });
        },
        py::arg("arm"), py::arg("name"), ("Makes `name` the arm's active " + kind + " frame.").c_str());
    cls.def(
        ("delete_" + kind + "_frame").c_str(),
        [remove](Connection& self, int arm, const std::string& name) {
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return remove(h, to_arm(arm), name.c_str()); });
        },
        py::arg("arm"), py::arg("name"), ("Deletes the " + kind + " frame `name`.").c_str());
    cls.def(
        ("get_all_" + kind + "_frames").c_str(),
        [list](Connection& self, int arm) {
            // The library allocates the array and its strings and hands over ownership through
            // these two variables; on success they are copied and then released below.
            char** names = nullptr;
            int count = 0;
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return list(h, to_arm(arm), &names, &count); });
            std::vector<std::string> out;
            // Null entries are skipped, so the list can be shorter than count: three entries with
            // a null in the middle give two names. A count of 0 gives an empty list.
            for (int i = 0; i < count; ++i) {
                if (names[i] != nullptr) out.emplace_back(names[i]);
            }
            // Needs the count the library reported, not the size of out, which leaves null entries
            // out.
            zelto_free_string_array(names, count);
            return out;
        },
        py::arg("arm"), ("Names of the arm's " + kind + " frames.").c_str());
}

using LimitRead = bool (*)(zelto_handle_t*, zelto_arm_t, double*, double*);

// Upper comes before lower in the library call and in the returned pair. Both are plain double
// pointers, so the compiler would not notice if they were swapped.
std::pair<Joints, Joints> read_limits(Connection& self, int arm, LimitRead read) {
    Joints upper{};
    Joints lower{};
    self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return read(h, to_arm(arm), upper.data(), lower.data()); });
    return {upper, lower};
}

}  // namespace

// Connecting can take seconds, so it runs without the GIL and other Python threads go on. The
// handle is stored only after the null check; when the constructor throws, the destructor does not
// run, and there is no connection to close.
Connection::Connection(const std::string& address) : address_(address) {
    zelto_handle_t* handle = nullptr;
    {
        py::gil_scoped_release unlocked;
        handle = zelto_init(address.c_str());
    }
    if (handle == nullptr) throw ZeltoFailure("could not connect to the controller at " + address);
    handle_ = handle;
}

// Also covers a connection already closed from Python, for which close() returns at once.
Connection::~Connection() { close(); }

// The order matters: monitors are removed while the handle is still connected, then handle_ is
// cleared, then the library disconnects. A second call finds handle_ null and does nothing.
void Connection::close() {
    if (handle_ == nullptr) return;
    zelto_handle_t* handle = handle_;
    remove_monitors_of(handle);
    // Cleared before the disconnect, so a call in another thread that fails because of it finds a
    // handle_ different from its own copy and reports the connection as closed rather than a
    // time-out or refusal.
    handle_ = nullptr;
    zelto_disconnect(handle);
}

// Gives an empty text after close() instead of throwing, unlike the calls that go through
// open_handle().
std::string Connection::last_error() const { return handle_ == nullptr ? std::string() : last_error_text(handle_); }

// The gate in front of the library calls: a closed connection fails here with kClosed, so a null
// or freed handle is not passed on.
zelto_handle_t* Connection::open_handle() const {
    if (handle_ == nullptr) throw ZeltoFailure(kClosed);
    return handle_;
}

void bind_connection(py::module_& module) {
    py::class_<Connection> cls(module, "Connection",
                               "One open connection to a controller; the low-level layer of zelto.Controller.");
    cls.def(py::init<const std::string&>(), py::arg("address"),
            "Connects to the controller at an IPv4 address text (waits up to 3 s).");
    cls.def("close", &Connection::close, "Stops this connection's monitors and disconnects; idempotent.");
    cls.def_property_readonly("closed", &Connection::closed, "True once close() ran.");
    cls.def_property_readonly("address", &Connection::address, "The controller's address text.");
    cls.def_property_readonly("last_error", &Connection::last_error,
                              "The library's last-error text for this connection ('' when none).");

    cls.def(
        "get_controller_info",
        [](Connection& self) {
            // Null at the start, so a text the library leaves unset comes out as None. Both
            // pointers are handed to take_text(), which copies and frees them.
            char* model = nullptr;
            char* version = nullptr;
            self.run(kCommandTimeoutMs,
                     [&](zelto_handle_t* h) { return zelto_get_controller_info(h, &model, &version); });
            auto robot_model = take_text(model);
            auto software_version = take_text(version);
            return std::make_pair(robot_model, software_version);
        },
        "(robot model, controller software version); either may be None.");
    cls.def(
        "enable_arm",
        [](Connection& self, int arm, bool enable) {
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return zelto_enable_arm(h, to_arm(arm), enable); });
        },
        py::arg("arm"), py::arg("enable"), "Enables or disables an arm.");
    cls.def(
        "emergency_stop",
        [](Connection& self, int arm, bool stop) {
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return zelto_emergency_stop(h, to_arm(arm), stop); });
        },
        py::arg("arm"), py::arg("stop"), "Engages or releases an arm's emergency stop.");
    cls.def(
        "set_zero",
        [](Connection& self, int arm) {
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) { return zelto_set_zero(h, to_arm(arm)); });
        },
        py::arg("arm"), "Zeroes an arm.");
    cls.def(
        "clear_errors",
        [](Connection& self) { self.run(kCommandTimeoutMs, [](zelto_handle_t* h) { return zelto_clear_errors(h); }); },
        "Clears the controller's errors.");

    // Joints has a fixed size, so pybind11 rejects a sequence of another length with a TypeError
    // before the lambda runs, and the library can read a full set of joints from the pointer.
    cls.def(
        "move_joint",
        [](Connection& self, int arm, const Joints& joints, double speed, double acce, bool block) {
            self.run(move_timeout(block), [&](zelto_handle_t* h) {
                return zelto_move_joint(h, to_arm(arm), joints.data(), speed, acce, block);
            });
        },
        py::arg("arm"), py::arg("joints"), py::arg("speed"), py::arg("acce"), py::arg("block"),
        "Moves an arm to seven joint positions.");
    using PoseMove = bool (*)(zelto_handle_t*, zelto_arm_t, const zelto_position_t*, const zelto_euler_t*, double,
                              double, bool);
    // Both functions share one signature, so a single lambda below serves them. Another pose move
    // of the same signature needs only a new entry here.
    const std::pair<const char*, PoseMove> pose_moves[] = {{"move_pose", zelto_move_pose},
                                                           {"move_linear", zelto_move_linear}};
    for (const auto& [name, pose_move] : pose_moves) {
        // The init-capture copies the function pointer out of the structured binding, because
        // C++17 does not allow a structured binding to be captured directly and the lambda
        // outlives the loop.
        cls.def(
            name,
            [operation = pose_move](Connection& self, int arm, const Triple& position, const std::optional<Triple>& euler,
                          double speed, double acce, bool block) {
                const zelto_position_t p = to_position(position);
                // The zero angles are only a filler for None. What the library receives then is a
                // null pointer, which keeps "no orientation given" distinct from a requested
                // orientation of (0, 0, 0).
                const zelto_euler_t e = euler ? to_euler(*euler) : zelto_euler_t{};
                self.run(move_timeout(block), [&](zelto_handle_t* h) {
                    return operation(h, to_arm(arm), &p, euler ? &e : nullptr, speed, acce, block);
                });
            },
            py::arg("arm"), py::arg("position"), py::arg("euler"), py::arg("speed"), py::arg("acce"),
            py::arg("block"), "Moves an arm to a Cartesian pose; euler may be None.");
    }
    cls.def(
        "joint_follow",
        [](Connection& self, int arm, const Joints& joints) {
            // Success means only that the target was sent; it does not show that the controller
            // accepted it.
            self.run(kSendOnly, [&](zelto_handle_t* h) { return zelto_joint_follow(h, to_arm(arm), joints.data()); });
        },
        py::arg("arm"), py::arg("joints"), "Streams a joint target (sends only).");
    cls.def(
        "pose_follow",
        [](Connection& self, int arm, const Triple& position, const Triple& euler) {
            self.run(kSendOnly, [&](zelto_handle_t* h) {
                return zelto_pose_follow(h, to_arm(arm), to_position(position), to_euler(euler));
            });
        },
        py::arg("arm"), py::arg("position"), py::arg("euler"), "Streams a pose target (sends only).");

    cls.def(
        "forward_kinematics",
        [](Connection& self, int arm, const Joints& joints) {
            zelto_position_t p{};
            zelto_euler_t e{};
            self.run(kCommandTimeoutMs,
                     [&](zelto_handle_t* h) { return zelto_forward_kinematics(h, to_arm(arm), joints.data(), &p, &e); });
            return Pair{from(p), from(e)};
        },
        py::arg("arm"), py::arg("joints"), "(position, euler) of seven joint positions.");
    cls.def(
        "inverse_kinematics",
        [](Connection& self, int arm, const Joints& reference, const Triple& position,
           const std::optional<Triple>& euler) {
            const zelto_position_t p = to_position(position);
            const zelto_euler_t e = euler ? to_euler(*euler) : zelto_euler_t{};
            Joints solution;
            // NaN marks the solution as not yet written. After a failure, this is how the handler
            // below tells whether the library had filled it in; zeros would not do, since 0 is a
            // valid joint position.
            solution.fill(std::nan(""));
            try {
                self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) {
                    return zelto_inverse_kinematics(h, to_arm(arm), reference.data(), &p, euler ? &e : nullptr,
                                                    solution.data());
                });
            } catch (const ZeltoFailure& failure) {
                // The library writes a solution it then refuses only when the
                // solution breaks the current limits.
                const bool written = !std::isnan(solution[0]);
                // Both conditions are needed. A time-out has another text and is rethrown
                // unchanged, and a refusal without a solution leaves NaN in place and keeps its
                // own text. Only a refusal with a solution written becomes the joint limit
                // message.
                if (written && std::string(failure.what()) == kRefused) {
                    throw ZeltoFailure("the inverse kinematics solution is outside the joint limits");
                }
                throw;
            }
            return solution;
        },
        py::arg("arm"), py::arg("reference"), py::arg("position"), py::arg("euler"),
        "Seven joint positions reaching a pose, seeded at the reference joints; euler may be None.");
    cls.def(
        "get_joint_limit", [](Connection& self, int arm) { return read_limits(self, arm, zelto_get_joint_limit); },
        py::arg("arm"), "The arm's current (upper, lower) joint limits.");
    cls.def(
        "get_default_joint_limit",
        [](Connection& self, int arm) { return read_limits(self, arm, zelto_get_default_joint_limit); },
        py::arg("arm"), "The arm's default (upper, lower) joint limits.");
    // Takes upper before lower, the same order in which the two read methods return them, so a
    // pair that was read can be passed back unchanged.
    cls.def(
        "set_joint_limit",
        [](Connection& self, int arm, const Joints& upper, const Joints& lower) {
            self.run(kCommandTimeoutMs, [&](zelto_handle_t* h) {
                return zelto_set_joint_limit(h, to_arm(arm), upper.data(), lower.data());
            });
        },
        py::arg("arm"), py::arg("upper"), py::arg("lower"), "Sets the arm's joint limits.");

    // The order is set, get, change, delete, list. Change and delete have the same type, so
    // swapping them would compile and make change_tool_frame delete the frame.
    bind_frames(cls, "tool", zelto_set_tool_frame, zelto_get_tool_frame, zelto_change_tool_frame,
                zelto_delete_tool_frame, zelto_get_all_tool_frames);
    bind_frames(cls, "work", zelto_set_work_frame, zelto_get_work_frame, zelto_change_work_frame,
                zelto_delete_work_frame, zelto_get_all_work_frames);
    cls.def(
        "get_current_tool_frame",
        [](Connection& self, int arm) {
            char* name = nullptr;
            zelto_position_t p{};
            zelto_euler_t e{};
            self.run(kCommandTimeoutMs,
                     [&](zelto_handle_t* h) { return zelto_get_current_tool_frame(h, to_arm(arm), &name, &p, &e); });
            // The name is owned here once the call has succeeded, and take_text() frees it after
            // copying.
            return std::make_tuple(take_text(name), from(p), from(e));
        },
        py::arg("arm"), "(name, position, euler) of the arm's active tool frame; name may be None.");

    // The number must match how many bytes the library function reads, 6 for these and 10 for the
    // tesk functions, because it is the only length check on the way.
    bind_hand(cls, "pava_set_position", zelto_pava_set_position, 6, "Six pava hand position values, 0 to 255.");
    bind_hand(cls, "pava_set_velocity", zelto_pava_set_velocity, 6, "Six pava hand velocity values, 0 to 255.");
    bind_hand(cls, "pava_set_effort", zelto_pava_set_effort, 6, "Six pava hand effort values, 0 to 255.");
    bind_hand(cls, "tesk_set_position", zelto_tesk_set_position, 10, "Ten tesk hand position values, 0 to 255.");
    bind_hand(cls, "tesk_set_velocity", zelto_tesk_set_velocity, 10, "Ten tesk hand velocity values, 0 to 255.");
    bind_hand(cls, "tesk_set_effort", zelto_tesk_set_effort, 10, "Ten tesk hand effort values, 0 to 255.");
    cls.def(
        "morv_set_all_position",
        [](Connection& self, int arm, const std::vector<int>& values) {
            // The values go through the same 0 to 255 check as bytes and are then widened, because
            // this library function takes 32-bit integers.
            const std::vector<uint8_t> checked = channel_values(values, 16);
            const std::vector<int32_t> wide(checked.begin(), checked.end());
            self.run(kHandTimeoutMs,
                     [&](zelto_handle_t* h) { return zelto_morv_set_all_position(h, to_arm(arm), wide.data()); });
        },
        py::arg("arm"), py::arg("values"), "Sixteen morv hand position values for all five fingers, 0 to 255.");
    cls.def(
        "morv_set_series_position",
        [](Connection& self, int arm, int finger, const std::vector<int>& values) {
            // Checked while still signed: converted to uint32_t first, a finger of -1 would become
            // 4294967295.
            if (finger < 0 || finger > 4) throw py::value_error("morv fingers are 0 to 4");
            const std::vector<uint8_t> checked = channel_values(values, 5);
            zelto_morv_series_cmd_t command{};
            // Copies exactly five values, since channel_values() has already refused any other
            // count.
            std::copy(checked.begin(), checked.end(), command.cmd);
            command.finger = static_cast<uint32_t>(finger);
            self.run(kHandTimeoutMs,
                     [&](zelto_handle_t* h) { return zelto_morv_set_series_position(h, to_arm(arm), &command); });
        },
        py::arg("arm"), py::arg("finger"), py::arg("values"), "Five morv position values for one finger, 0 to 255.");

    cls.def(
        "get_current_state",
        [](Connection& self) {
            // Does not use run(), because this call only copies the latest stored state and does
            // not wait for the controller. The GIL therefore stays held, and a closed connection
            // is still caught by open_handle().
            zelto_full_state_t state{};
            if (!zelto_get_current_state(self.open_handle(), &state)) throw ZeltoFailure("API not initialized");
            return state_to_tuple(state);
        },
        "The latest robot state as nested tuples (non-blocking).");
    cls.def(
        "add_monitor",
        [](Connection& self, py::object callback, py::object convert) {
            // open_handle() throws before anything is registered when the connection is closed.
            // The monitor is tied to this handle, and close() removes it through
            // remove_monitors_of().
            return add_monitor(self.open_handle(), std::move(callback), std::move(convert));
        },
        py::arg("callback"), py::arg("convert"),
        "Calls callback(convert(state tuple)) on the library's state thread for every state of this connection; "
        "returns a token for remove_monitor.");
    // A function of the module and not of Connection: the token alone identifies the monitor, so
    // no connection object is needed to stop it.
    module.def("remove_monitor", &remove_monitor, py::arg("token"),
               "Stops one monitor; on return its callable is not called again.  False for an unknown token.");
    module.def("api_version", &zelto_get_api_version, "The flat library's version text.");
}

}  // namespace zelto::python
