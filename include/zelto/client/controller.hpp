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
 * (its tag below repeats that bound), on the caller's thread; an interrupt
 * (interrupts.hpp: a StopOnSignal guard, an interrupt check,
 * interrupt_all()) ends it at once with Interrupted, after the emergency
 * stops of every arm the process commanded to move.
 *
 * Threads: as the flat interface; any thread may call any operation, also
 * while another waits on the same controller (an emergency stop completes
 * while a blocking move waits).  close() may run while other threads call
 * the controller: calls under way end with ConnectionError at once, later
 * ones fail at once, and the flat handle is disconnected only after the last
 * of them has returned, so no call can reach a connection opened later.
 * Moving or destroying a Controller, and set_interrupt_check(), must not
 * overlap other calls on it.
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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelto/client/error.hpp"
#include "zelto/client/interrupts.hpp"
#include "zelto/client/subscriptions.hpp"
#include "zelto/client/targets.hpp"
#include "zelto/client/timeouts.hpp"
#include "zelto/client/types.hpp"
#include "zelto/hand_commands.h"
#include "zelto_command_only.h"
#include "zelto_failure.h"
#include "zelto_reconnect.h"
#include "zelto_state_listener.h"

namespace zelto::client {

/** Asked while a call waits; returning true interrupts the process (interrupt_all()). */
using InterruptCheck = std::function<bool()>;

/** When a non-blocking move counts as finished (Controller::wait_until_settled). */
struct SettleOptions {
    double position_tolerance = 1e-3; /**< per joint (rad), or of the tool position (m) for a pose target */
    double velocity_tolerance = 1e-3; /**< per joint, in the state's velocity units */
    std::chrono::milliseconds timeout{kDefaultSettleTimeout}; /**< longest wait */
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

struct Empty {};

// What a call does to an arm: commands it to move (a move or follow target)
// and, for a blocking move that succeeds, leaves it at rest at its target.
struct Motion {
    std::optional<Arm> arm;
    bool arrives = false;
};

// Asks a connection's interrupt check while calls on it are under way, on a
// thread of its own, since the calling threads wait inside the flat calls.
class CheckWatcher {
public:
    CheckWatcher() = default;
    CheckWatcher(const CheckWatcher&) = delete;
    CheckWatcher& operator=(const CheckWatcher&) = delete;
    ~CheckWatcher() { stop(); }

    void start(std::shared_ptr<Link> link, std::function<bool()> check, std::chrono::milliseconds poll) {
        stop();
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        thread_ = std::thread([this, link = std::move(link), check = std::move(check), poll] {
            std::unique_lock<std::mutex> held(mutex_);
            while (!finished_.wait_for(held, poll, [this] { return stopping_; })) {
                if (link->users() == 0) continue;
                held.unlock();
                if (check()) InterruptHub::instance().interrupt();
                held.lock();
            }
        });
    }
    void stop() noexcept {
        std::thread finishing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            finishing.swap(thread_);
        }
        finished_.notify_all();
        if (finishing.joinable()) finishing.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool stopping_ = false;
    std::thread thread_;
};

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
    /**
     * [blocking, up to ZELTO_CONNECT_TIMEOUT_MS for the connect] Opens a connection to the
     * controller at @p address (IPv4 text).  With @p command_only the
     * connection neither binds the state port nor says hello
     * (zelto_init_command_only): it never disturbs another process's state
     * stream, and its state stays all zeros.
     * @throws ConnectionError when the connection cannot be opened.
     */
    explicit Controller(const std::string& address, bool command_only = false) : d_(std::make_unique<Detail>()) {
        d_->address = address;
        d_->command_only = command_only;
        zelto_handle_t* handle = command_only ? zelto_init_command_only(address.c_str()) : zelto_init(address.c_str());
        if (handle == nullptr) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "cannot connect to " + address);
        d_->link = std::make_shared<detail::Link>(handle, address);
        detail::InterruptHub::instance().add(d_->link);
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
        if (!d_ || !d_->link) return;
        d_->watcher.stop();
        zelto_handle_t* handle = d_->link->drain();
        if (handle == nullptr) return;
        detail::InterruptHub::instance().remove(d_->link.get());
        StateDispatcher::instance().remove_all_of(handle);
        zelto_disconnect(handle);
    }

    /**
     * [blocking, until calls under way have returned (they are woken and
     * fail), then up to @p timeout + ZELTO_CONNECT_TIMEOUT_MS] Replaces this controller's
     * connection with a new one to the same address (zelto_reconnect):
     * retries every ZELTO_RECONNECT_RETRY_MS within @p timeout.  Calls still waiting on the
     * old connection fail, calls made meanwhile fail with ConnectionError,
     * and what they sent is never sent again.  The state, the subscriptions
     * and the state resume setting carry over; the failure record and the
     * follow refusal counts start afresh, and handle() changes.  With an
     * interrupt check set, the check is asked between attempts (an attempt
     * itself may take up to ZELTO_CONNECT_TIMEOUT_MS).
     *
     * Nothing is sent on the program's behalf: an emergency stop stays
     * engaged and a disabled arm stays disabled.  The controller may have
     * restarted or been driven by someone else meanwhile, so before the next
     * move a program should read the state afresh (wait_for_next_state()),
     * and find out whether the arms are enabled and stopped as it expects.
     * @throws ConnectionError with the kind and reason of the last failed
     *         attempt; the old connection then stays as it was.
     */
    void reconnect(std::chrono::milliseconds timeout = kDefaultReconnectTimeout) {
        open_handle();
        const auto deadline = detail::deadline_after(timeout);
        zelto_failure_t failure{};
        bool attempted = false;
        bool interrupted = false;
        const InterruptCheck& check = d_->interrupt;
        // No subscription ends while its listener is on the new handle but
        // filed under the old one.
        const auto moving = StateDispatcher::instance().hold_moves();
        const bool replaced = d_->link->replace([&](zelto_handle_t* old) noexcept -> zelto_handle_t* {
            attempted = true;
            zelto_handle_t* fresh = nullptr;
            if (!check) {
                const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
                fresh = zelto_reconnect(old, static_cast<int>(ms));
            } else {
                // One attempt at a time, so the check is asked between them.
                while ((fresh = zelto_reconnect(old, 0)) == nullptr && std::chrono::steady_clock::now() < deadline) {
                    bool stop = true;
                    try {
                        stop = check();
                    } catch (...) {}
                    if (stop) {
                        interrupted = true;
                        break;
                    }
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        deadline - std::chrono::steady_clock::now(), kReconnectRetry));
                }
            }
            if (fresh == nullptr) {
                failure = detail::failure_of(old);
                return nullptr;
            }
            StateDispatcher::instance().rebind(old, fresh);
            return fresh;
        });
        if (replaced) return;
        if (!attempted) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        if (interrupted) throw_interrupted(detail::InterruptHub::instance().interrupt());
        if (failure.kind != ZELTO_FAILURE_CONNECTION || failure.reason[0] == '\0') {
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "cannot reconnect within the time-out");
        }
        throw_failure(failure);
    }

    /**
     * [non-blocking] Opt-in for a program that watches the state: keeps the
     * state stream going across a controller restart or a pulled cable
     * (zelto_set_state_resume).  After @p silence without a state the hello
     * is said again every @p silence until states come back, by themselves;
     * the state's age (State::age()) shows the gap meanwhile.  Commands are
     * not resumed: once the connection is lost they fail with
     * ConnectionError until reconnect().  Zero turns it off.
     * @throws Error (bad argument) for a silence outside ZELTO_STATE_RESUME_MIN_MS to ZELTO_STATE_RESUME_MAX_MS,
     *         or on a command-only connection.
     */
    void set_state_resume(std::chrono::milliseconds silence) {
        const detail::Pin pin(link());
        zelto_handle_t* h = pin.open();
        const auto ms = silence.count();
        const int flat = ms < 0 || ms > ZELTO_STATE_RESUME_MAX_MS ? -1 : static_cast<int>(ms);
        if (!zelto_set_state_resume(h, flat)) throw_failure(detail::failure_of(h));
    }

    /** True until close() begins (or a move away); false while reconnect() swaps the connection. */
    bool is_open() const noexcept { return d_ && d_->link && !d_->link->closing(); }
    /** The controller's address text ("" after a move away). */
    const std::string& address() const noexcept {
        static const std::string none;
        return d_ ? d_->address : none;
    }
    /** True for a connection opened command-only. */
    bool command_only() const noexcept { return d_ && d_->command_only; }
    /**
     * The flat handle, for calls this layer does not wrap; null once close()
     * has begun.  Unlike the layer's own calls, a call made with it can race
     * close(): do not close while using it.
     */
    zelto_handle_t* handle() const noexcept { return is_open() ? d_->link->handle_unpinned() : nullptr; }

    /**
     * Calls @p fn(handle) with the connection held open for the call, for a
     * flat function this layer does not wrap: close() waits for it, and it
     * can never reach a connection opened later.  @return what fn returns.
     * @throws ConnectionError once close() has begun.
     */
    template <typename Fn>
    auto with_handle(Fn&& fn) const {
        const detail::Pin pin(link());
        return fn(pin.open());
    }

    /**
     * Sets a check that is asked at the start of every call (except
     * emergency stops and state reads), every @p poll during state waits,
     * settle waits and loop sleeps on the calling thread, and every @p poll
     * on a watcher thread of this controller while calls on it are under
     * way.  When it returns true, the process is interrupted
     * (interrupt_all(): the stops of every commanded arm, then every waiting
     * call ends with Interrupted).  The check must be safe to call from any
     * thread.  Set it before other threads use the controller.  An empty
     * check turns it off.
     */
    void set_interrupt_check(InterruptCheck check, std::chrono::milliseconds poll = kDefaultInterruptPoll) {
        open_handle();  // a moved-from controller has nothing to set
        d_->watcher.stop();
        d_->interrupt = std::move(check);
        d_->poll = std::max(poll, std::chrono::milliseconds(1));
        if (d_->interrupt) d_->watcher.start(d_->link, d_->interrupt, d_->poll);
    }
    /** True when the interrupt check asks to stop now (false without one). */
    bool interrupt_requested() const { return d_ && d_->interrupt && d_->interrupt(); }
    /** The interrupt check's poll interval. */
    std::chrono::milliseconds interrupt_poll() const noexcept { return d_ ? d_->poll : kDefaultInterruptPoll; }

    /** [non-blocking] The latest failure of a call made on this connection by the calling thread. */
    zelto_failure_t last_failure() const {
        const detail::Pin pin(link());
        return detail::failure_of(pin.handle());
    }

    /** [non-blocking] The follow targets of @p arm the controller has refused. */
    FollowRefusals follow_refusals(Arm arm) const {
        const detail::Pin pin(link());
        zelto_follow_refusals_t raw{};
        if (!zelto_get_follow_refusals(pin.handle(), to_flat(arm), &raw)) {
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
        }
        return {raw.count, raw.reason};
    }

    /** @name Arm control and controller information */
    /**@{*/
    /** [blocking, up to ZELTO_ARM_CONTROL_TIMEOUT_MS] The robot model and software version. */
    ControllerInfo info() {
        struct Texts {
            char* model = nullptr;
            char* version = nullptr;
        };
        Texts texts = call<Texts>(
            {}, [](zelto_handle_t* h, Texts& t) { return zelto_get_controller_info(h, &t.model, &t.version); });
        ControllerInfo info;
        info.robot_model = detail::take_text(texts.model);
        info.software_version = detail::take_text(texts.version);
        return info;
    }
    /** [blocking, up to ZELTO_ARM_CONTROL_TIMEOUT_MS] Enables (@p on) or disables an arm. */
    void enable(Arm arm, bool on = true) {
        run({}, [arm, on](zelto_handle_t* h) { return zelto_enable_arm(h, to_flat(arm), on); });
        if (!on) d_->link->at_rest(arm);  // a disabled arm does not move
    }
    /** [blocking, up to ZELTO_ARM_CONTROL_TIMEOUT_MS] Disables an arm. */
    void disable(Arm arm) { enable(arm, false); }
    /**
     * [blocking, up to ZELTO_EMERGENCY_STOP_TIMEOUT_MS] Engages (@p on) or releases an arm's
     * emergency stop; never waits behind a move, and is never interrupted.
     */
    void emergency_stop(Arm arm, bool on = true) {
        const detail::Pin pin(link());
        zelto_handle_t* h = pin.open();
        if (!zelto_emergency_stop(h, to_flat(arm), on)) throw_failure(detail::failure_of(h));
        if (on) d_->link->at_rest(arm);
    }
    /** [blocking, up to ZELTO_EMERGENCY_STOP_TIMEOUT_MS] Releases an arm's emergency stop. */
    void release_emergency_stop(Arm arm) { emergency_stop(arm, false); }
    /** [blocking, up to ZELTO_ARM_CONTROL_TIMEOUT_MS] Zeroes an arm; succeeds on any answer. */
    void set_zero(Arm arm) {
        run({}, [arm](zelto_handle_t* h) { return zelto_set_zero(h, to_flat(arm)); });
    }
    /** [blocking, up to ZELTO_ARM_CONTROL_TIMEOUT_MS] Clears the controller's errors; succeeds on any answer. */
    void clear_errors() {
        run({}, [](zelto_handle_t* h) { return zelto_clear_errors(h); });
    }
    /**@}*/

    /** @name Motion */
    /**@{*/
    /** [blocking, up to ZELTO_BLOCKING_MOVE_TIMEOUT_MS with block, else up to ZELTO_MOVE_TIMEOUT_MS] Moves an arm to
     * seven joint positions. */
    void move_joint(Arm arm, const Joints& joints, const MoveOptions& options = {}) {
        const auto sent = std::chrono::steady_clock::now();
        tell_move(arm, TargetKind::move_joint, sent, &joints, nullptr, true, [&] {
            run({arm, options.block}, [arm, joints, options](zelto_handle_t* h) {
                return zelto_move_joint(h, to_flat(arm), joints.data(), options.speed, options.acceleration,
                                        options.block);
            });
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
        const auto sent = std::chrono::steady_clock::now();
        run({arm}, [arm, &joints](zelto_handle_t* h) { return zelto_joint_follow(h, to_flat(arm), joints.data()); });
        tell_target(arm, TargetKind::joint_follow, sent, &joints);
    }
    /** [non-blocking: sends only] Streams a pose target. */
    void pose_follow(Arm arm, const Pose& pose) {
        const auto sent = std::chrono::steady_clock::now();
        run({arm}, [arm, &pose](zelto_handle_t* h) {
            return zelto_pose_follow(h, to_flat(arm), to_flat(pose.position), to_flat(pose.euler));
        });
        tell_target(arm, TargetKind::pose_follow, sent, nullptr, &pose);
    }

    /**
     * [blocking, up to ZELTO_BLOCKING_MOVE_TIMEOUT_MS with block, else up to 2 x
     * ZELTO_MOVE_TIMEOUT_MS] Moves
     * both arms to joint positions as one operation.  With block both moves
     * run at once (the right arm's on a second thread for the duration of the
     * call) and it returns when both have arrived; without it both are
     * started, the left first, and it returns once both were accepted.
     * When one arm's move fails, the other arm's emergency stop is engaged
     * (without block: only when it had been started) and the failure is
     * thrown with the failed arm named: "left arm: <reason>; emergency stop
     * of the right arm engaged".  Moves ended by an interrupt throw
     * Interrupted: the interrupt has engaged both stops already.
     */
    void move_joint_both(const Joints& left, const Joints& right, const MoveOptions& options = {}) {
        const auto begun = std::chrono::steady_clock::now();
        tell_target(Arm::left, TargetKind::move_joint, begun, &left);
        tell_target(Arm::right, TargetKind::move_joint, begun, &right);
        move_both(options, [&left, &right, &options](zelto_handle_t* h, Arm arm) {
            const Joints& joints = arm == Arm::left ? left : right;
            return zelto_move_joint(h, to_flat(arm), joints.data(), options.speed, options.acceleration, options.block);
        });
    }
    /** [blocking, as move_joint_both] Moves both tools to poses as one operation (see move_joint_both). */
    void move_pose_both(const Pose& left, const Pose& right, const MoveOptions& options = {}) {
        const auto begun = std::chrono::steady_clock::now();
        tell_target(Arm::left, TargetKind::move_pose, begun, nullptr, &left);
        tell_target(Arm::right, TargetKind::move_pose, begun, nullptr, &right);
        move_both(options, [&left, &right, &options](zelto_handle_t* h, Arm arm) {
            const Pose& pose = arm == Arm::left ? left : right;
            const zelto_position_t p = to_flat(pose.position);
            const zelto_euler_t e = to_flat(pose.euler);
            return zelto_move_pose(h, to_flat(arm), &p, &e, options.speed, options.acceleration, options.block);
        });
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
    /** [blocking, up to 2 x ZELTO_KINEMATICS_TIMEOUT_MS] The tool pose of seven joint values (refused locally outside
     * the limits). */
    Pose forward_kinematics(Arm arm, const Joints& joints) {
        struct Out {
            zelto_position_t position{};
            zelto_euler_t euler{};
        };
        const Out out = call<Out>({}, [arm, joints](zelto_handle_t* h, Out& o) {
            return zelto_forward_kinematics(h, to_flat(arm), joints.data(), &o.position, &o.euler);
        });
        return {from_flat(out.position), from_flat(out.euler)};
    }
    /** [blocking, up to 2 x ZELTO_KINEMATICS_TIMEOUT_MS] Joints reaching @p pose, seeded at @p reference. */
    Joints inverse_kinematics(Arm arm, const Pose& pose, const Joints& reference) {
        return solve_ik(arm, pose.position, pose.euler, reference);
    }
    /** [blocking, up to 2 x ZELTO_KINEMATICS_TIMEOUT_MS] Joints reaching @p position with any angles, seeded at @p
     * reference. */
    Joints inverse_kinematics(Arm arm, const Position& position, const Joints& reference) {
        return solve_ik(arm, position, std::nullopt, reference);
    }
    /** [blocking, up to ZELTO_KINEMATICS_TIMEOUT_MS] The arm's current joint limits. */
    JointLimits joint_limits(Arm arm) { return read_limits(arm, zelto_get_joint_limit); }
    /** [blocking, up to ZELTO_KINEMATICS_TIMEOUT_MS] The arm's default joint limits. */
    JointLimits default_joint_limits(Arm arm) { return read_limits(arm, zelto_get_default_joint_limit); }
    /** [blocking, up to ZELTO_KINEMATICS_TIMEOUT_MS] Sets the arm's joint limits. */
    void set_joint_limits(Arm arm, const JointLimits& limits) {
        run({}, [arm, limits](zelto_handle_t* h) {
            return zelto_set_joint_limit(h, to_flat(arm), limits.upper.data(), limits.lower.data());
        });
    }
    /**@}*/

    /** @name Tool and work frames (each [blocking, up to ZELTO_FRAMES_TIMEOUT_MS]) */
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
        Out out = call<Out>({}, [arm](zelto_handle_t* h, Out& o) {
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

    /** @name Hands (each [blocking, up to ZELTO_HAND_TIMEOUT_MS]; morv_set_all_position up to 5 x
     * ZELTO_HAND_TIMEOUT_MS) */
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
        run({}, [arm, v](zelto_handle_t* h) { return zelto_morv_set_all_position(h, to_flat(arm), v.data()); });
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
        const detail::Pin pin(link());
        zelto_full_state_t raw;
        int64_t received_ns = 0;
        if (!zelto_get_current_state_stamped(pin.open(), &raw, &received_ns))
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
        const detail::Pin pin(link());
        const uint64_t id = StateDispatcher::instance().add(pin.open(), std::forward<Callback>(callback));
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
     * Sleeps until @p deadline (monotonic clock, absolute); an interrupt
     * ends the sleep at once, and with an interrupt check set it wakes each
     * interrupt poll to ask it.
     * @throws Interrupted when the process is interrupted.
     */
    void sleep_until(std::chrono::steady_clock::time_point deadline) const {
        detail::InterruptHub& hub = detail::InterruptHub::instance();
        const uint64_t seen = hub.started();
        refuse_if_interrupted();
        const bool checking = d_ && d_->interrupt;
        for (;;) {
            const auto wake = checking ? std::min(deadline, std::chrono::steady_clock::now() + d_->poll) : deadline;
            if (!hub.sleep_until(wake, seen)) throw_interrupted(hub.newest_stops());
            if (checking && d_->interrupt()) throw_interrupted(hub.interrupt());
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
        std::shared_ptr<detail::Link> link;  // shared with the interrupt hub
        std::string address;
        bool command_only = false;
        InterruptCheck interrupt;
        std::chrono::milliseconds poll{kDefaultInterruptPoll};
        detail::CheckWatcher watcher;
        std::shared_ptr<TargetObservers> targets = std::make_shared<TargetObservers>();
    };

    detail::Link* link() const noexcept { return d_ ? d_->link.get() : nullptr; }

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

    // Runs the move `send` and tells the observers of its target once it went
    // out and was not refused: done, timed out or interrupted (the arm may be
    // on its way).  A move never sent (a bad argument, no connection) or
    // refused is no target the arm took.  Told after a blocking move
    // returns, with the time it began.
    template <typename Send>
    void tell_move(Arm arm, TargetKind kind, std::chrono::steady_clock::time_point sent, const Joints* joints,
                   const Pose* pose, bool has_euler, Send send) {
        try {
            send();
        } catch (const Timeout&) {
            tell_target(arm, kind, sent, joints, pose, has_euler);
            throw;
        } catch (const Interrupted&) {
            tell_target(arm, kind, sent, joints, pose, has_euler);
            throw;
        }
        tell_target(arm, kind, sent, joints, pose, has_euler);
    }

    zelto_handle_t* open_handle() const {
        if (!is_open()) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        return d_->link->handle_unpinned();
    }

    [[noreturn]] static void throw_interrupted(std::vector<ArmStop> stops) {
        const std::string what = describe_interrupt(stops);
        throw Interrupted(what, std::move(stops));
    }

    // Calls begun after a latched interrupt (StopOnSignal), or while the
    // interrupt check says stop, end before they start.
    void refuse_if_interrupted() const {
        detail::InterruptHub& hub = detail::InterruptHub::instance();
        if (hub.latched()) throw_interrupted(hub.newest_stops());
        if (d_ && d_->interrupt && d_->interrupt()) throw_interrupted(hub.interrupt());
    }

    // Throws what ended a call that failed, or that an interrupt begun after
    // `seen` overtook: ConnectionError when close() woke it, Interrupted,
    // else the call's own failure.
    void throw_outcome(bool ok, const zelto_failure_t& failure, uint64_t seen) const {
        throw_if_overtaken(ok, failure, seen);
        if (!ok) throw_failure(failure);
    }
    void throw_if_overtaken(bool ok, const zelto_failure_t& failure, uint64_t seen) const {
        detail::InterruptHub& hub = detail::InterruptHub::instance();
        if (!ok && d_->link->closing()) throw ConnectionError(ZELTO_FAILURE_CONNECTION, "the connection is closed");
        if (hub.started() != seen || (!ok && failure.kind == ZELTO_FAILURE_INTERRUPTED)) {
            throw_interrupted(hub.newest_stops());
        }
    }

    // Runs `op(handle, out)` on this thread with the connection pinned and
    // returns `out`; throws the failure when op returns false, and
    // Interrupted when an interrupt came meanwhile.
    template <typename Out, typename Op>
    Out call(detail::Motion motion, Op op) {
        const uint64_t seen = detail::InterruptHub::instance().started();
        refuse_if_interrupted();
        const detail::Pin pin(link());
        zelto_handle_t* h = pin.open();
        if (motion.arm) d_->link->commanded(*motion.arm);
        Out out{};
        const bool ok = op(h, out);
        zelto_failure_t failure{};
        if (!ok) failure = detail::failure_of(h);
        throw_outcome(ok, failure, seen);
        if (motion.arm && motion.arrives) d_->link->at_rest(*motion.arm);
        return out;
    }

    template <typename Op>
    void run(detail::Motion motion, Op op) {
        call<detail::Empty>(motion, [&op](zelto_handle_t* h, detail::Empty&) { return op(h); });
    }

    // Starts `start(handle, arm)` for both arms as move_joint_both() says.
    template <typename Start>
    void move_both(const MoveOptions& options, Start start) {
        const uint64_t seen = detail::InterruptHub::instance().started();
        refuse_if_interrupted();
        const detail::Pin pin(link());
        zelto_handle_t* h = pin.open();
        struct Outcome {
            bool ok = true;
            zelto_failure_t failure{};
            bool other_stopped = false;
        };
        Outcome outcome[2];
        std::atomic<int> first_failed{-1};
        auto run_arm = [&](Arm arm, bool other_started) {
            const int i = arm == Arm::left ? 0 : 1;
            const Arm other = arm == Arm::left ? Arm::right : Arm::left;
            d_->link->commanded(arm);
            outcome[i].ok = start(h, arm);
            if (outcome[i].ok) return;
            outcome[i].failure = detail::failure_of(h);
            int none = -1;
            // Only the first failure stops the other arm: the second may be
            // that stop's own consequence.  A move ended by an interrupt
            // needs none: the interrupt engaged both arms' stops before it
            // ended the moves.
            const bool interrupted = detail::InterruptHub::instance().started() != seen;
            if (first_failed.compare_exchange_strong(none, i) && other_started && !interrupted) {
                outcome[i].other_stopped = zelto_emergency_stop(h, to_flat(other), true);
                if (outcome[i].other_stopped) d_->link->at_rest(other);
            }
        };
        if (options.block) {
            std::thread right([&] { run_arm(Arm::right, true); });
            run_arm(Arm::left, true);
            right.join();
        } else {
            run_arm(Arm::left, false);
            if (outcome[0].ok) run_arm(Arm::right, true);
        }
        const int failed = first_failed.load();
        if (failed < 0) {
            throw_outcome(true, {}, seen);
            if (options.block) {
                d_->link->at_rest(Arm::left);
                d_->link->at_rest(Arm::right);
            }
            return;
        }
        const Outcome& bad = outcome[failed];
        const Arm arm = failed == 0 ? Arm::left : Arm::right;
        const Arm other = failed == 0 ? Arm::right : Arm::left;
        throw_if_overtaken(false, bad.failure, seen);
        std::string reason = std::string(arm_name(arm)) + " arm: " + bad.failure.reason;
        if (options.block || failed == 1) {
            reason += bad.other_stopped
                          ? std::string("; emergency stop of the ") + arm_name(other) + " arm engaged"
                          : std::string("; engaging the emergency stop of the ") + arm_name(other) + " arm FAILED";
        }
        throw_failure(bad.failure.kind, reason);
    }

    using CartesianMove = bool (*)(zelto_handle_t*, zelto_arm_t, const zelto_position_t*, const zelto_euler_t*, double,
                                   double, bool);
    void move_cartesian(CartesianMove move, Arm arm, const Position& position, std::optional<Euler> euler,
                        const MoveOptions& options) {
        const Pose target{position, euler.value_or(Euler{})};
        const auto sent = std::chrono::steady_clock::now();
        tell_move(arm, move == zelto_move_linear ? TargetKind::move_linear : TargetKind::move_pose, sent, nullptr,
                  &target, euler.has_value(), [&] {
                      run({arm, options.block}, [move, arm, position, euler, options](zelto_handle_t* h) {
                          const zelto_position_t p = to_flat(position);
                          const zelto_euler_t e = to_flat(euler.value_or(Euler{}));
                          return move(h, to_flat(arm), &p, euler ? &e : nullptr, options.speed, options.acceleration,
                                      options.block);
                      });
                  });
    }

    Joints solve_ik(Arm arm, const Position& position, std::optional<Euler> euler, const Joints& reference) {
        return call<Joints>({}, [arm, position, euler, reference](zelto_handle_t* h, Joints& out) {
            const zelto_position_t p = to_flat(position);
            const zelto_euler_t e = to_flat(euler.value_or(Euler{}));
            return zelto_inverse_kinematics(h, to_flat(arm), reference.data(), &p, euler ? &e : nullptr, out.data());
        });
    }

    using LimitRead = bool (*)(zelto_handle_t*, zelto_arm_t, double*, double*);
    JointLimits read_limits(Arm arm, LimitRead read) {
        return call<JointLimits>({}, [arm, read](zelto_handle_t* h, JointLimits& l) {
            return read(h, to_flat(arm), l.upper.data(), l.lower.data());
        });
    }

    using FrameSet = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, const zelto_position_t*, const zelto_euler_t*);
    using FrameGet = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, zelto_position_t*, zelto_euler_t*);
    using FrameName = bool (*)(zelto_handle_t*, zelto_arm_t, const char*);
    using FrameList = bool (*)(zelto_handle_t*, zelto_arm_t, char***, int*);

    void set_frame(FrameSet set, Arm arm, const std::string& name, const Pose& pose) {
        run({}, [set, arm, name, pose](zelto_handle_t* h) {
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
        const Out out = call<Out>({}, [get, arm, name](zelto_handle_t* h, Out& o) {
            return get(h, to_flat(arm), name.c_str(), &o.position, &o.euler);
        });
        return {from_flat(out.position), from_flat(out.euler)};
    }
    void name_call(FrameName op, Arm arm, const std::string& name) {
        run({}, [op, arm, name](zelto_handle_t* h) { return op(h, to_flat(arm), name.c_str()); });
    }
    std::vector<std::string> list_frames(FrameList list, Arm arm) {
        struct Out {
            std::vector<std::string> names;
        };
        return call<Out>({},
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
        run({}, [op, arm, v](zelto_handle_t* h) { return op(h, to_flat(arm), v.data()); });
    }
    template <typename Record>
    void hand_record(bool (*op)(zelto_handle_t*, zelto_arm_t, const Record*), Arm arm, const Record& c) {
        run({}, [op, arm, c](zelto_handle_t* h) { return op(h, to_flat(arm), &c); });
    }

    int64_t latest_received_ns() const {
        const detail::Pin pin(link());
        int64_t received_ns = 0;
        if (!zelto_get_current_state_stamped(pin.open(), nullptr, &received_ns))
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "API not initialized");
        return received_ns;
    }

    // Waits until a state received after `after_ns` (CLOCK_MONOTONIC, 0:
    // any state) is the latest, looking every millisecond; ends with
    // Interrupted when an interrupt begins after `seen`, and asks the
    // interrupt check when `next_poll` has passed (a caller waiting for
    // several states keeps both across the calls).  With `max_age`: a state
    // found must be no older than that, and with `stale_ends` the wait ends
    // once the latest state (or the call, with none yet) is older than it.
    State wait_for_state_after(int64_t after_ns, std::chrono::milliseconds timeout, const char* what,
                               std::optional<std::chrono::nanoseconds> max_age, bool stale_ends) {
        const uint64_t seen = detail::InterruptHub::instance().started();
        refuse_if_interrupted();
        auto next_poll = std::chrono::steady_clock::now() + d_->poll;
        return wait_for_state_after(after_ns, timeout, what, max_age, stale_ends, seen, next_poll);
    }
    State wait_for_state_after(int64_t after_ns, std::chrono::milliseconds timeout, const char* what,
                               std::optional<std::chrono::nanoseconds> max_age, bool stale_ends, uint64_t seen,
                               std::chrono::steady_clock::time_point& next_poll) {
        if (command_only()) {
            throw ConnectionError(ZELTO_FAILURE_CONNECTION, "a command-only connection receives no state");
        }
        detail::InterruptHub& hub = detail::InterruptHub::instance();
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = detail::deadline_after(timeout);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (d_->interrupt && now >= next_poll) {
                if (d_->interrupt()) throw_interrupted(hub.interrupt());
                next_poll = now + d_->poll;
            }
            const State s = state();
            const int64_t received_ns = s.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
            if (received_ns != 0 && received_ns > after_ns && (!max_age || now - s.received_at <= *max_age)) {
                return s;
            }
            if (received_ns == 0) {
                zelto_failure_t why{};
                const detail::Pin pin(link());
                if (zelto_get_state_failure(pin.open(), &why) && why.kind != ZELTO_FAILURE_NONE) {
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
            if (!hub.sleep_until(std::min(deadline, now + kStatePoll), seen)) {
                throw_interrupted(hub.newest_stops());
            }
        }
    }

    // A wait for an arm to settle counts as commanding it: an interrupt
    // meanwhile engages its stop.
    template <typename AtTarget>
    State wait_settled(Arm arm, const SettleOptions& options, AtTarget at_target) {
        const uint64_t seen = detail::InterruptHub::instance().started();
        refuse_if_interrupted();
        const auto deadline = detail::deadline_after(options.timeout);
        auto next_poll = std::chrono::steady_clock::now() + d_->poll;
        State latest = state();
        d_->link->commanded(arm);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            try {
                const int64_t after_ns = latest.received_at.time_since_epoch() / std::chrono::nanoseconds(1);
                latest = wait_for_state_after(after_ns, std::max(left, std::chrono::milliseconds(0)), "no new state",
                                              std::nullopt, false, seen, next_poll);
            } catch (const Timeout&) {
                throw Timeout(ZELTO_FAILURE_TIMEOUT, std::string("the ") + arm_name(arm) +
                                                         " arm did not settle within " +
                                                         std::to_string(options.timeout.count()) + " ms");
            }
            const zelto_arm_state_t& s = arm_state(latest, arm);
            bool still = true;
            for (double v : s.velocities) still = still && std::fabs(v) <= options.velocity_tolerance;
            if (still && at_target(s)) {
                d_->link->at_rest(arm);
                return latest;
            }
        }
    }

    std::unique_ptr<Detail> d_;
};

}  // namespace zelto::client

#endif
