// Where the view finds what is installed beside zelto-cli: the page, its
// scripts and the simulator's arm model live in share/zelto, found first
// next to the binary (an installed tree, or the build tree, which mirrors
// that layout) and then at the compiled-in install location.
#ifndef ZELTO_TOOLS_CLI_VIEW_FILES_H
#define ZELTO_TOOLS_CLI_VIEW_FILES_H

#include <string>

namespace zelto::cli {

// `name` under <binary>/../share/zelto when it exists there, else under
// `installed_dir`.
std::string installed_data_path(const std::string& name, const std::string& installed_dir);

}  // namespace zelto::cli

#endif
