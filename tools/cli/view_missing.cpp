// "view" in a zelto-cli built without the web view: says what is missing.
#include <cstdio>

#include "commands.h"

namespace zelto::cli {

void add_view_command(CLI::App& app, Session& s) {
    CLI::App* cmd = app.add_subcommand("view", "Live 3D view in a web browser (not built)");
    cmd->fallthrough(false);  // whatever options follow, the answer is the same
    cmd->allow_extras();
    cmd->callback([&s] {
        s.action = [] {
            std::fprintf(stderr, "zelto-cli: view: this zelto-cli was built without the web view (%s)\n",
                         ZELTO_VIEW_MISSING);
            return kExitFailed;
        };
    });
}

}  // namespace zelto::cli
