/*
 * Builds the positional arguments that several commands share and turns their parsed text into
 * library values. Each add function binds a caller's variable to an option by reference; CLI11
 * fills it during parsing, so it must live until then. A command later reads the arm through
 * arm_from_name(), and a pose needs check_pose_size() before its elements are used.
 */
#include "arguments.h"

namespace zelto::cli {

CLI::Option* add_arm_argument(CLI::App* command, std::string& arm_name, bool both_allowed) {
    CLI::Validator arm_check(
        [both_allowed](std::string& value) -> std::string {
            // An empty string tells CLI11 the value is accepted; other text is the error. Matching
            // is case-sensitive, so "Left" is refused.
            if (value == "left" || value == "right" || (both_allowed && value == "both")) {
                return {};
            }
            return std::string("ARM must be 'left'") + (both_allowed ? ", 'right' or 'both'" : " or 'right'") +
                   ", not '" + value + "'";
        },
        both_allowed ? "left|right|both" : "left|right", "arm");
    return command->add_option("ARM", arm_name, both_allowed ? "Arm: left, right or both" : "Arm: left or right")
        ->required()
        ->check(arm_check);
}

// Everything except "left" maps to the right arm, "both" included, so a caller that allows "both"
// must handle it first.
zelto_arm_t arm_from_name(const std::string& arm_name) { return arm_name == "left" ? ZELTO_ARM_LEFT : ZELTO_ARM_RIGHT; }

CLI::Option* add_numbers_argument(CLI::App* command, const std::string& name, std::vector<double>& values, int count,
                                  const std::string& description) {
    return command->add_option(name, values, description)->required()->expected(count);
}

// The range lets 4 or 5 numbers through the parser, which is why check_pose_size() has to follow.
CLI::Option* add_pose_argument(CLI::App* command, std::vector<double>& values) {
    return command
        ->add_option("POSE", values,
                     "Target position X Y Z in metres, optionally followed by Euler angles RX RY RZ in radians "
                     "(rotation Rz(RZ)*Ry(RY)*Rx(RX))")
        ->option_text("FLOAT x 3 or 6 REQUIRED")
        ->required()
        ->expected(3, 6);
}

void check_pose_size(const std::vector<double>& values) {
    if (values.size() != 3 && values.size() != 6) {
        throw CLI::ValidationError(
            "POSE", "expects 3 values (X Y Z) or 6 values (X Y Z RX RY RZ), got " + std::to_string(values.size()));
    }
}

}  // namespace zelto::cli
