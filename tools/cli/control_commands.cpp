// Controller information and the arm switches: enable, disable, emergency
// stop and its release, zeroing, clearing errors.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "arguments.h"
#include "commands.h"
#include "output.h"
#include "zelto_confirmed.h"

namespace zelto::cli {
namespace {

// Fetches both texts in one library call and prints them, as JSON or aligned lines, with the API
// version and the session's controller address.
int run_info(Session& s) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    char* model = nullptr;
    char* version = nullptr;
    if (!zelto_get_controller_info(h, &model, &version)) {
        return s.fail("info");
    }
    // Either text may still be null after a successful call; passing null to printf's %s is
    // undefined, so it is shown as empty.
    const char* model_text = model != nullptr ? model : "";
    const char* version_text = version != nullptr ? version : "";
    if (s.json) {
        JsonDocument doc;
        cJSON_AddStringToObject(doc.root(), "robot_model", model_text);
        cJSON_AddStringToObject(doc.root(), "controller_software_version", version_text);
        cJSON_AddStringToObject(doc.root(), "api_version", zelto_get_api_version());
        cJSON_AddStringToObject(doc.root(), "controller", s.controller.c_str());
        doc.print();
    } else {
        std::printf("controller:                  %s\n", s.controller.c_str());
        std::printf("robot model:                 %s\n", model_text);
        std::printf("controller software version: %s\n", version_text);
        std::printf("api version:                 %s\n", zelto_get_api_version());
    }
    // The two strings are this function's to release, and only after printing, because model_text
    // and version_text point into them. free() accepts null.
    std::free(model);
    std::free(version);
    return kExitOk;
}

// One arm command built from an operation taking (handle, arm, flag).
struct ArmSwitch {
    const char* name;
    const char* alias;  // the older spelling, still accepted; nullptr for none
    const char* help;
    // One library function serves both directions and `flag` picks which: zelto_enable_arm with
    // true enables, with false disables.
    bool (*operation)(zelto_handle_t*, zelto_arm_t, bool);
    bool flag;
};

// Takes `spec` by reference but copies it into both lambdas, because the table it comes from is a
// local of add_control_commands() and is gone when they run. The copied text pointers stay valid
// since they refer to string literals.
void add_arm_switch(CLI::App& app, Session& s, const ArmSwitch& spec) {
    // The parser writes into this string after the function has returned. The callback's shared
    // pointer keeps it alive until then, and the action's copy keeps it for the run.
    auto arm = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand(spec.name, spec.help);
    if (spec.alias != nullptr) cmd->alias(spec.alias);
    add_arm_argument(cmd, *arm);
    cmd->callback([&s, arm, spec] {
        // Parsing only stores the work; the handle is asked for when the action runs, so a
        // mistyped command line never gets that far.
        s.action = [&s, arm, spec] {
            zelto_handle_t* h = s.handle();
            if (h == nullptr) {
                return kExitFailed;
            }
            // Reports use the full name even when the alias was typed: "estop left" is reported as
            // "emergency-stop left".
            const std::string what = std::string(spec.name) + " " + *arm;
            return spec.operation(h, arm_from_name(*arm), spec.flag) ? s.done(what) : s.fail(what, *arm);
        };
    });
}

}  // namespace

void add_control_commands(CLI::App& app, Session& s) {
    app.add_subcommand("info", "Show the controller's robot model and software version")->callback([&s] {
        s.action = [&s] { return run_info(s); };
    });

    // Each pair of rows shares one library function and differs in the flag, so swapping a flag
    // would turn a stop into a release.
    const ArmSwitch switches[] = {
        {"enable", nullptr, "Enable an arm", zelto_enable_arm, true},
        {"disable", nullptr, "Disable an arm", zelto_enable_arm, false},
        {"emergency-stop", "estop", "Engage the emergency stop of an arm (halts it at once)", zelto_emergency_stop,
         true},
        {"release-emergency-stop", "release", "Release the emergency stop of an arm", zelto_emergency_stop, false},
    };
    for (const auto& spec : switches) {
        add_arm_switch(app, s, spec);
    }

    auto zero_arm = std::make_shared<std::string>();
    // The library's own zeroing and clearing take any reply as success; the
    // confirmed forms read it, so OK is printed only when the controller says so.
    CLI::App* zero = app.add_subcommand(
        "set-zero",
        "Send an arm's zeroing request (the controller's set_zero service: what it resets is the controller's "
        "to say; zelto-sim only acknowledges it). Prints OK only when the reply says success, else the "
        "controller's reason");
    // Set up by hand rather than through ArmSwitch, whose operation needs a flag that zeroing does
    // not take.
    zero->alias("zero");
    add_arm_argument(zero, *zero_arm);
    zero->callback([&s, zero_arm] {
        s.action = [&s, zero_arm] {
            zelto_handle_t* h = s.handle();
            if (h == nullptr) {
                return kExitFailed;
            }
            return zelto_set_zero_confirmed(h, arm_from_name(*zero_arm)) ? s.done("set-zero " + *zero_arm)
                                                                         : s.fail("set-zero " + *zero_arm, *zero_arm);
        };
    });

    app.add_subcommand("clear-errors",
                       "Clear the controller's errors. Prints OK only when the reply says success, else the "
                       "controller's reason")
        ->callback([&s] {
            s.action = [&s] {
                zelto_handle_t* h = s.handle();
                if (h == nullptr) {
                    return kExitFailed;
                }
                // Clearing addresses the whole controller, so there is no arm to pass on to
                // fail().
                return zelto_clear_errors_confirmed(h) ? s.done("clear-errors") : s.fail("clear-errors");
            };
        });
}

}  // namespace zelto::cli
