// Joint, pose and linear moves; blocking until the motion ends unless
// --no-block is given.
#include <memory>

#include "arguments.h"
#include "commands.h"
#include "stop_on_interrupt.h"

namespace zelto::cli {
namespace {

struct MoveOptions {
    std::string arm;
    std::vector<double> values;
    double speed = 0.5;
    double acce = 0.5;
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
    cmd->add_option("--acce", options.acce,
                    "Acceleration, as a fraction of the arm's maximum (no unit): above 0, at most 1")
        ->capture_default_str()
        ->check(kFraction);
    cmd->add_flag("--no-block", options.no_block,
                  "Return as soon as the controller accepted the move (Ctrl-C then no longer stops the arm)");
}

// A blocking move runs under Ctrl-C's emergency stop; a non-blocking one
// returns at once, leaving the arm to the controller.
bool run_move(Session& s, zelto_handle_t* h, const MoveOptions& o, const std::string& what,
              const std::function<bool()>& move) {
    return o.no_block ? move() : run_stoppable_move(s, h, o.arm, what, move);
}

int run_movej(Session& s, const MoveOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const std::string what = "movej " + o.arm;
    const bool moved = run_move(s, h, o, what, [&] {
        return zelto_move_joint(h, arm_from_name(o.arm), o.values.data(), o.speed, o.acce, !o.no_block);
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
        return move(h, arm_from_name(o.arm), &position, euler_arg, o.speed, o.acce, !o.no_block);
    });
    return moved ? s.done(what) : s.fail(what, o.arm);
}

void add_pose_move(CLI::App& app, Session& s, const std::string& name, const std::string& help, PoseMove move) {
    auto options = std::make_shared<MoveOptions>();
    CLI::App* cmd = app.add_subcommand(name, help);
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
    CLI::App* movej = app.add_subcommand("movej", "Move an arm to seven joint positions (radians)");
    add_arm_argument(movej, joint->arm);
    add_numbers_argument(movej, "JOINTS", joint->values, ZELTO_JOINTS_PER_ARM,
                         "Seven joint positions J1..J7, in radians");
    add_move_options(movej, *joint);
    movej->callback([&s, joint] { s.action = [&s, joint] { return run_movej(s, *joint); }; });

    // Without RX RY RZ no Euler angles are sent; what the orientation does
    // then is the controller's choice, stated here for zelto-sim.
    add_pose_move(app, s, "movep",
                  "Move an arm's tool to a Cartesian pose (joint-space path). With X Y Z only the orientation is "
                  "left free: zelto-sim reaches the position with whatever orientation its solver finds",
                  zelto_move_pose);
    add_pose_move(app, s, "movel",
                  "Move an arm's tool along a straight line to a Cartesian pose. With X Y Z only zelto-sim keeps "
                  "the tool's current orientation",
                  zelto_move_linear);
}

}  // namespace zelto::cli
