// Named tool and work frames of an arm: list, get, set, select, delete.
// Both families share this code.  "get" without a name shows the current
// frame: the controller names the current tool frame on request, and the
// current work frame in the arm's state ("frame_id").
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "arguments.h"
#include "commands.h"
#include "output.h"

namespace zelto::cli {
namespace {

// Milliseconds given to wait_for_state() when `get` needs the current work frame's name.
constexpr int kStateTimeoutMs = 2000;

// The library calls and wording that set the two families apart. The run functions work through
// these pointers and never ask which family they serve.
struct FrameFamily {
    const char* command;  // "tool-frame"
    const char* noun;     // "tool frame"
    bool (*set)(zelto_handle_t*, zelto_arm_t, const char*, const zelto_position_t*, const zelto_euler_t*);
    bool (*get)(zelto_handle_t*, zelto_arm_t, const char*, zelto_position_t*, zelto_euler_t*);
    // When null, run_get() takes the current frame's name from the arm's state and then looks up
    // its pose with `get`.
    bool (*get_current)(zelto_handle_t*, zelto_arm_t, char**, zelto_position_t*, zelto_euler_t*);  // may be null
    bool (*select)(zelto_handle_t*, zelto_arm_t, const char*);
    bool (*remove)(zelto_handle_t*, zelto_arm_t, const char*);
    bool (*list)(zelto_handle_t*, zelto_arm_t, char***, int*);
};

// The commands' callbacks hold references to these two objects, so they need static storage; a
// local FrameFamily would dangle by the time an action runs.
const FrameFamily kTool{"tool-frame",
                        "tool frame",
                        zelto_set_tool_frame,
                        zelto_get_tool_frame,
                        zelto_get_current_tool_frame,
                        zelto_change_tool_frame,
                        zelto_delete_tool_frame,
                        zelto_get_all_tool_frames};
const FrameFamily kWork{"work-frame",
                        "work frame",
                        zelto_set_work_frame,
                        zelto_get_work_frame,
                        nullptr,
                        zelto_change_work_frame,
                        zelto_delete_work_frame,
                        zelto_get_all_work_frames};

// Parsed arguments of one subcommand. `name` stays empty when the user gives none, and `pose` is
// filled only by "set".
struct FrameOptions {
    std::string arm;
    std::string name;
    std::vector<double> pose;
};

// Names the command in reports, such as "tool-frame select left gripper", or "tool-frame get left"
// when no frame was named.
std::string label(const FrameFamily& f, const char* verb, const FrameOptions& o) {
    std::string text = std::string(f.command) + " " + verb + " " + o.arm;
    return o.name.empty() ? text : text + " " + o.name;
}

// An arm without frames is a success: text output prints nothing and JSON carries an empty
// "frames" array.
int run_list(Session& s, const FrameFamily& f, const FrameOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    char** names = nullptr;
    int count = 0;
    if (!f.list(h, arm_from_name(o.arm), &names, &count)) {
        return s.fail(label(f, "list", o), o.arm);
    }
    if (s.json) {
        JsonDocument doc;
        cJSON* array = cJSON_CreateArray();
        for (int i = 0; i < count; ++i) {
            // cJSON copies the text, so the names can be freed afterwards. A null entry becomes an
            // empty string, which keeps the output at `count` entries.
            cJSON_AddItemToArray(array, cJSON_CreateString(names[i] != nullptr ? names[i] : ""));
        }
        // The document takes ownership of the array here, so it must not be deleted separately.
        cJSON_AddItemToObject(doc.root(), "frames", array);
        doc.print();
    } else {
        for (int i = 0; i < count; ++i) {
            std::printf("%s\n", names[i] != nullptr ? names[i] : "");
        }
    }
    // Needs the same `count` the list call returned, and must come after both output branches,
    // which read the names.
    zelto_free_string_array(names, count);
    return kExitOk;
}

// Finds the frame in one of three ways. A given name is looked up directly. Without one, a tool
// frame comes from get_current, which returns name and pose together, while a work frame's name is
// read from the state first and then looked up like a given one.
int run_get(Session& s, const FrameFamily& f, const FrameOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    zelto_position_t position{};
    zelto_euler_t euler{};
    std::string name = o.name;
    // Only the family without get_current waits for a state; a given name skips the wait
    // altogether.
    if (name.empty() && f.get_current == nullptr) {
        zelto_full_state_t state{};
        if (!s.wait_for_state(state, kStateTimeoutMs)) {
            return s.no_state(label(f, "get", o));
        }
        name = (arm_from_name(o.arm) == ZELTO_ARM_LEFT ? state.left : state.right).header.frame_id;
        // An empty name must stop here: it would otherwise enter the branch below and call
        // get_current, which is null for this family.
        if (name.empty()) {
            return s.fail_with(label(f, "get", o), "the arm's state names no current " + std::string(f.noun));
        }
    }
    // Still empty at this point means that get_current exists, so the call through the pointer is
    // valid.
    if (name.empty()) {
        char* current = nullptr;
        if (!f.get_current(h, arm_from_name(o.arm), &current, &position, &euler)) {
            return s.fail(label(f, "get", o), o.arm);
        }
        name = current != nullptr ? current : "";
        // `name` already holds its own copy, so the library's string can be released; the failure
        // path above returns before reaching this.
        std::free(current);
    } else if (!f.get(h, arm_from_name(o.arm), name.c_str(), &position, &euler)) {
        return s.fail(label(f, "get", o), o.arm);
    }
    if (s.json) {
        JsonDocument doc;
        cJSON_AddStringToObject(doc.root(), "name", name.c_str());
        add_pose(doc.root(), position, euler);
        doc.print();
    } else {
        std::printf("%s  %s\n", name.c_str(), format_pose(position, euler).c_str());
    }
    return kExitOk;
}

// Relies on the parser having required exactly six numbers, as the elements are read unchecked.
// The pose "0.1 0 0.2 0 0 1.57" becomes position (0.1, 0, 0.2) and Euler angles (0, 0, 1.57).
int run_set(Session& s, const FrameFamily& f, const FrameOptions& o) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    const zelto_position_t position{o.pose[0], o.pose[1], o.pose[2]};
    const zelto_euler_t euler{o.pose[3], o.pose[4], o.pose[5]};
    return f.set(h, arm_from_name(o.arm), o.name.c_str(), &position, &euler) ? s.done(label(f, "set", o))
                                                                             : s.fail(label(f, "set", o), o.arm);
}

// Shared by "select" and "delete", whose library calls have the same signature; `verb` serves only
// the report.
int run_named(Session& s, const FrameFamily& f, const FrameOptions& o, const char* verb,
              bool (*operation)(zelto_handle_t*, zelto_arm_t, const char*)) {
    zelto_handle_t* h = s.handle();
    if (h == nullptr) {
        return kExitFailed;
    }
    return operation(h, arm_from_name(o.arm), o.name.c_str()) ? s.done(label(f, verb, o))
                                                              : s.fail(label(f, verb, o), o.arm);
}

// Builds one command group. Each subcommand gets its own FrameOptions, held by a shared pointer
// because the parser fills it after this function returns and the action reads it later still.
void add_family(CLI::App& app, Session& s, const FrameFamily& f) {
    const std::string noun = f.noun;
    CLI::App* group = app.add_subcommand(f.command, "List, read, define, select or delete named " + noun + "s");
    // Naming the group alone, without a verb such as "list", is a parse error.
    group->require_subcommand(1);

    auto list = std::make_shared<FrameOptions>();
    CLI::App* list_cmd = group->add_subcommand("list", "List the names of the arm's " + noun + "s");
    add_arm_argument(list_cmd, list->arm);
    list_cmd->callback([&s, &f, list] { s.action = [&s, &f, list] { return run_list(s, f, *list); }; });

    auto get = std::make_shared<FrameOptions>();
    CLI::App* get_cmd = group->add_subcommand("get", "Show a " + noun + "'s pose (default: the current one)");
    add_arm_argument(get_cmd, get->arm);
    // Left optional on purpose: an empty name is how run_get() knows the current frame is wanted.
    get_cmd->add_option("NAME", get->name, "Frame name");
    // reads_state is decided inside the callback because only after parsing is it known whether a
    // name was given. It mirrors the condition under which run_get() waits for a state, so the two
    // must change together.
    get_cmd->callback([&s, &f, get] {
        // The current work frame is named only in the state stream.
        s.reads_state = get->name.empty() && f.get_current == nullptr;
        s.action = [&s, &f, get] { return run_get(s, f, *get); };
    });

    auto set = std::make_shared<FrameOptions>();
    CLI::App* set_cmd = group->add_subcommand("set", "Define (or redefine) a " + noun);
    add_arm_argument(set_cmd, set->arm);
    set_cmd->add_option("NAME", set->name, "Frame name")->required();
    // The count of six is what lets run_set() index the pose directly; unlike a target pose, the
    // angles cannot be left out here.
    add_numbers_argument(set_cmd, "POSE", set->pose, 6, "Frame pose X Y Z in metres and RX RY RZ in radians");
    set_cmd->callback([&s, &f, set] { s.action = [&s, &f, set] { return run_set(s, f, *set); }; });

    const struct {
        const char* verb;
        const char* help;
        bool (*operation)(zelto_handle_t*, zelto_arm_t, const char*);
    } named[] = {
        {"select", "Make a frame the arm's current one", f.select},
        {"delete", "Delete a frame", f.remove},
    };
    // "delete" and "select" require a name, so neither can fall back on the current frame.
    for (const auto& n : named) {
        auto options = std::make_shared<FrameOptions>();
        CLI::App* cmd = group->add_subcommand(n.verb, std::string(n.help) + " (" + noun + ")");
        add_arm_argument(cmd, options->arm);
        cmd->add_option("NAME", options->name, "Frame name")->required();
        // Copied out of the table because `named` is a local array that no longer exists when the
        // callback runs; the verb's literal text lives on.
        const char* verb = n.verb;
        auto operation = n.operation;
        cmd->callback([&s, &f, options, verb, operation] {
            s.action = [&s, &f, options, verb, operation] { return run_named(s, f, *options, verb, operation); };
        });
    }
}

}  // namespace

void add_frame_commands(CLI::App& app, Session& s) {
    add_family(app, s, kTool);
    add_family(app, s, kWork);
}

}  // namespace zelto::cli
