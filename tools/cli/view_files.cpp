/*
 * Builds the path of a data file, preferring a readable copy in the tree around the running binary
 * over the installed directory.
 */
#include "view_files.h"

#include <unistd.h>

#include <vector>

namespace zelto::cli {
namespace {

std::string executable_dir() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return {};
    }
    // readlink() adds no terminator, so the length comes from n. "/opt/x/bin/zelto-cli" becomes
    // "/opt/x/bin".
    std::string text(path.data(), static_cast<std::size_t>(n));
    return text.substr(0, text.find_last_of('/'));
}

}  // namespace

std::string installed_data_path(const std::string& name, const std::string& installed_dir) {
    std::string beside = executable_dir() + "/../share/zelto/" + name;
    if (access(beside.c_str(), R_OK) == 0) {
        return beside;
    }
    return installed_dir + "/" + name;
}

}  // namespace zelto::cli
