// Argument kinds shared by several commands: the arm selector and
// fixed-length number vectors.
#ifndef ZELTO_TOOLS_CLI_ARGUMENTS_H
#define ZELTO_TOOLS_CLI_ARGUMENTS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zelto_api.h"

namespace zelto::cli {

// Adds the required positional ARM ("left" or "right"; also "both" with
// `both_allowed`).
CLI::Option* add_arm_argument(CLI::App* command, std::string& arm_name, bool both_allowed = false);
zelto_arm_t arm_from_name(const std::string& arm_name);

// Adds a required positional of exactly @p count numbers.
CLI::Option* add_numbers_argument(CLI::App* command, const std::string& name, std::vector<double>& values, int count,
                                  const std::string& description);

// Adds the positional pose "X Y Z [RX RY RZ]"; check_pose_size() rejects
// other lengths once parsing is over.
CLI::Option* add_pose_argument(CLI::App* command, std::vector<double>& values);
void check_pose_size(const std::vector<double>& values);

}  // namespace zelto::cli

#endif
