// Joint, pose and linear moves; blocking until the motion ends unless
// --no-block is given.  `move-joint both` moves both arms as one operation.
#include <atomic>
#include <memory>
#include <thread>

#include "arguments.h"
#include "commands.h"
#include "failure_text.h"
#include "stop_on_interrupt.h"
#include "zelto_failure.h"

namespace zelto::cli {
namespace {

struct MoveOptions {
    std::string arm;
    std::vector<double> values;
    double speed = 0.5;
    double acceleration = 0.5;
    bool no_block = false;
};

using PoseMove = bool (*)(zelto_handle_t*, zelto_arm_t, const zelto_position_t*, const zelto_euler_t*, double, double,
                          bool);

// Speed and acceleration are fractions of the arm's maximum: above 0, at
// most 1.  (CLI::Range would let 0 through.)
const CLI::Validator kFraction(
    [](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !(value > 0 && value <= 1)) {
            return "must be a number above 0 and at most 1, not " + text;
        }
        return {};
    },
    "(0, 1]", "fraction");

void add_move_options(CLI::App* cmd, MoveOptions& options) {
    cmd->add_option("--speed", options.speed, "Speed, as a fraction of the arm's maximum (no unit): above 0, at most 1")
        ->capture_default_str()
        ->check(kFraction);
    cmd->add_option("--acceleration,--acce", options.acceleration,
                    "Acceleration, as a fraction of the arm's maximum (no unit): above 0, at most 1")
        ->capture_default_str()
        ->check(kFraction);
    cmd->add_flag("--no-block", options.no_block,
                  "Return as soon as the controller accepted the move (Ctrl-C then no longer stops the arm)");
}

// Every move runs under Ctrl-C's emergency stop: a non-blocking one too
// while it waits for the controller to accept it, since the request is out
// and the controller may start the motion.  Once accepted it returns,
// leaving the arm to the controller.
bool run_move(Session& s, zelto_handle_t* h, const MoveOptions& o, const std::string& what,
              const std::function<bool()>& move) {
    const std::vector<std::string> arms =
        o.arm == "both" ? std::vector<std::string>{"left", "right"} : std::vector<std::string>{o.arm};
    return run_stoppable_move(s, h, arms, what, move);
}

// One arm's part of `move-joint both`: its outcome, read on the thread that made
// the call (failure records are per thread).
struct ArmMove {
    const char* arm;
    bool ok = true;
    zelto_failure_t failure{};
    bool other_stopped = false;
};

// Both arms as one operation: blocking moves run at once (the right arm's on
// a second thread); without blocking the left starts first.  The first arm
// that fails has the other arm stopped (without blocking: only when it had
// been started) and its reason reported.
int run_movej_both(Session& s, const MoveOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const std::string what = "move-joint both";
    ArmMove moves[2] = {{"left"}, {"right"}};
    std::atomic<int> first_failed{-1};
    auto run_arm = [&](int i, bool other_started) {
        const double* joints = o.values.data() + (i == 0 ? 0 : ZELTO_JOINTS_PER_ARM);
        moves[i].ok = zelto_move_joint(h, arm_from_name(moves[i].arm), joints, o.speed, o.acceleration, !o.no_block);
        if (moves[i].ok) return;
        zelto_get_failure(h, &moves[i].failure);
        int none = -1;
        if (first_failed.compare_exchange_strong(none, i) && other_started) {
            moves[i].other_stopped = zelto_emergency_stop(h, arm_from_name(moves[1 - i].arm), true);
        }
    };
    const bool moved = run_move(s, h, o, what, [&] {
        if (o.no_block) {
            run_arm(0, false);
            if (moves[0].ok) run_arm(1, true);
        } else {
            std::thread right([&] { run_arm(1, true); });
            run_arm(0, true);
            right.join();
        }
        return first_failed.load() < 0;
    });
    if (moved) {
        return s.done(what);
    }
    const ArmMove& bad = moves[first_failed.load()];
    const ArmMove& other = moves[1 - first_failed.load()];
    const FailureText text = describe_failure(bad.failure, bad.arm, s);
    std::string reason = std::string(bad.arm) + " arm: " + text.message;
    if (!o.no_block || first_failed.load() == 1) {
        reason += bad.other_stopped ? std::string("; emergency stop engaged on the ") + other.arm + " arm"
                                    : std::string("; the emergency stop of the ") + other.arm + " arm FAILED";
    }
    return s.fail_with(what, reason, zelto_failure_kind_name(bad.failure.kind), text.hint);
}

int run_movej(Session& s, const MoveOptions& o) {
    if (o.arm == "both") {
        return run_movej_both(s, o);
    }
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const std::string what = "move-joint " + o.arm;
    const bool moved = run_move(s, h, o, what, [&] {
        return zelto_move_joint(h, arm_from_name(o.arm), o.values.data(), o.speed, o.acceleration, !o.no_block);
    });
    return moved ? s.done(what) : s.fail(what, o.arm);
}

int run_pose_move(Session& s, const MoveOptions& o, const std::string& name, PoseMove move) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const zelto_position_t position{o.values[0], o.values[1], o.values[2]};
    zelto_euler_t euler{};
    const zelto_euler_t* euler_arg = nullptr;
    if (o.values.size() == 6) {
        euler = {o.values[3], o.values[4], o.values[5]};
        euler_arg = &euler;
    }
    const std::string what = name + " " + o.arm;
    const bool moved = run_move(s, h, o, what, [&] {
        return move(h, arm_from_name(o.arm), &position, euler_arg, o.speed, o.acceleration, !o.no_block);
    });
    return moved ? s.done(what) : s.fail(what, o.arm);
}

void add_pose_move(CLI::App& app, Session& s, const std::string& name, const std::string& alias,
                   const std::string& help, PoseMove move) {
    auto options = std::make_shared<MoveOptions>();
    CLI::App* cmd = app.add_subcommand(name, help);
    cmd->alias(alias);
    add_arm_argument(cmd, options->arm);
    add_pose_argument(cmd, options->values);
    add_move_options(cmd, *options);
    cmd->callback([&s, options, name, move] {
        check_pose_size(options->values);
        s.action = [&s, options, name, move] { return run_pose_move(s, *options, name, move); };
    });
}

}  // namespace

void add_motion_commands(CLI::App& app, Session& s) {
    auto joint = std::make_shared<MoveOptions>();
    CLI::App* movej = app.add_subcommand(
        "move-joint",
        "Move an arm to seven joint positions (radians), or both arms (ARM both, fourteen values: left J1..J7 then "
        "right J1..J7) as one operation: a failure of one arm stops the other");
    movej->alias("movej");
    add_arm_argument(movej, joint->arm, true);
    movej
        ->add_option(
            "JOINTS", joint->values,
            "Seven joint positions J1..J7, in radians (fourteen for both arms: the left arm's, then the right arm's)")
        ->required()
        ->expected(ZELTO_JOINTS_PER_ARM, 2 * ZELTO_JOINTS_PER_ARM);
    add_move_options(movej, *joint);
    movej->callback([&s, joint] {
        const size_t wanted = (joint->arm == "both" ? 2 : 1) * ZELTO_JOINTS_PER_ARM;
        if (joint->values.size() != wanted) {
            throw CLI::ValidationError("JOINTS", "expects " + std::to_string(wanted) + " values for ARM " + joint->arm +
                                                     ", got " + std::to_string(joint->values.size()));
        }
        s.action = [&s, joint] { return run_movej(s, *joint); };
    });

    // Without RX RY RZ no Euler angles are sent; what the orientation does
    // then is the controller's choice, stated here for zelto-sim.
    add_pose_move(app, s, "move-pose", "movep",
                  "Move an arm's tool to a Cartesian pose (joint-space path). With X Y Z only the orientation is "
                  "left free: zelto-sim reaches the position with whatever orientation its solver finds",
                  zelto_move_pose);
    add_pose_move(app, s, "move-linear", "movel",
                  "Move an arm's tool along a straight line to a Cartesian pose. With X Y Z only zelto-sim keeps "
                  "the tool's current orientation",
                  zelto_move_linear);
}

}  // namespace zelto::cli
