/**
 * @file zelto/client/controller.hpp
 * @brief One connection to a controller, as a C++ object (an addition
 *        beside zelto_api.hpp).
 *
 * zelto::client::Controller owns one flat handle: it opens it in its
 * constructor and disconnects that connection, and only that one, when it is
 * destroyed (it never runs zelto_cleanup()).  It is move-only.  Every
 * operation returns its result and throws an Error subclass on failure
 * (error.hpp), with the kind and reason that zelto_get_failure() reports.
 *
 * The layer is header-only over the flat interface and links against either
 * library.  Each blocking call waits as long as the flat function it calls
 * (its tag below repeats that bound), unless an interrupt check is set: then
 * calls that can wait longer than 500 ms run the flat call on a helper
 * thread and wake every poll interval to ask the check.
 *
 * Threads: as the flat interface; any thread may call any operation, also
 * while another waits on the same controller (an emergency stop completes
 * while a blocking move waits).  close() may run while other threads wait on
 * the controller: their calls fail with ConnectionError at once.  Moving or
 * destroying a Controller, and set_interrupt_check(), must not overlap other
 * calls on it.
 */
#ifndef ZELTO_CLIENT_CONTROLLER_HPP
#define ZELTO_CLIENT_CONTROLLER_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelto/client/error.hpp"
#include "zelto/client/subscriptions.hpp"
#include "zelto/client/targets.hpp"
#include "zelto/client/types.hpp"
#include "zelto/hand_commands.h"
#include "zelto_command_only.h"
#include "zelto_failure.h"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"

namespace zelto::client {

/** Asked while a call waits; returning true ends the wait with Interrupted. */
using InterruptCheck = std::function<bool()>;

/** When a non-blocking move counts as finished (Controller::wait_until_settled). */
struct SettleOptions {
    double position_tolerance = 1e-3;         /**< per joint (rad), or of the tool position (m) for a pose target */
    double velocity_tolerance = 1e-3;         /**< per joint, in the state's velocity units */
    std::chrono::milliseconds timeout{10000}; /**< longest wait */
};

/** Follow targets that the controller refused (zelto_get_follow_refusals). */
struct FollowRefusals {
    uint64_t count = 0; /**< since the connection opened */
    std::string reason; /**< the latest refusal's reason */
};

namespace detail {

// now + timeout, saturated: a very long time-out waits (practically) for
// ever instead of overflowing into the past.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + timeout;
}

// A blocking flat call's outcome, kept where a helper thread can write it
// even after the caller stopped waiting.
template <typename Out>
struct CallTask {
    Out out{};
    bool ok = false;
    zelto_failure_t failure{};
};

struct Empty {};

inline zelto_failure_t failure_of(zelto_handle_t* handle) {
    zelto_failure_t failure{};
    if (!zelto_get_failure(handle, &failure)) failure.kind = ZELTO_FAILURE_CONNECTION;
    return failure;
}

// Texts the flat interface hands out are released with free().
inline std::optional<std::string> take_text(char* text) {
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

inline std::vector<std::string> take_list(char** list, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        if (list[i] != nullptr) names.emplace_back(list[i]);
    }
    zelto_free_string_array(list, count);
    return names;
}

}  // namespace detail

/**
 * One connection to a controller: opened by the constructor, disconnected
 * by close() or the destructor; move-only.  See the file description for
 * failures, time-outs and threads.
 */
class Controller {
public:
    /** Calls that can wait longer than this wake for the interrupt check. */
    static constexpr std::chrono::milliseconds kInterruptibleAbove{500};
    /** After an interrupt engaged an arm's stop, how long the move's reply is awaited at most. */
    static constexpr std::chrono::milliseconds kStopGrace{50};

    /**
     * [blocking, up to 3000 ms for the connect] Opens a connection to the
     * controller at @p address (IPv4 text).  With @p command_only the
     * connection neither binds the state port nor says hello
     * (zelto_init_command_only): it never disturbs another process's state
     * stream, and its state stays all zeros.
     * @throws ConnectionError when the connection cannot be opened.
     */
    explicit Controller(const std::string& address, bool command_only = false) : d_(std::make_unique<Detail>()) {
        d_->address = address;
        d_->command_only = command_only;
        d_->handle = command_only ? zelto_init_command_only(address.c_str()) : zelto_init(address.c_str());
        if (d_->handle.load() == nullptr) {
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "cannot connect to " + address);
        }
    }

    /** [blocking, only until calls still running on it have returned] Disconnects this connection only. */
    ~Controller() { close(); }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    /** The moved-from controller is closed. */
    Controller(Controller&&) noexcept = default;
    /** Closes this connection first, then takes over @p other's. */
    Controller& operator=(Controller&& other) noexcept {
        if (this != &other) {
            close();
            d_ = std::move(other.d_);
        }
        return *this;
    }

    /**
     * [blocking, only until calls still running on it have returned; they
     * are woken at once] Ends this controller's subscriptions and
     * disconnects it (zelto_disconnect); idempotent.  Other connections of
     * the process are untouched.
     */
    void close() noexcept {
        if (!d_) return;
        zelto_handle_t* handle = d_->handle.exchange(nullptr);
        if (handle == nullptr) return;
        StateDispatcher::instance().remove_all_of(handle);
        zelto_disconnect(handle);
        std::vector<std::future<void>> abandoned;
        {
            std::lock_guard<std::mutex> lock(d_->abandoned_mutex);
            abandoned.swap(d_->abandoned);
        }
        abandoned.clear();  // joins helper threads; the disconnect has woken them
    }

    /**
     * [blocking, up to @p timeout + 3000 ms] Replaces this controller's
     * connection with a new one to the same address (zelto_reconnect):
     * retries every 250 ms within @p timeout.  Calls still waiting on the
     * old connection fail with ConnectionError, and what they sent is never
     * sent again.  The state, the subscriptions and the state resume setting
     * carry over; the failure record and the follow refusal counts start
     * afresh, and handle() changes.  With an interrupt check set, the check
     * is asked between attempts (an attempt itself may take up to 3000 ms).
     *
     * Nothing is sent on the program's behalf: an emergency stop stays
     * engaged and a disabled arm stays disabled.  The controller may have
     * restarted or been driven by someone else meanwhile, so before the next
     * move a program should read the state afresh (wait_for_next_state()),
     * and find out whether the arms are enabled and stopped as it expects.
     * @throws ConnectionError with the kind and reason of the last failed
     *         attempt; the old connection then stays as it was.
     */
    void reconnect(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        zelto_handle_t* old = open_handle();
        const auto deadline = detail::deadline_after(timeout);
        zelto_handle_t* fresh = nullptr;
        if (!d_->interrupt) {
            const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
            fresh = zelto_reconnect(old, static_cast<int>(ms));
        } else {
            // One attempt at a time, so the check is asked between them.
            while ((fresh = zelto_reconnect(old, 0)) == nullptr && std::chrono::steady_clock::now() < deadline) {
                sleep_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(250)));
            }
        }
        if (fresh == nullptr) {
            // Nothing recorded when the old connection was closed meanwhile.
            const zelto_failure_t failure = detail::failure_of(old);
            if (failure.kind != ZELTO_FAILURE_CONNECTION || failure.reason[0] == '\0') {
                throw ConnectionError(ZELTO_FAILURE_CONNECTION, "cannot reconnect: the connection is closed");
            }
            throw_failure(failure);
        }
        StateDispatcher::instance().rebind(old, fresh);
        if (!d_->handle.compare_exchange_strong(old, fresh)) {
            // close() ran meanwhile: the new connection is not wanted either.
            StateDispatcher::instance().remove_all_of(fresh);
            zelto_disconnect(fresh);
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        }
    }

    /**
     * [non-blocking] Opt-in for a program that watches the state: keeps the
     * state stream going across a controller restart or a pulled cable
     * (zelto_set_state_resume).  After @p silence without a state the hello
     * is said again every @p silence until states come back, by themselves;
     * the state's age (State::age()) shows the gap meanwhile.  Commands are
     * not resumed: once the connection is lost they fail with
     * ConnectionError until reconnect().  Zero turns it off.
     * @throws Error (bad argument) for a silence outside 100 ms to 60 s,
     *         or on a command-only connection.
     */
    void set_state_resume(std::chrono::milliseconds silence) {
        zelto_handle_t* h = open_handle();
        const auto ms = silence.count();
        const int flat = ms < 0 || ms > ZELTO_STATE_RESUME_MAX_MS ? -1 : static_cast<int>(ms);
        if (!zelto_set_state_resume(h, flat)) throw_failure(detail::failure_of(h));
    }

    /** True until close() (or a move away). */
    bool is_open() const noexcept { return d_ && d_->handle.load() != nullptr; }
    /** The controller's address text ("" after a move away). */
    const std::string& address() const noexcept {
        static const std::string none;
        return d_ ? d_->address : none;
    }
    /** True for a connection opened command-only. */
    bool command_only() const noexcept { return d_ && d_->command_only; }
    /** The flat handle, for calls this layer does not wrap; null once closed. */
    zelto_handle_t* handle() const noexcept { return d_ ? d_->handle.load() : nullptr; }

    /**
     * Sets the check that every wait of more than 500 ms asks each @p poll
     * (and every state wait, settle wait and loop sleep).  When it returns
     * true the wait ends with Interrupted; a move, or a wait for an arm to
     * settle, first engages that arm's emergency stop.  Set it before other
     * threads use the controller.  An empty check turns it off.
     */
    void set_interrupt_check(InterruptCheck check, std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
        open_handle();  // a moved-from controller has nothing to set
        d_->interrupt = std::move(check);
        d_->poll = std::max(poll, std::chrono::milliseconds(1));
    }
    /** True when the interrupt check asks to stop now (false without one). */
    bool interrupt_requested() const { return d_ && d_->interrupt && d_->interrupt(); }
    /** The interrupt check's poll interval. */
    std::chrono::milliseconds interrupt_poll() const noexcept { return d_ ? d_->poll : std::chrono::milliseconds(20); }

    /** [non-blocking] The latest failure of a call made on this connection by the calling thread. */
    zelto_failure_t last_failure() const { return detail::failure_of(open_handle()); }

    /** [non-blocking] The follow targets of @p arm the controller has refused. */
    FollowRefusals follow_refusals(Arm arm) const {
        zelto_follow_refusals_t raw{};
        if (!zelto_get_follow_refusals(open_handle(), to_flat(arm), &raw)) {
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
        }
        return {raw.count, raw.reason};
    }

    /** @name Arm control and controller information */
    /**@{*/
    /** [blocking, up to 1000 ms] The robot model and software version. */
    ControllerInfo info() {
        struct Texts {
            char* model = nullptr;
            char* version = nullptr;
        };
        Texts texts = call<Texts>(1000, std::nullopt, [](zelto_handle_t* h, Texts& t) {
            return zelto_get_controller_info(h, &t.model, &t.version);
        });
        ControllerInfo info;
        info.robot_model = detail::take_text(texts.model);
        info.software_version = detail::take_text(texts.version);
        return info;
    }
    /** [blocking, up to 1000 ms] Enables (@p on) or disables an arm. */
    void enable(Arm arm, bool on = true) {
        run(1000, std::nullopt, [arm, on](zelto_handle_t* h) { return zelto_enable_arm(h, to_flat(arm), on); });
    }
    /** [blocking, up to 1000 ms] Disables an arm. */
    void disable(Arm arm) { enable(arm, false); }
    /** [blocking, up to 1000 ms] Engages (@p on) or releases an arm's emergency stop; never waits behind a move. */
    void emergency_stop(Arm arm, bool on = true) {
        run(1000, std::nullopt, [arm, on](zelto_handle_t* h) { return zelto_emergency_stop(h, to_flat(arm), on); });
    }
    /** [blocking, up to 1000 ms] Releases an arm's emergency stop. */
    void release_emergency_stop(Arm arm) { emergency_stop(arm, false); }
    /** [blocking, up to 1000 ms] Zeroes an arm; succeeds on any answer. */
    void set_zero(Arm arm) {
        run(1000, std::nullopt, [arm](zelto_handle_t* h) { return zelto_set_zero(h, to_flat(arm)); });
    }
    /** [blocking, up to 1000 ms] Clears the controller's errors; succeeds on any answer. */
    void clear_errors() {
        run(1000, std::nullopt, [](zelto_handle_t* h) { return zelto_clear_errors(h); });
    }
    /**@}*/

    /** @name Motion */
    /**@{*/
    /** [blocking, up to 100000 ms with block, else up to 1000 ms] Moves an arm to seven joint positions. */
    void move_joint(Arm arm, const Joints& joints, const MoveOptions& options = {}) {
        tell_target(arm, TargetKind::move_joint, std::chrono::steady_clock::now(), &joints);
        run(move_wait(options), arm, [arm, joints, options](zelto_handle_t* h) {
            return zelto_move_joint(h, to_flat(arm), joints.data(), options.speed, options.acceleration, options.block);
        });
    }
    /** [blocking, as move_joint] Moves the tool to a pose. */
    void move_pose(Arm arm, const Pose& pose, const MoveOptions& options = {}) {
        move_cartesian(zelto_move_pose, arm, pose.position, pose.euler, options);
    }
    /** [blocking, as move_joint] Moves the tool to a position; the controller chooses the angles. */
    void move_pose(Arm arm, const Position& position, const MoveOptions& options = {}) {
        move_cartesian(zelto_move_pose, arm, position, std::nullopt, options);
    }
    /** [blocking, as move_joint] Moves the tool along a line to a pose. */
    void move_linear(Arm arm, const Pose& pose, const MoveOptions& options = {}) {
        move_cartesian(zelto_move_linear, arm, pose.position, pose.euler, options);
    }
    /** [blocking, as move_joint] Moves the tool along a line to a position. */
    void move_linear(Arm arm, const Position& position, const MoveOptions& options = {}) {
        move_cartesian(zelto_move_linear, arm, position, std::nullopt, options);
    }
    /** [non-blocking: sends only] Streams a joint target. */
    void joint_follow(Arm arm, const Joints& joints) {
        zelto_handle_t* h = open_handle();
        const auto sent = std::chrono::steady_clock::now();
        if (!zelto_joint_follow(h, to_flat(arm), joints.data())) throw_failure(detail::failure_of(h));
        tell_target(arm, TargetKind::joint_follow, sent, &joints);
    }
    /** [non-blocking: sends only] Streams a pose target. */
    void pose_follow(Arm arm, const Pose& pose) {
        zelto_handle_t* h = open_handle();
        const auto sent = std::chrono::steady_clock::now();
        if (!zelto_pose_follow(h, to_flat(arm), to_flat(pose.position), to_flat(pose.euler))) {
            throw_failure(detail::failure_of(h));
        }
        tell_target(arm, TargetKind::pose_follow, sent, nullptr, &pose);
    }
    /**@}*/

    /**
     * The observers told of every follow target sent (after its send) and
     * every move target (as its call begins, whatever the controller then
     * answers); Recording watches them.  Shared, so that an observer can
     * unregister after this controller is gone.
     */
    const std::shared_ptr<TargetObservers>& target_observers() const {
        open_handle();  // a moved-from controller has none
        return d_->targets;
    }

    /** @name Kinematics and joint limits */
    /**@{*/
    /** [blocking, up to 2 x 1000 ms] The tool pose of seven joint values (refused locally outside the limits). */
    Pose forward_kinematics(Arm arm, const Joints& joints) {
        struct Out {
            zelto_position_t position{};
            zelto_euler_t euler{};
        };
        const Out out = call<Out>(2000, std::nullopt, [arm, joints](zelto_handle_t* h, Out& o) {
            return zelto_forward_kinematics(h, to_flat(arm), joints.data(), &o.position, &o.euler);
        });
        return {from_flat(out.position), from_flat(out.euler)};
    }
    /** [blocking, up to 2 x 1000 ms] Joints reaching @p pose, seeded at @p reference. */
    Joints inverse_kinematics(Arm arm, const Pose& pose, const Joints& reference) {
        return solve_ik(arm, pose.position, pose.euler, reference);
    }
    /** [blocking, up to 2 x 1000 ms] Joints reaching @p position with any angles, seeded at @p reference. */
    Joints inverse_kinematics(Arm arm, const Position& position, const Joints& reference) {
        return solve_ik(arm, position, std::nullopt, reference);
    }
    /** [blocking, up to 1000 ms] The arm's current joint limits. */
    JointLimits joint_limits(Arm arm) { return read_limits(arm, zelto_get_joint_limit); }
    /** [blocking, up to 1000 ms] The arm's default joint limits. */
    JointLimits default_joint_limits(Arm arm) { return read_limits(arm, zelto_get_default_joint_limit); }
    /** [blocking, up to 1000 ms] Sets the arm's joint limits. */
    void set_joint_limits(Arm arm, const JointLimits& limits) {
        run(1000, std::nullopt, [arm, limits](zelto_handle_t* h) {
            return zelto_set_joint_limit(h, to_flat(arm), limits.upper.data(), limits.lower.data());
        });
    }
    /**@}*/

    /** @name Tool and work frames (each [blocking, up to 1000 ms]) */
    /**@{*/
    /** Defines or replaces the tool frame @p name with @p pose. */
    void set_tool_frame(Arm arm, const std::string& name, const Pose& pose) {
        set_frame(zelto_set_tool_frame, arm, name, pose);
    }
    /** The pose of the tool frame @p name. */
    Pose tool_frame(Arm arm, const std::string& name) { return get_frame(zelto_get_tool_frame, arm, name); }
    /** The active tool frame. */
    ToolFrame current_tool_frame(Arm arm) {
        struct Out {
            char* name = nullptr;
            zelto_position_t position{};
            zelto_euler_t euler{};
            ~Out() { std::free(name); }
            Out() = default;
            Out(Out&& o) noexcept : name(std::exchange(o.name, nullptr)), position(o.position), euler(o.euler) {}
            Out& operator=(Out&& o) noexcept {
                std::swap(name, o.name);
                position = o.position;
                euler = o.euler;
                return *this;
            }
        };
        Out out = call<Out>(1000, std::nullopt, [arm](zelto_handle_t* h, Out& o) {
            return zelto_get_current_tool_frame(h, to_flat(arm), &o.name, &o.position, &o.euler);
        });
        ToolFrame frame;
        if (out.name != nullptr) frame.name = std::string(out.name);
        frame.pose = {from_flat(out.position), from_flat(out.euler)};
        return frame;
    }
    /** Makes the tool frame @p name the active one. */
    void select_tool_frame(Arm arm, const std::string& name) { name_call(zelto_change_tool_frame, arm, name); }
    /** Deletes the tool frame @p name. */
    void delete_tool_frame(Arm arm, const std::string& name) { name_call(zelto_delete_tool_frame, arm, name); }
    /** The arm's tool frame names, in the controller's order (empty when the reply lists none). */
    std::vector<std::string> tool_frames(Arm arm) { return list_frames(zelto_get_all_tool_frames, arm); }
    /** Defines or replaces the work frame @p name with @p pose (in the arm's base frame). */
    void set_work_frame(Arm arm, const std::string& name, const Pose& pose) {
        set_frame(zelto_set_work_frame, arm, name, pose);
    }
    /** The pose of the work frame @p name. */
    Pose work_frame(Arm arm, const std::string& name) { return get_frame(zelto_get_work_frame, arm, name); }
    /** Makes the work frame @p name the active one: every pose sent or received is then in it. */
    void select_work_frame(Arm arm, const std::string& name) { name_call(zelto_change_work_frame, arm, name); }
    /** Deletes the work frame @p name. */
    void delete_work_frame(Arm arm, const std::string& name) { name_call(zelto_delete_work_frame, arm, name); }
    /** The arm's work frame names, in the controller's order (empty when the reply lists none). */
    std::vector<std::string> work_frames(Arm arm) { return list_frames(zelto_get_all_work_frames, arm); }
    /**@}*/

    /** @name Hands (each [blocking, up to 200 ms]; morv_set_all_position up to 5 x 200 ms) */
    /**@{*/
    /** Pava hand position command, six channels. */
    void pava_set_position(Arm arm, const std::array<uint8_t, 6>& v) { hand(zelto_pava_set_position, arm, v); }
    /** Pava hand velocity command, six channels. */
    void pava_set_velocity(Arm arm, const std::array<uint8_t, 6>& v) { hand(zelto_pava_set_velocity, arm, v); }
    /** Pava hand effort command, six channels. */
    void pava_set_effort(Arm arm, const std::array<uint8_t, 6>& v) { hand(zelto_pava_set_effort, arm, v); }
    /** Tesk hand position command, ten channels. */
    void tesk_set_position(Arm arm, const std::array<uint8_t, 10>& v) { hand(zelto_tesk_set_position, arm, v); }
    /** Tesk hand velocity command, ten channels. */
    void tesk_set_velocity(Arm arm, const std::array<uint8_t, 10>& v) { hand(zelto_tesk_set_velocity, arm, v); }
    /** Tesk hand effort command, ten channels. */
    void tesk_set_effort(Arm arm, const std::array<uint8_t, 10>& v) { hand(zelto_tesk_set_effort, arm, v); }
    /** Sixteen values for all five morv fingers (low 8 bits of each sent). */
    void morv_set_all_position(Arm arm, const std::array<int32_t, 16>& v) {
        run(5 * ZELTO_HAND_TIMEOUT_MS, std::nullopt,  // one series command per finger
            [arm, v](zelto_handle_t* h) { return zelto_morv_set_all_position(h, to_flat(arm), v.data()); });
    }
    /** Morv hand position command for the finger @p c names (its first five values are sent). */
    void morv_set_series_position(Arm arm, const zelto_morv_series_cmd_t& c) {
        hand_record(zelto_morv_set_series_position, arm, c);
    }
    /** Morv hand position command for the five motors. */
    void morv_set_parallel_position(Arm arm, const zelto_morv_parallel_cmd_t& c) {
        hand_record(zelto_morv_set_parallel_position, arm, c);
    }
    /** Morv hand velocity command for the five motors. */
    void morv_set_parallel_velocity(Arm arm, const zelto_morv_parallel_cmd_t& c) {
        hand_record(zelto_morv_set_parallel_velocity, arm, c);
    }
    /** Morv hand effort command for the five motors. */
    void morv_set_parallel_effort(Arm arm, const zelto_morv_parallel_cmd_t& c) {
        hand_record(zelto_morv_set_parallel_effort, arm, c);
    }
    /** Morv hand velocity command for one finger ("finger_velocity"). */
    void morv_set_series_velocity(Arm arm, const zelto_morv_finger_cmd_t& c) {
        hand_record(zelto_morv_set_series_velocity, arm, c);
    }
    /** Morv hand effort command for one finger ("finger_effort"). */
    void morv_set_series_effort(Arm arm, const zelto_morv_finger_cmd_t& c) {
        hand_record(zelto_morv_set_series_effort, arm, c);
    }
    /**@}*/

    /** @name State */
    /**@{*/
    /**
     * [non-blocking] The latest state (all zeros before the first) and when
     * it was received (State::received_at, State::age()).
     */
    State state() const {
        zelto_full_state_t raw;
        int64_t received_ns = 0;
        if (!zelto_get_current_state_stamped(open_handle(), &raw, &received_ns))
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
        return State::from_flat(raw, received_ns);
    }
    /**
     * [blocking, up to @p timeout] The first state of this connection: at
     * once when one has arrived (and, with @p max_age, is no older than
     * that), else as soon as one does (the latest state is looked at every
     * millisecond).  A connection opened after another one to the same
     * controller starts from that controller's latest state, which may be
     * old: wait_for_next_state() waits for a new one.
     * @throws Timeout when none arrives in time; ConnectionError at once on a
     *         command-only connection, and on one that has no state and
     *         cannot get any (zelto_get_state_failure: the state port could
     *         not be bound), with that reason.
     */
    State wait_for_state(std::chrono::milliseconds timeout,
                         std::optional<std::chrono::nanoseconds> max_age = std::nullopt) {
        return wait_for_state_after(0, timeout, "no state", max_age, false);
    }
    /**
     * [blocking, up to @p timeout] The next state: the first received after
     * this call.  With @p max_age the wait ends early, with StaleState, once
     * the latest state (or, with none yet, the call itself) is older than
     * @p max_age: the stream is known to have stopped for longer than the
     * caller accepts.
     * @throws Timeout when none arrives in time (StaleState, a Timeout, for
     *         @p max_age); ConnectionError as wait_for_state().
     */
    State wait_for_next_state(std::chrono::milliseconds timeout,
                              std::optional<std::chrono::nanoseconds> max_age = std::nullopt) {
        return wait_for_state_after(latest_received_ns(), timeout, "no new state", max_age, true);
    }

    /**
     * [non-blocking] Calls @p callback(const State&) for every state of this
     * connection's controller (its own datagrams only, whatever other
     * controllers send), on the library's state thread, until the returned
     * token is reset or destroyed or this controller closes.
     */
    template <typename Callback>
    Subscription subscribe(Callback&& callback) {
        static_assert(std::is_invocable_v<Callback&, const State&>, "the callable takes a const State&");
        const uint64_t id = StateDispatcher::instance().add(open_handle(), std::forward<Callback>(callback));
        if (id == 0) throw Error(ZELTO_FAILURE_NONE, "the state listener could not be added");
        return Subscription(id);
    }

    /**
     * [blocking, up to options.timeout] Waits until a state newer than the
     * call shows @p arm at @p target (every joint within the position
     * tolerance) with every joint velocity within the velocity tolerance:
     * the way to finish a non-blocking move.
     * @return that state.  @throws Timeout when it does not settle in time.
     */
    State wait_until_settled(Arm arm, const Joints& target, const SettleOptions& options = {}) {
        return wait_settled(arm, options, [&](const zelto_arm_state_t& s) {
            for (size_t j = 0; j < target.size(); ++j) {
                if (!(std::fabs(s.positions[j] - target[j]) <= options.position_tolerance)) return false;
            }
            return true;
        });
    }
    /** As above, for a tool position target (distance within the position tolerance). */
    State wait_until_settled(Arm arm, const Position& target, const SettleOptions& options = {}) {
        return wait_settled(arm, options, [&](const zelto_arm_state_t& s) {
            const double dx = s.position.x - target.x, dy = s.position.y - target.y, dz = s.position.z - target.z;
            return std::sqrt(dx * dx + dy * dy + dz * dz) <= options.position_tolerance;
        });
    }
    /**@}*/

    /**
     * Sleeps until @p deadline (monotonic clock, absolute), waking each
     * interrupt poll when an interrupt check is set.
     * @throws Interrupted when the check asks to stop.
     */
    void sleep_until(std::chrono::steady_clock::time_point deadline) const {
        if (!d_ || !d_->interrupt) return sleep_absolute(deadline);
        for (;;) {
            const auto wake = std::min(deadline, std::chrono::steady_clock::now() + d_->poll);
            sleep_absolute(wake);
            if (d_->interrupt()) throw Interrupted("interrupted", std::nullopt, false);
            if (wake >= deadline) return;
        }
    }

    /** Sleeps until @p deadline of the monotonic clock, as an absolute time (no drift from late wake-ups). */
    static void sleep_absolute(std::chrono::steady_clock::time_point deadline) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        if (ns <= 0) return;
        timespec when{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {}
    }

private:
    struct Detail {
        std::atomic<zelto_handle_t*> handle{nullptr};  // close() may run while other threads wait
        std::string address;
        bool command_only = false;
        InterruptCheck interrupt;
        std::chrono::milliseconds poll{20};
        std::mutex abandoned_mutex;
        std::vector<std::future<void>> abandoned;  // helper threads of interrupted calls
        std::shared_ptr<TargetObservers> targets = std::make_shared<TargetObservers>();
    };

    // Tells the target observers of a joint target (`joints`) or a pose target.
    void tell_target(Arm arm, TargetKind kind, std::chrono::steady_clock::time_point sent, const Joints* joints,
                     const Pose* pose = nullptr, bool has_euler = true) {
        if (!d_ || !d_->targets->watched()) return;
        SentTarget target;
        target.sent = sent;
        target.arm = arm;
        target.kind = kind;
        if (joints != nullptr) target.joints = *joints;
        if (pose != nullptr) target.pose = *pose;
        target.has_euler = has_euler;
        d_->targets->tell(target);
    }

    zelto_handle_t* open_handle() const {
        zelto_handle_t* handle = d_ ? d_->handle.load() : nullptr;
        if (handle == nullptr) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        return handle;
    }

    static int move_wait(const MoveOptions& options) { return options.block ? 100000 : 1000; }

    // Runs `op(handle, out)` and returns `out`; throws the failure when op
    // returns false.  `longest_wait_ms` is the flat call's bound; `arm` the
    // arm a move addresses (stopped when the wait is interrupted).  op must
    // own everything it uses (capture by value): an interrupted call's
    // helper thread may finish after this returns.
    template <typename Out, typename Op>
    Out call(int longest_wait_ms, std::optional<Arm> arm, Op op) {
        zelto_handle_t* h = open_handle();
        if (!d_->interrupt || std::chrono::milliseconds(longest_wait_ms) <= kInterruptibleAbove) {
            Out out{};
            if (!op(h, out)) throw_failure(detail::failure_of(h));
            return out;
        }
        auto task = std::make_shared<detail::CallTask<Out>>();
        std::future<void> done = std::async(std::launch::async, [task, h, op]() mutable {
            task->ok = op(h, task->out);
            if (!task->ok) task->failure = detail::failure_of(h);  // read on the thread that called
        });
        while (done.wait_for(d_->poll) != std::future_status::ready) {
            if (!d_->interrupt()) continue;
            bool stopped = false;
            if (arm) {
                stopped = zelto_emergency_stop(h, to_flat(*arm), true);
                // The stop ends the move; give its reply a moment to arrive,
                // but never hold the interrupt back behind a controller that
                // does not answer the move.
                done.wait_for(kStopGrace);
            }
            {
                std::lock_guard<std::mutex> lock(d_->abandoned_mutex);
                d_->abandoned.push_back(std::move(done));
            }
            throw Interrupted(interrupted_text(arm, stopped), arm, stopped);
        }
        done.get();
        if (!task->ok) throw_failure(task->failure);
        return std::move(task->out);
    }

    template <typename Op>
    void run(int longest_wait_ms, std::optional<Arm> arm, Op op) {
        call<detail::Empty>(longest_wait_ms, arm, [op](zelto_handle_t* h, detail::Empty&) { return op(h); });
    }

    static std::string interrupted_text(std::optional<Arm> arm, bool stopped) {
        if (!arm) return "interrupted";
        const std::string name = arm_name(*arm);
        if (!stopped) return "interrupted; engaging the emergency stop of the " + name + " arm failed";
        return "interrupted; emergency stop of the " + name + " arm engaged";
    }

    using CartesianMove = bool (*)(zelto_handle_t*, zelto_arm_t, const zelto_position_t*, const zelto_euler_t*, double,
                                   double, bool);
    void move_cartesian(CartesianMove move, Arm arm, const Position& position, std::optional<Euler> euler,
                        const MoveOptions& options) {
        const Pose target{position, euler.value_or(Euler{})};
        tell_target(arm, move == zelto_move_linear ? TargetKind::move_linear : TargetKind::move_pose,
                    std::chrono::steady_clock::now(), nullptr, &target, euler.has_value());
        run(move_wait(options), arm, [move, arm, position, euler, options](zelto_handle_t* h) {
            const zelto_position_t p = to_flat(position);
            const zelto_euler_t e = to_flat(euler.value_or(Euler{}));
            return move(h, to_flat(arm), &p, euler ? &e : nullptr, options.speed, options.acceleration, options.block);
        });
    }

    Joints solve_ik(Arm arm, const Position& position, std::optional<Euler> euler, const Joints& reference) {
        return call<Joints>(2000, std::nullopt, [arm, position, euler, reference](zelto_handle_t* h, Joints& out) {
            const zelto_position_t p = to_flat(position);
            const zelto_euler_t e = to_flat(euler.value_or(Euler{}));
            return zelto_inverse_kinematics(h, to_flat(arm), reference.data(), &p, euler ? &e : nullptr, out.data());
        });
    }

    using LimitRead = bool (*)(zelto_handle_t*, zelto_arm_t, double*, double*);
    JointLimits read_limits(Arm arm, LimitRead read) {
        return call<JointLimits>(1000, std::nullopt, [arm, read](zelto_handle_t* h, JointLimits& l) {
            return read(h, to_flat(arm), l.upper.data(), l.lower.data());
        });
    }

    using FrameSet = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, const zelto_position_t*, const zelto_euler_t*);
    using FrameGet = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, zelto_position_t*, zelto_euler_t*);
    using FrameName = bool (*)(zelto_handle_t*, zelto_arm_t, const char*);
    using FrameList = bool (*)(zelto_handle_t*, zelto_arm_t, char***, int*);

    void set_frame(FrameSet set, Arm arm, const std::string& name, const Pose& pose) {
        run(1000, std::nullopt, [set, arm, name, pose](zelto_handle_t* h) {
            const zelto_position_t p = to_flat(pose.position);
            const zelto_euler_t e = to_flat(pose.euler);
            return set(h, to_flat(arm), name.c_str(), &p, &e);
        });
    }
    Pose get_frame(FrameGet get, Arm arm, const std::string& name) {
        struct Out {
            zelto_position_t position{};
            zelto_euler_t euler{};
        };
        const Out out = call<Out>(1000, std::nullopt, [get, arm, name](zelto_handle_t* h, Out& o) {
            return get(h, to_flat(arm), name.c_str(), &o.position, &o.euler);
        });
        return {from_flat(out.position), from_flat(out.euler)};
    }
    void name_call(FrameName op, Arm arm, const std::string& name) {
        run(1000, std::nullopt, [op, arm, name](zelto_handle_t* h) { return op(h, to_flat(arm), name.c_str()); });
    }
    std::vector<std::string> list_frames(FrameList list, Arm arm) {
        struct Out {
            std::vector<std::string> names;
        };
        return call<Out>(1000, std::nullopt,
                         [list, arm](zelto_handle_t* h, Out& o) {
                             char** raw = nullptr;
                             int count = 0;
                             if (!list(h, to_flat(arm), &raw, &count)) return false;
                             o.names = detail::take_list(raw, count);
                             return true;
                         })
            .names;
    }

    template <size_t N>
    void hand(bool (*op)(zelto_handle_t*, zelto_arm_t, const uint8_t*), Arm arm, const std::array<uint8_t, N>& v) {
        run(ZELTO_HAND_TIMEOUT_MS, std::nullopt,
            [op, arm, v](zelto_handle_t* h) { return op(h, to_flat(arm), v.data()); });
    }
    template <typename Record>
    void hand_record(bool (*op)(zelto_handle_t*, zelto_arm_t, const Record*), Arm arm, const Record& c) {
        run(ZELTO_HAND_TIMEOUT_MS, std::nullopt, [op, arm, c](zelto_handle_t* h) { return op(h, to_flat(arm), &c); });
    }

    int64_t latest_received_ns() const {
        int64_t received_ns = 0;
        if (!zelto_get_current_state_stamped(open_handle(), nullptr, &received_ns))
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
        return received_ns;
    }

    // Waits until a state received after `after_ns` (CLOCK_MONOTONIC, 0:
    // any state) is the latest, looking every millisecond; asks the
    // interrupt check when `next_poll` has passed (a caller waiting for
    // several states keeps it across the calls).  With `max_age`: a state
    // found must be no older than that, and with `stale_ends` the wait ends
    // once the latest state (or the call, with none yet) is older than it.
    State wait_for_state_after(int64_t after_ns, std::chrono::milliseconds timeout, const char* what,
                               std::optional<std::chrono::nanoseconds> max_age, bool stale_ends) {
        auto next_poll = std::chrono::steady_clock::now() + d_->poll;
        return wait_for_state_after(after_ns, timeout, what, max_age, stale_ends, next_poll);
    }
    State wait_for_state_after(int64_t after_ns, std::chrono::milliseconds timeout, const char* what,
                               std::optional<std::chrono::nanoseconds> max_age, bool stale_ends,
                               std::chrono::steady_clock::time_point& next_poll) {
        if (command_only()) {
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "a command-only connection receives no state");
        }
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = detail::deadline_after(timeout);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (d_->interrupt && now >= next_poll) {
                if (d_->interrupt()) throw Interrupted("interrupted", std::nullopt, false);
                next_poll = now + d_->poll;
            }
            const State s = state();
            const int64_t received_ns = s.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
            if (received_ns != 0 && received_ns > after_ns && (!max_age || now - s.received_at <= *max_age)) {
                return s;
            }
            if (received_ns == 0) {
                zelto_failure_t why{};
                if (zelto_get_state_failure(open_handle(), &why) && why.kind != ZELTO_FAILURE_NONE) {
                    throw ConnectionError(why.kind, why.reason);
                }
            }
            if (stale_ends && max_age) {
                const auto quiet = now - (received_ns != 0 ? s.received_at : start);
                if (quiet > *max_age) throw StaleState(what, quiet, *max_age, received_ns != 0);
            }
            if (now >= deadline) {
                throw Timeout(ZELTO_FAILURE_TIMEOUT,
                              std::string(what) + " within " + std::to_string(timeout.count()) + " ms");
            }
            sleep_absolute(std::min(deadline, now + std::chrono::milliseconds(1)));
        }
    }

    template <typename AtTarget>
    State wait_settled(Arm arm, const SettleOptions& options, AtTarget at_target) {
        const auto deadline = detail::deadline_after(options.timeout);
        auto next_poll = std::chrono::steady_clock::now() + d_->poll;
        State latest = state();
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            try {
                const int64_t after_ns = latest.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
                latest = wait_for_state_after(after_ns, std::max(left, std::chrono::milliseconds(0)), "no new state",
                                              std::nullopt, false, next_poll);
            } catch (const Timeout&) {
                throw Timeout(ZELTO_FAILURE_TIMEOUT, std::string("the ") + arm_name(arm) +
                                                         " arm did not settle within " +
                                                         std::to_string(options.timeout.count()) + " ms");
            } catch (const Interrupted&) {
                const bool stopped = zelto_emergency_stop(handle(), to_flat(arm), true);
                throw Interrupted(interrupted_text(arm, stopped), arm, stopped);
            }
            const zelto_arm_state_t& s = arm_state(latest, arm);
            bool still = true;
            for (double v : s.velocities) still = still && std::fabs(v) <= options.velocity_tolerance;
            if (still && at_target(s)) return latest;
        }
    }

    std::unique_ptr<Detail> d_;
};

}  // namespace zelto::client

#endif
