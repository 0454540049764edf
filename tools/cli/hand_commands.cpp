// Hand commands: pava (6 channels) and tesk (10 channels) position, velocity
// and effort, and the morv hand's whole-hand position (16 values).
#include <memory>

#include "arguments.h"
#include "zelto/hand_commands.h"
#include "commands.h"

namespace zelto::cli {
namespace {

using ChannelCommand = bool (*)(zelto_handle_t*, zelto_arm_t, const uint8_t*);

// CLI11 stores parsed arguments here through references to these members, so each object is held
// by a shared_ptr that the callbacks capture and thereby outlives the registration code.
struct HandOptions {
    std::string arm;
    std::vector<int> values;
};

// Demands exactly count values and rejects any outside 0..255 while parsing. The actions rely on
// both: they pass bare pointers without a length and narrow the values unchecked.
CLI::Option* add_values(CLI::App* cmd, HandOptions& o, int count, const std::string& help) {
    return cmd->add_option("VALUES", o.values, help)->required()->expected(count)->check(CLI::Range(0, 255));
}

// Rows of one model must stay adjacent in the table. A row that returns to an earlier model after
// another one would try to add that group a second time, which CLI11 refuses with an exception.
void add_channel_hand(CLI::App& hand, Session& s, const char* model, const char* quantity, int channels,
                      ChannelCommand command) {
    // The table lists a model's commands one after another: its group is the
    // latest subcommand, or a new one.
    const std::vector<CLI::App*> groups = hand.get_subcommands({});
    // The emptiness test must come first, since back() on an empty vector is undefined. The name
    // comparison is by text, not by pointer.
    CLI::App* group = groups.empty() || groups.back()->get_name() != model ? nullptr : groups.back();
    if (group == nullptr) {
        group = hand.add_subcommand(
            model, std::string("Command the ") + model + " hand (" + std::to_string(channels) + " channels, 0..255)");
        group->require_subcommand(1);
    }
    auto options = std::make_shared<HandOptions>();
    CLI::App* cmd = group->add_subcommand(quantity, std::string("Set the ") + model + " hand's " + quantity);
    add_arm_argument(cmd, options->arm);
    add_values(cmd, *options, channels, std::to_string(channels) + " channel values, 0..255");
    const std::string what = std::string("hand ") + model + " " + quantity;
    // Runs during parsing and only stores the action; the controller is contacted later, when
    // run() in main.cpp calls it. The session is captured by reference and must outlive both
    // steps.
    cmd->callback([&s, options, what, command] {
        s.action = [&s, options, what, command] {
            zelto_handle_t* h = s.handle();
            if (h == nullptr) {
                return kExitFailed;
            }
            // Lossless narrowing, as the parser has already limited each value to 0..255.
            std::vector<uint8_t> bytes(options->values.begin(), options->values.end());
            const std::string label = what + " " + options->arm;
            return command(h, arm_from_name(options->arm), bytes.data()) ? s.done(label) : s.fail(label, options->arm);
        };
    });
}

}  // namespace

void add_hand_commands(CLI::App& app, Session& s) {
    CLI::App* hand = app.add_subcommand("hand", "Command a dexterous hand");
    hand->require_subcommand(1);

// Turns each table row into one registration: model pava with quantity position would give "hand
// pava position", calling zelto_pava_set_position.
#define ZELTO_CLI_CHANNEL_HAND(model, quantity, service, channels) \
    add_channel_hand(*hand, s, #model, #quantity, channels, zelto_##model##_set_##quantity);
    ZELTO_CHANNEL_HAND_COMMANDS(ZELTO_CLI_CHANNEL_HAND)
#undef ZELTO_CLI_CHANNEL_HAND

    auto morv = std::make_shared<HandOptions>();
    CLI::App* cmd = hand->add_subcommand(
        "morv", "Set the morv hand's position: 16 values, 4 for finger 0 then 3 for each of fingers 1 to 4");
    add_arm_argument(cmd, morv->arm);
    add_values(cmd, *morv, 16, "16 position values, 0..255");
    cmd->callback([&s, morv] {
        s.action = [&s, morv] {
            zelto_handle_t* h = s.handle();
            if (h == nullptr) {
                return kExitFailed;
            }
            // This call takes 32-bit integers rather than bytes, though the accepted range is the
            // same. Finger 0 fills indexes 0 to 3 and finger 4 ends the array at 13 to 15.
            std::vector<int32_t> values(morv->values.begin(), morv->values.end());
            const std::string label = "hand morv " + morv->arm;
            return zelto_morv_set_all_position(h, arm_from_name(morv->arm), values.data()) ? s.done(label)
                                                                                           : s.fail(label, morv->arm);
        };
    });
}

}  // namespace zelto::cli
