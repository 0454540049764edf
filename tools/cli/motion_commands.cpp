// Joint, pose and linear moves; blocking until the motion ends unless
// --no-block is given.
#include <memory>

#include "arguments.h"
#include "commands.h"

namespace zelto_cli {
namespace {

struct MoveOptions {
    std::string arm;
    std::vector<double> values;
    double speed = 0.5;
    double acce = 0.5;
    bool no_block = false;
};

using PoseMove = bool (*)(zelto_handle_t*, zelto_arm_t, const zelto_position_t*, const zelto_euler_t*, double,
                          double, bool);

void add_move_options(CLI::App* cmd, MoveOptions& options) {
    cmd->add_option("--speed", options.speed,
                    "Speed, in the controller's units (zelto-sim: fraction of the maximum, up to 1)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    cmd->add_option("--acce", options.acce,
                    "Acceleration, in the controller's units (zelto-sim: fraction of the maximum, up to 1)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    cmd->add_flag("--no-block", options.no_block, "Return as soon as the controller accepted the move");
}

int run_movej(Session& s, const MoveOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const std::string what = "movej " + o.arm;
    return zelto_move_joint(h, arm_from_name(o.arm), o.values.data(), o.speed, o.acce, !o.no_block) ? s.done(what)
                                                                                                     : s.fail(what);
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
    return move(h, arm_from_name(o.arm), &position, euler_arg, o.speed, o.acce, !o.no_block) ? s.done(what)
                                                                                             : s.fail(what);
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
    CLI::App* movej = app.add_subcommand("movej", "Move an arm to seven joint positions");
    add_arm_argument(movej, joint->arm);
    add_numbers_argument(movej, "JOINTS", joint->values, ZELTO_JOINTS_PER_ARM, "Seven joint positions J1..J7");
    add_move_options(movej, *joint);
    movej->callback([&s, joint] { s.action = [&s, joint] { return run_movej(s, *joint); }; });

    add_pose_move(app, s, "movep", "Move an arm's tool to a Cartesian pose (joint-space path)", zelto_move_pose);
    add_pose_move(app, s, "movel", "Move an arm's tool along a straight line to a Cartesian pose",
                  zelto_move_linear);
}

}  // namespace zelto_cli
