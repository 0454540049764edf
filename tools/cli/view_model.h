// The arm model the view draws both arms from: the simulator's model file
// (Denavit-Hartenberg rows and limits), read with the simulator's own parser
// so that the picture and the simulated arm cannot disagree.
#ifndef ZELTO_TOOLS_CLI_VIEW_MODEL_H
#define ZELTO_TOOLS_CLI_VIEW_MODEL_H

#include <string>

namespace zelto::cli {

// Reads the model file at `path` and returns it as the JSON document the
// page loads ({"path", "joints": [{a, alpha, d, theta, lower, upper}...],
// "home"}).  On failure returns false with a message naming the file and
// line in `error`.
bool load_view_model(const std::string& path, std::string& json, std::string& error);

// The simulator's model: the one beside the binary (installed or build
// tree), else the compiled-in install location.
std::string default_view_model_path();

}  // namespace zelto::cli

#endif
