/*
 * Turns one JSON request line into at most one JSON reply line. handle() parses the line, finds a
 * handler by the service name and passes it a Call, whose reply object the handler fills. The
 * handler's Answer then decides whether that reply is sent at once or dropped. A blocking move
 * drops it and leaves a note with the arm, from which finished_reply() builds the line once the
 * move has ended. Handlers check the members they need before they touch the arm, so a malformed
 * request changes nothing there.
 */
#include "services.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "json_io.h"

namespace zelto::sim {

// What one request carries through its handler. The request tree belongs to handle() and is freed
// when that returns, so anything needed later, such as the name for a delayed reply, has to be
// copied out.
struct ServiceDispatcher::Call {
    SimArm* arm;  // null for whole-controller services
    // The service name without its side, "movej" for "left_movej". For whole-controller services
    // it stays the full name.
    std::string base;
    const cJSON* request;
    cJSON* reply;
    double now;
    std::uint64_t connection;
    // Kept whole, side included, because a delayed reply must repeat the name the client sent.
    std::string service;
};

namespace {

// Called once per reply, and not together with fail(): cJSON appends members without looking for
// an earlier one of the same name, so a second call would leave two "success" members.
void succeed(cJSON* reply) { cJSON_AddBoolToObject(reply, "success", true); }

void fail(cJSON* reply, const std::string& error) {
    cJSON_AddBoolToObject(reply, "success", false);
    cJSON_AddStringToObject(reply, "error", error.c_str());
}

// Moves also carry the reason as "message", which is what their readers look at.
void fail_move(cJSON* reply, const std::string& error) {
    fail(reply, error);
    cJSON_AddStringToObject(reply, "message", error.c_str());
}

std::string missing(const char* what) { return std::string("Expected ") + what; }

// The orientation is optional: without "euler" the frame gets the identity rotation and has_euler
// tells the caller that it was not asked for. An "euler" that is present but unreadable fails the
// whole pose instead of being ignored. On failure the frame may already hold the new position, so
// callers must not use it.
bool read_pose(const cJSON* request, KDL::Frame& frame, bool& has_euler) {
    double x = 0, y = 0, z = 0;
    if (!read_xyz(request, "position", x, y, z)) return false;
    frame.p = KDL::Vector(x, y, z);
    frame.M = KDL::Rotation::Identity();
    // Tests for presence alone, so "euler": null counts as given and goes on to read_xyz.
    has_euler = cJSON_GetObjectItemCaseSensitive(request, "euler") != nullptr;
    if (!has_euler) return true;
    double roll = 0, pitch = 0, yaw = 0;
    if (!read_xyz(request, "euler", roll, pitch, yaw)) return false;
    // Roll, pitch and yaw are radians about the fixed x, y and z axes, applied in that order.
    frame.M = KDL::Rotation::RPY(roll, pitch, yaw);
    return true;
}

struct HandCommand {
    const char* values_key;
    std::size_t count;
    const char* number_key;  // an extra scalar member, or null
};

// Serves two purposes: arm_handler() asks whether a name is in it, and hand() takes from it which
// members to read. A new hand command of the same shape needs only a row here.
const std::map<std::string, HandCommand>& hand_commands() {
    static const std::map<std::string, HandCommand> kCommands = {
        {"set_pava_hand_position", {"cmd", 6, nullptr}},
        {"set_pava_hand_velocity", {"cmd", 6, nullptr}},
        {"set_pava_hand_effort", {"cmd", 6, nullptr}},
        {"set_tesk_hand_position", {"cmd", 10, nullptr}},
        {"set_tesk_hand_velocity", {"cmd", 10, nullptr}},
        {"set_tesk_hand_effort", {"cmd", 10, nullptr}},
        {"set_morv_hand_position", {"cmd", 5, "finger"}},
        {"set_morv_hand_parallel_position", {"motor_position", 5, "cmd"}},
        {"set_morv_hand_series_velocity", {"finger_velocity", 6, "cmd"}},
        {"set_morv_hand_parallel_velocity", {"motor_velocity", 5, "cmd"}},
        {"set_morv_hand_series_effort", {"finger_effort", 6, "cmd"}},
        {"set_morv_hand_parallel_effort", {"motor_effort", 5, "cmd"}},
    };
    return kCommands;
}

}  // namespace

// Gives null for a name it does not know, which handle() answers as an unknown service. Where
// several names share a handler, as the tool and work frame services do, the handler looks at
// call.base again to tell them apart.
ServiceDispatcher::Handler ServiceDispatcher::arm_handler(const std::string& base) {
    static const std::map<std::string, Handler> kHandlers = {
        {"enable_arm", &ServiceDispatcher::enable_arm},
        {"emergency_stop", &ServiceDispatcher::emergency_stop},
        {"set_zero", &ServiceDispatcher::acknowledge},
        {"movej", &ServiceDispatcher::movej},
        {"movejp", &ServiceDispatcher::movejp},
        {"movel", &ServiceDispatcher::movel},
        {"joint_follow", &ServiceDispatcher::joint_follow},
        {"pose_follow", &ServiceDispatcher::pose_follow},
        {"fk", &ServiceDispatcher::fk},
        {"ik", &ServiceDispatcher::ik},
        {"set_joint_limit", &ServiceDispatcher::set_joint_limit},
        {"get_joint_limit", &ServiceDispatcher::get_joint_limit},
        {"get_default_joint_limit", &ServiceDispatcher::get_default_joint_limit},
        {"set_tool_frame", &ServiceDispatcher::set_frame},
        {"set_work_frame", &ServiceDispatcher::set_frame},
        {"get_tool_frame", &ServiceDispatcher::get_frame},
        {"get_work_frame", &ServiceDispatcher::get_frame},
        {"change_tool_frame", &ServiceDispatcher::change_frame},
        {"change_work_frame", &ServiceDispatcher::change_frame},
        {"delete_tool_frame", &ServiceDispatcher::delete_frame},
        {"delete_work_frame", &ServiceDispatcher::delete_frame},
        {"get_current_tool_frame", &ServiceDispatcher::get_current_tool_frame},
        {"get_all_tool_frame", &ServiceDispatcher::get_all_frames},
        {"get_all_work_frame", &ServiceDispatcher::get_all_frames},
    };
    auto it = kHandlers.find(base);
    if (it != kHandlers.end()) return it->second;
    if (hand_commands().count(base)) return &ServiceDispatcher::hand;
    return nullptr;
}

// Returns no value when nothing is to be sent now: the line was unreadable, a follow target was
// accepted, or a blocking move will be answered when it ends.
std::optional<std::string> ServiceDispatcher::handle(const std::string& line, std::uint64_t connection, double now) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> request(cJSON_ParseWithLength(line.data(), line.size()),
                                                            &cJSON_Delete);
    // Without a service name there is nothing a reply could be matched by, so such a line is
    // dropped silently unless verbose is on.
    const char* service = request && cJSON_IsObject(request.get()) ? read_string(request.get(), "service") : nullptr;
    if (!service) {
        if (verbose_) std::fprintf(stderr, "zelto-sim: ignored unreadable request\n");
        return std::nullopt;
    }
    Call call{nullptr, service, request.get(), cJSON_CreateObject(), now, connection, service};
    cJSON_AddStringToObject(call.reply, "service", service);

    Handler handler = nullptr;
    if (call.service == "get_controller_info") {
        handler = &ServiceDispatcher::controller_info;
    } else if (call.service == "clear_errors") {
        handler = &ServiceDispatcher::acknowledge;
    } else {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        const bool left = call.service.rfind("left_", 0) == 0;
        const bool right = call.service.rfind("right_", 0) == 0;
        if (left || right) {
            call.arm = left ? &left_ : &right_;
            // The prefixes are 5 and 6 characters long, so "right_movel" leaves "movel".
            call.base = call.service.substr(left ? 5 : 6);
            handler = arm_handler(call.base);
        }
    }
    Answer answer = Answer::Now;
    // A null handler covers both an unknown name after a side and an arm service sent without one,
    // such as plain "movej".
    if (handler) {
        answer = (this->*handler)(call);
    } else {
        fail(call.reply, "Unknown service");
    }
    // Later and Never are treated alike here. They differ in whether a line follows through
    // finished_reply().
    if (answer != Answer::Now) {
        // The reply was created before the handler ran, so it has to be freed here when it is not
        // sent.
        cJSON_Delete(call.reply);
        return std::nullopt;
    }
    std::string reply = to_line(call.reply);
    if (verbose_) std::fprintf(stderr, "zelto-sim: %s -> %s", line.c_str(), reply.c_str());
    return reply;
}

// The request is long gone when a move ends, so the name comes from the note left by
// finish_move(). The line has the same shape as an immediate answer to a move, "message" included
// on failure.
std::string ServiceDispatcher::finished_reply(const FinishedMove& finished) {
    cJSON* reply = cJSON_CreateObject();
    cJSON_AddStringToObject(reply, "service", finished.reply.service.c_str());
    if (finished.success) {
        succeed(reply);
    } else {
        fail_move(reply, finished.message);
    }
    return to_line(reply);
}

ServiceDispatcher::Answer ServiceDispatcher::controller_info(Call& call) {
    succeed(call.reply);
    cJSON_AddStringToObject(call.reply, "robot_model", kRobotModel);
    cJSON_AddStringToObject(call.reply, "controller_software_version", kSoftwareVersion);
    return Answer::Now;
}

// Zeroing and error clearing have nothing to change in the simulation.
ServiceDispatcher::Answer ServiceDispatcher::acknowledge(Call& call) {
    // Also serves "clear_errors", for which call.arm is null, so this handler must not use the
    // arm.
    succeed(call.reply);
    return Answer::Now;
}

// Reads the request's boolean "data"; answers the failure itself when it is
// missing or of another type.
bool ServiceDispatcher::read_flag(Call& call, bool* flag) {
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(call.request, "data");
    // cJSON_IsBool is false for a null pointer, so this one test covers a missing member too. The
    // number 1 is not accepted as true.
    if (!cJSON_IsBool(data)) {
        fail(call.reply, missing("\"data\" as a boolean"));
        return false;
    }
    *flag = cJSON_IsTrue(data);
    return true;
}

ServiceDispatcher::Answer ServiceDispatcher::enable_arm(Call& call) {
    bool enable = false;
    if (!read_flag(call, &enable)) return Answer::Now;
    call.arm->enable(enable, call.now);
    succeed(call.reply);
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::emergency_stop(Call& call) {
    bool stop = false;
    if (!read_flag(call, &stop)) return Answer::Now;
    // The flag is handed on whether true or false, so the one service carries both cases to the
    // arm.
    call.arm->emergency_stop(stop, call.now);
    succeed(call.reply);
    return Answer::Now;
}

// Common end of the three move services. By the time it runs the arm has already taken or refused
// the move, and an empty refusal means it was taken.
ServiceDispatcher::Answer ServiceDispatcher::finish_move(Call& call, const std::string& refusal) {
    if (!refusal.empty()) {
        fail_move(call.reply, refusal);
        return Answer::Now;
    }
    // Only a literal true delays the reply; a missing "block", false or 1 is answered at once. The
    // refusal is dealt with first, so a refused move never leaves a note. The note is left within
    // the same handle() call as the start, ahead of the server's next tick.
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(call.request, "block"))) {
        call.arm->reply_when_done({call.connection, call.service});
        return Answer::Later;
    }
    succeed(call.reply);
    return Answer::Now;
}

namespace {

// The range is not checked here. JointTrajectory clamps both fractions when it plans a move, so 0
// becomes 0.01 and 3 becomes 1.
bool read_speed_acce(const cJSON* request, double& speed, double& acce) {
    return read_number_or(request, "speed", 0.5, speed) && read_number_or(request, "acce", 0.5, acce);
}

}  // namespace

ServiceDispatcher::Answer ServiceDispatcher::movej(Call& call) {
    Joints target{};
    double speed = 0, acce = 0;
    if (!read_joints(call.request, "joints", target)) {
        fail_move(call.reply, missing("\"joints\" as an array of 7 numbers"));
        return Answer::Now;
    }
    if (!read_speed_acce(call.request, speed, acce)) {
        fail_move(call.reply, missing("\"speed\" and \"acce\" as numbers"));
        return Answer::Now;
    }
    // The move is started while the arguments are evaluated, so finish_move() receives its
    // outcome.
    return finish_move(call, call.arm->move_joint(target, speed, acce, call.now));
}

// Reads the members of a pose move; answers the failure itself when one is
// missing or of another type.
bool ServiceDispatcher::read_pose_move(Call& call, PoseMove& move) {
    if (!read_pose(call.request, move.target, move.has_euler)) {
        fail_move(call.reply, missing("\"position\" (and \"euler\") objects with numbers x, y, z"));
        return false;
    }
    if (!read_speed_acce(call.request, move.speed, move.acce)) {
        fail_move(call.reply, missing("\"speed\" and \"acce\" as numbers"));
        return false;
    }
    return true;
}

ServiceDispatcher::Answer ServiceDispatcher::movejp(Call& call) {
    PoseMove move;
    if (!read_pose_move(call, move)) return Answer::Now;
    // has_euler goes along with the frame because an identity rotation alone could mean either a
    // requested orientation or none.
    return finish_move(call, call.arm->move_pose(move.target, move.has_euler, move.speed, move.acce, call.now));
}

ServiceDispatcher::Answer ServiceDispatcher::movel(Call& call) {
    PoseMove move;
    if (!read_pose_move(call, move)) return Answer::Now;
    // A null pointer tells the arm that no orientation was given. Otherwise it points into the
    // local move, which outlives the call below.
    const KDL::Rotation* rotation = move.has_euler ? &move.target.M : nullptr;
    return finish_move(call, call.arm->move_linear(move.target.p, rotation, move.speed, move.acce, call.now));
}

// An accepted follow target is not answered (nobody waits for it); a refused
// one is, so that the client can tell that the arm is not following.
ServiceDispatcher::Answer ServiceDispatcher::follow_answer(Call& call, const std::string& refusal) {
    // Never, unlike Later, promises no line at all, so a client must not wait for one after a
    // follow target.
    if (refusal.empty()) return Answer::Never;
    fail(call.reply, refusal);
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::joint_follow(Call& call) {
    Joints target{};
    // Starts out as the complaint about the request and is replaced by the arm's own answer once
    // the joints are read. Both kinds of failure thus reach follow_answer() the same way, and an
    // empty answer from the arm means silence.
    std::string refusal = missing("\"joints\" as an array of 7 numbers");
    if (read_joints(call.request, "joints", target)) refusal = call.arm->follow_joints(target, call.now);
    return follow_answer(call, refusal);
}

ServiceDispatcher::Answer ServiceDispatcher::pose_follow(Call& call) {
    KDL::Frame target;
    bool has_euler = false;
    std::string refusal = missing("\"position\" and \"euler\" objects with numbers x, y, z");
    // Unlike the moves, following needs an orientation. has_euler is looked at only after
    // read_pose() has succeeded, and the arm is not called unless both hold.
    if (read_pose(call.request, target, has_euler) && has_euler) refusal = call.arm->follow_pose(target, call.now);
    return follow_answer(call, refusal);
}

ServiceDispatcher::Answer ServiceDispatcher::fk(Call& call) {
    Joints q{};
    if (!read_joints(call.request, "joints", q)) {
        fail(call.reply, missing("\"joints\" as an array of 7 numbers"));
        return Answer::Now;
    }
    succeed(call.reply);
    // Computed for the joints in the request, not for where the arm stands.
    add_pose(call.reply, call.arm->pose_of(q));
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::ik(Call& call) {
    Joints seed{};
    KDL::Frame target;
    bool has_euler = false;
    // Here "joints" is the reference the solver is given, not a target, and it is required.
    if (!read_joints(call.request, "joints", seed)) {
        fail(call.reply, missing("\"joints\" (reference) as an array of 7 numbers"));
        return Answer::Now;
    }
    if (!read_pose(call.request, target, has_euler)) {
        fail(call.reply, missing("\"position\" (and \"euler\") objects with numbers x, y, z"));
        return Answer::Now;
    }
    Joints solution{};
    if (!call.arm->solve_ik(seed, target, has_euler, solution)) {
        // Asked only after solving has failed, to give the client a reason for this target.
        fail(call.reply, call.arm->ik_refusal(target, has_euler));
        return Answer::Now;
    }
    succeed(call.reply);
    add_joints(call.reply, "joints", solution);
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::set_joint_limit(Call& call) {
    JointLimits limits;
    // Both arrays go into a local first, so a request with just one readable array leaves the
    // arm's limits alone.
    if (!read_joints(call.request, "upper_limits", limits.upper) ||
        !read_joints(call.request, "lower_limits", limits.lower)) {
        fail(call.reply, missing("\"upper_limits\" and \"lower_limits\" as arrays of 7 numbers"));
        return Answer::Now;
    }
    // Whether the limits make sense together is not examined here; the arm decides, and its
    // refusal is passed on as the error.
    const std::string refusal = call.arm->set_limits(limits);
    if (refusal.empty()) {
        succeed(call.reply);
    } else {
        fail(call.reply, refusal);
    }
    return Answer::Now;
}

namespace {

// Marks the reply as successful itself, so callers must not call succeed() as well.
void add_limits(cJSON* reply, const JointLimits& limits) {
    succeed(reply);
    add_joints(reply, "upper_limits", limits.upper);
    add_joints(reply, "lower_limits", limits.lower);
}

}  // namespace

ServiceDispatcher::Answer ServiceDispatcher::get_joint_limit(Call& call) {
    add_limits(call.reply, call.arm->limits());
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::get_default_joint_limit(Call& call) {
    add_limits(call.reply, call.arm->default_limits());
    return Answer::Now;
}

// Checks a hand command against its row in the table and stores the values with the arm under a
// key. The checks gather in one flag, so whichever fails, the client gets the same full
// description of what was expected.
ServiceDispatcher::Answer ServiceDispatcher::hand(Call& call) {
    // at() finds the name, because arm_handler() picks this handler only for names in the table.
    const HandCommand& command = hand_commands().at(call.base);
    std::vector<double> values;
    bool valid = read_numbers(call.request, command.values_key, command.count, values);
    for (double v : values) valid = valid && v >= 0 && v <= 255;
    double number = 0;
    if (command.number_key) {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(call.request, command.number_key);
        valid = valid && cJSON_IsNumber(n);
        // number stays 0 when the member is missing or of another type, but valid is false by then
        // and stops it from being used.
        if (valid) number = n->valuedouble;
    }
    const bool series_position = call.base == "set_morv_hand_position";
    // For this command the extra number picks a finger, 0 to 4. For the others it is only required
    // to be a number.
    if (series_position) valid = valid && number >= 0 && number <= 4;
    if (!valid) {
        std::string what = "\"" + std::string(command.values_key) + "\" as an array of " +
                           std::to_string(command.count) + " numbers from 0 to 255";
        if (command.number_key) what += std::string(" and \"") + command.number_key + "\" as a number";
        fail(call.reply, missing(what.c_str()));
        return Answer::Now;
    }
    std::string key = call.base;
    if (series_position) {
        // The finger becomes part of the key, so finger 2 is stored under
        // "set_morv_hand_position/finger2" and does not share a key with the other fingers.
        key += "/finger" + std::to_string(static_cast<int>(number));
    } else if (command.number_key) {
        // Elsewhere the extra number goes in front of the values: a "cmd" of 1 with five motor
        // positions is stored as six numbers, the 1 first.
        values.insert(values.begin(), number);
    }
    call.arm->remember_hand(key, std::move(values));
    succeed(call.reply);
    return Answer::Now;
}

namespace {

// A plain search is enough because only the frame services listed in arm_handler() get here:
// "set_tool_frame" contains the word and "set_work_frame" does not.
bool is_tool(const std::string& base) { return base.find("tool") != std::string::npos; }

}  // namespace

ServiceDispatcher::Answer ServiceDispatcher::set_frame(Call& call) {
    const char* name = read_string(call.request, "name");
    KDL::Frame frame;
    bool has_euler = false;
    // The order matters: name is tested before the pose is read, and has_euler means something
    // only once read_pose() has returned true. A frame must state its orientation, even if it is
    // zero.
    if (!name || !read_pose(call.request, frame, has_euler) || !has_euler) {
        fail(call.reply, missing("\"name\" and \"position\" and \"euler\" objects with numbers x, y, z"));
        return Answer::Now;
    }
    const bool tool = is_tool(call.base);
    const std::string refusal = (tool ? call.arm->tool_frames() : call.arm->work_frames()).set(name, frame);
    if (!refusal.empty()) {
        fail(call.reply, refusal);
        return Answer::Now;
    }
    // The arm is told about changes to tool frames only, and only after the store has accepted
    // them.
    if (tool) call.arm->tool_frames_changed();
    succeed(call.reply);
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::get_frame(Call& call) {
    const char* name = read_string(call.request, "name");
    const FrameStore& store = is_tool(call.base) ? call.arm->tool_frames() : call.arm->work_frames();
    // Null here means either no name in the request or no frame of that name; the error below
    // tells the two apart.
    const NamedFrame* frame = name ? store.find(name) : nullptr;
    if (!frame) {
        fail(call.reply, name ? "Unknown frame" : missing("\"name\" as a string"));
        return Answer::Now;
    }
    succeed(call.reply);
    add_pose(call.reply, frame->frame);
    return Answer::Now;
}

// Selecting and deleting differ only in what they do to the store.
ServiceDispatcher::Answer ServiceDispatcher::edit_frame(Call& call, FrameEdit edit) {
    const char* name = read_string(call.request, "name");
    if (!name) {
        fail(call.reply, missing("\"name\" as a string"));
        return Answer::Now;
    }
    const bool tool = is_tool(call.base);
    FrameStore& store = tool ? call.arm->tool_frames() : call.arm->work_frames();
    // edit is a pointer to a member of FrameStore, select or remove, called on whichever store the
    // service name chose. An empty text means the store made the change.
    const std::string refusal = (store.*edit)(name);
    if (!refusal.empty()) {
        fail(call.reply, refusal);
        return Answer::Now;
    }
    // Needed for both edits, so that the arm hears of a selection as well as a deletion.
    if (tool) call.arm->tool_frames_changed();
    succeed(call.reply);
    return Answer::Now;
}

ServiceDispatcher::Answer ServiceDispatcher::change_frame(Call& call) { return edit_frame(call, &FrameStore::select); }

ServiceDispatcher::Answer ServiceDispatcher::delete_frame(Call& call) { return edit_frame(call, &FrameStore::remove); }

ServiceDispatcher::Answer ServiceDispatcher::get_current_tool_frame(Call& call) {
    // A reference, so there is always a current tool frame to report and no failure to answer.
    const NamedFrame& current = call.arm->tool_frames().current();
    succeed(call.reply);
    cJSON_AddStringToObject(call.reply, "name", current.name.c_str());
    add_pose(call.reply, current.frame);
    return Answer::Now;
}

// Lists names only; a client gets a pose by asking for that frame by name. An empty store gives an
// empty "frames" array, not an error.
ServiceDispatcher::Answer ServiceDispatcher::get_all_frames(Call& call) {
    const FrameStore& store = is_tool(call.base) ? call.arm->tool_frames() : call.arm->work_frames();
    succeed(call.reply);
    cJSON* frames = cJSON_AddArrayToObject(call.reply, "frames");
    for (const NamedFrame& frame : store.all()) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "name", frame.name.c_str());
        // The array takes ownership of the entry and already hangs in the reply, so freeing the
        // reply frees them all.
        cJSON_AddItemToArray(frames, entry);
    }
    return Answer::Now;
}

}  // namespace zelto::sim
