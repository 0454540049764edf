// Forward and inverse kinematics and the joint limits (get, default, set).
#include <cstdio>
#include <memory>

#include "arguments.h"
#include "commands.h"
#include "output.h"

namespace zelto::cli {
namespace {

// Longest wait, in milliseconds, for the arm state that seeds run_ik. Running out of time is not
// an error there.
constexpr int kStateTimeoutMs = 1000;

// Shared by both solvers: values holds joint positions for run_fk, but a pose of three or six
// numbers for run_ik. Only run_ik uses reference, where empty means that the option was not given.
struct KinematicsOptions {
    std::string arm;
    std::vector<double> values;
    std::vector<double> reference;
};

int run_fk(Session& s, const KinematicsOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    zelto_position_t position{};
    zelto_euler_t euler{};
    // The call gets no length, so it depends on the parser having been told to take
    // ZELTO_JOINTS_PER_ARM numbers.
    if (!zelto_forward_kinematics(h, arm_from_name(o.arm), o.values.data(), &position, &euler)) {
        return s.fail("forward-kinematics " + o.arm, o.arm);
    }
    if (s.json) {
        JsonDocument doc;
        add_pose(doc.root(), position, euler);
        doc.print();
    } else {
        std::printf("%s\n", format_pose(position, euler).c_str());
    }
    return kExitOk;
}

// Picks a seed, builds the target pose and asks the library for joints. The seed comes from
// --reference if given, else from the arm's current joints, else it stays all zeros.
int run_ik(Session& s, const KinematicsOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const zelto_arm_t arm = arm_from_name(o.arm);
    // Zeros remain the seed when no state arrives in time, so the solver still runs, but its
    // solution need not be near the arm's present posture.
    double reference[ZELTO_JOINTS_PER_ARM] = {0};
    if (!o.reference.empty()) {
        // The copy has no bound of its own. It fits because the option accepts exactly
        // ZELTO_JOINTS_PER_ARM values, so a non-empty reference fills the array exactly.
        std::copy(o.reference.begin(), o.reference.end(), reference);
    } else {
        // Seed at where the arm is now, so the solution is the nearby one.
        zelto_full_state_t state{};
        if (s.wait_for_state(state, kStateTimeoutMs)) {
            const zelto_arm_state_t& current = arm == ZELTO_ARM_LEFT ? state.left : state.right;
            std::copy(current.positions, current.positions + ZELTO_JOINTS_PER_ARM, reference);
        }
    }
    const zelto_position_t position{o.values[0], o.values[1], o.values[2]};
    zelto_euler_t euler{};
    // A null pointer means that no orientation was given. Passing the zeroed euler instead would
    // request the specific orientation 0 0 0. So "0.3 0 0.4" sends only a position, while "0.3 0
    // 0.4 0 0 0" sends both.
    const zelto_euler_t* euler_arg = nullptr;
    if (o.values.size() == 6) {
        euler = {o.values[3], o.values[4], o.values[5]};
        euler_arg = &euler;
    }
    double joints[ZELTO_JOINTS_PER_ARM] = {0};
    if (!zelto_inverse_kinematics(h, arm, reference, &position, euler_arg, joints)) {
        return s.fail("inverse-kinematics " + o.arm, o.arm);
    }
    if (s.json) {
        JsonDocument doc;
        cJSON_AddItemToObject(doc.root(), "joints", numbers_to_json(joints, ZELTO_JOINTS_PER_ARM));
        doc.print();
    } else {
        std::printf("%s\n", format_numbers(joints, ZELTO_JOINTS_PER_ARM).c_str());
    }
    return kExitOk;
}

using LimitRead = bool (*)(zelto_handle_t*, zelto_arm_t, double*, double*);

// Serves both "get" and "default", which differ only in the function passed as read. That function
// must fill upper first and lower second; both are double pointers, so the compiler would not
// notice a swap.
int run_limits_read(Session& s, const std::string& arm, const std::string& what, LimitRead read) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    double upper[ZELTO_JOINTS_PER_ARM] = {0};
    double lower[ZELTO_JOINTS_PER_ARM] = {0};
    if (!read(h, arm_from_name(arm), upper, lower)) {
        return s.fail(what + " " + arm, arm);
    }
    if (s.json) {
        JsonDocument doc;
        cJSON_AddItemToObject(doc.root(), "upper", numbers_to_json(upper, ZELTO_JOINTS_PER_ARM));
        cJSON_AddItemToObject(doc.root(), "lower", numbers_to_json(lower, ZELTO_JOINTS_PER_ARM));
        doc.print();
    } else {
        std::printf("upper %s\nlower %s\n", format_numbers(upper, ZELTO_JOINTS_PER_ARM).c_str(),
                    format_numbers(lower, ZELTO_JOINTS_PER_ARM).c_str());
    }
    return kExitOk;
}

void add_limits_commands(CLI::App& app, Session& s) {
    CLI::App* limits = app.add_subcommand("joint-limits", "Read or set an arm's joint limits (radians)");
    limits->alias("limits");
    limits->require_subcommand(1);

    // Each row becomes one read-only subcommand. The array is local to this function, so the
    // callbacks must not refer to it after registration.
    const struct {
        const char* name;
        const char* help;
        LimitRead read;
    } reads[] = {
        {"get", "Show the arm's current joint limits", zelto_get_joint_limit},
        {"default", "Show the arm's default joint limits", zelto_get_default_joint_limit},
    };
    for (const auto& r : reads) {
        auto arm = std::make_shared<std::string>();
        CLI::App* cmd = limits->add_subcommand(r.name, r.help);
        add_arm_argument(cmd, *arm);
        const std::string what = std::string("joint-limits ") + r.name;
        // Copied out of the row so that the lambdas capture the pointer by value; they run after
        // the table is gone.
        LimitRead read = r.read;
        cmd->callback([&s, arm, what, read] {
            s.action = [&s, arm, what, read] { return run_limits_read(s, *arm, what, read); };
        });
    }

    // Both vectors are required with exactly ZELTO_JOINTS_PER_ARM entries, which keeps the
    // indexing in the check below within range.
    struct SetOptions {
        std::string arm;
        std::vector<double> upper;
        std::vector<double> lower;
    };
    auto options = std::make_shared<SetOptions>();
    CLI::App* set = limits->add_subcommand("set", "Set the arm's current joint limits");
    add_arm_argument(set, options->arm);
    set->add_option("--upper", options->upper, "Seven upper limits, in radians")
        ->required()
        ->expected(ZELTO_JOINTS_PER_ARM);
    set->add_option("--lower", options->lower, "Seven lower limits, in radians")
        ->required()
        ->expected(ZELTO_JOINTS_PER_ARM);
    set->callback([&s, options] {
        // Checked during parsing, so a reversed pair ends as a usage error before the controller
        // is contacted. Equal limits pass. Joints are numbered from 1 in the message: index 2 with
        // lower 1.5 and upper 1.0 is reported as joint 3.
        for (int j = 0; j < ZELTO_JOINTS_PER_ARM; ++j) {
            if (options->lower[j] > options->upper[j]) {
                throw CLI::ValidationError(
                    "--lower", "lower limit of joint " + std::to_string(j + 1) + " is above its upper limit");
            }
        }
        s.action = [&s, options] {
            zelto_handle_t* h = s.handle();
            if (h == nullptr) {
                return kExitFailed;
            }
            const std::string what = "joint-limits set " + options->arm;
            // Upper limits go before lower ones, as in the read functions.
            return zelto_set_joint_limit(h, arm_from_name(options->arm), options->upper.data(), options->lower.data())
                       ? s.done(what)
                       : s.fail(what, options->arm);
        };
    });
}

}  // namespace

// Registers the commands only. Each callback stores an action during parsing, and that action does
// the work once the whole command line has been accepted.
void add_kinematics_commands(CLI::App& app, Session& s) {
    auto fk_options = std::make_shared<KinematicsOptions>();
    CLI::App* fk = app.add_subcommand(
        "forward-kinematics",
        "Forward kinematics: the tool pose (X Y Z in metres, RX RY RZ in radians) of seven joint positions (radians)");
    fk->alias("fk");
    add_arm_argument(fk, fk_options->arm);
    add_numbers_argument(fk, "JOINTS", fk_options->values, ZELTO_JOINTS_PER_ARM,
                         "Seven joint positions J1..J7, in radians");
    fk->callback([&s, fk_options] { s.action = [&s, fk_options] { return run_fk(s, *fk_options); }; });

    auto ik_options = std::make_shared<KinematicsOptions>();
    CLI::App* ik = app.add_subcommand("inverse-kinematics",
                                      "Inverse kinematics: joint positions (radians) that reach a tool pose");
    ik->alias("ik");
    add_arm_argument(ik, ik_options->arm);
    add_pose_argument(ik, ik_options->values);
    // Optional, but when present it must supply all the joints; a partial seed is rejected by the
    // parser.
    ik->add_option(
          "--reference,--ref", ik_options->reference,
          "Seven reference joint positions in radians to seed the solution (default: the arm's current joints)")
        ->expected(ZELTO_JOINTS_PER_ARM);
    ik->callback([&s, ik_options] {
        // Must come before the action is stored, because run_ik indexes the first three values
        // without checking the size.
        check_pose_size(ik_options->values);
        // Mirrors the branch in run_ik that waits for a state, so the two conditions must change
        // together. It is set here, ahead of the action, because the action is what obtains the
        // handle.
        s.reads_state = ik_options->reference.empty();  // seeded at the arm's current joints
        s.action = [&s, ik_options] { return run_ik(s, *ik_options); };
    });

    add_limits_commands(app, s);
}

}  // namespace zelto::cli
