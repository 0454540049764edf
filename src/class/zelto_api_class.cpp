// zelto::ZeltoApi: size checks and conversions around the flat functions of
// this same library.  The class keeps no state; every method either forwards
// or copies vectors into fixed local records, calls the flat function and
// converts the results back.
#include "zelto_api.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "codec/owned.h"
#include "ops/exchange.h"
#include "texts/error_texts.h"
#include "zelto/hand_commands.h"

namespace zelto {
namespace {

// The exact length a joint vector must have, and the size of the local array it is copied into.
constexpr size_t kJoints = ZELTO_JOINTS_PER_ARM;
constexpr size_t kCartesian = 3;
constexpr size_t kMorvAllValues = 16;

// The copy runs to the end of `values`, not to N, so a longer vector would write past the array.
// Each caller compares the size with N first; a shorter vector would leave zeros at the end.
template <typename T, size_t N>
std::array<T, N> to_array(const std::vector<T>& values) {
    std::array<T, N> out{};
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// Indexes without a bounds check, as to_euler does, so pose_sizes_match must have passed before
// either is called.
zelto_position_t to_position(const std::vector<double>& v) { return zelto_position_t{v[0], v[1], v[2]}; }
zelto_euler_t to_euler(const std::vector<double>& v) { return zelto_euler_t{v[0], v[1], v[2]}; }

// assign replaces both content and length, so the caller's vector may arrive with any size and
// leaves with three values in x, y, z order.
void assign_position(std::vector<double>& out, const zelto_position_t& p) { out.assign({p.x, p.y, p.z}); }
void assign_euler(std::vector<double>& out, const zelto_euler_t& e) { out.assign({e.x, e.y, e.z}); }

// A vector of the wrong size is refused before anything is sent; the
// calling thread's failure record says so (the last-error text stays).
bool wrong_size(zelto_handle_t* handle) {
    // Callers return this result as their own, so one statement both records the refusal and ends
    // the call.
    return ops::refuse_locally(handle, ZELTO_FAILURE_BAD_ARGUMENT, texts::kWrongVectorSize);
}

// Sizes must be equal, not merely sufficient: a longer vector fails too.
bool pose_sizes_match(const std::vector<double>& position, const std::vector<double>& euler) {
    // One answer covers the pair, so the refusal that follows does not tell which of the two
    // vectors was off.
    return position.size() == kCartesian && euler.size() == kCartesian;
}

using ByteCommand = bool (*)(zelto_handle_t*, zelto_arm_t, const uint8_t*);

// N is the channel count of one hand command. With N = 6, vectors of 5 and of 7 values are both
// refused, and only one of exactly 6 is copied and passed to `command`.
template <size_t N>
bool send_bytes(ByteCommand command, zelto_handle_t* handle, zelto_arm_t arm, const std::vector<uint8_t>& values) {
    if (values.size() != N) return wrong_size(handle);
    const auto local = to_array<uint8_t, N>(values);
    // The pointer refers to a local array and is valid only until the command returns.
    return command(handle, arm, local.data());
}

using FrameRead = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, zelto_position_t*, zelto_euler_t*);
using FrameWrite = bool (*)(zelto_handle_t*, zelto_arm_t, const char*, const zelto_position_t*, const zelto_euler_t*);
using FrameList = bool (*)(zelto_handle_t*, zelto_arm_t, char***, int*);

// Shared by tool and work frames, which differ only in the flat function passed as `write`. The
// sizes are checked before the conversions because those index the vectors directly.
bool write_frame(FrameWrite write, zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                 const std::vector<double>& position, const std::vector<double>& euler) {
    if (!pose_sizes_match(position, euler)) return wrong_size(handle);
    const zelto_position_t p = to_position(position);
    const zelto_euler_t e = to_euler(euler);
    // c_str() hands over a C string, so a name with a zero byte inside it ends there for the flat
    // function.
    return write(handle, arm, name.c_str(), &p, &e);
}

// Reads into local records and assigns the vectors only after success, so a failed read leaves the
// caller's values as they were.
bool read_frame(FrameRead read, zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                std::vector<double>& position, std::vector<double>& euler) {
    zelto_position_t p{};
    zelto_euler_t e{};
    if (!read(handle, arm, name.c_str(), &p, &e)) return false;
    assign_position(position, p);
    assign_euler(euler, e);
    return true;
}

// Copies the flat function's C array of names into strings and releases the array before
// returning. `names` is replaced only on success; a refused call leaves it alone.
bool list_frames(FrameList list_all, zelto_handle_t* handle, zelto_arm_t arm, std::vector<std::string>& names) {
    char** list = nullptr;
    int count = 0;
    if (!list_all(handle, arm, &list, &count)) return false;
    // Build the copy first so that an allocation failure still releases the list.
    std::vector<std::string> copy;
    try {
        // A null list yields no names whatever the count says, and null entries are skipped. A
        // count of 3 with a null second entry therefore gives two names.
        for (int i = 0; list != nullptr && i < count; ++i) {
            if (list[i] != nullptr) copy.emplace_back(list[i]);
        }
    } catch (...) {
        ::zelto_free_string_array(list, count);
        // The exception goes on to the caller once the list is released, with `names` still
        // unchanged.
        throw;
    }
    ::zelto_free_string_array(list, count);
    // Moving allocates nothing, so no step after the release can fail. A successful call that
    // finds no frames empties `names`.
    names = std::move(copy);
    return true;
}

// Building a std::string from a null pointer is undefined, so null becomes an empty string.
// Callers cannot tell the two apart afterwards.
std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

// Opens no connection; handles come from zelto_init.
ZeltoApi::ZeltoApi() = default;

// Each object's end runs the flat cleanup. That function takes neither a handle nor an object, so
// the call cannot be limited to connections made through this one; mind this when several ZeltoApi
// objects exist or a temporary one is created.
ZeltoApi::~ZeltoApi() { zelto_cleanup(); }

// --- connections ----------------------------------------------------------

zelto_handle_t* ZeltoApi::zelto_init(const char* address) { return ::zelto_init(address); }

// The leading :: selects the flat function. Without it the name would find this member again and
// recurse without end.
void ZeltoApi::zelto_cleanup() { ::zelto_cleanup(); }

bool ZeltoApi::zelto_disconnect(zelto_handle_t* handle) { return ::zelto_disconnect(handle); }

std::string ZeltoApi::zelto_get_api_version() { return text_or_empty(::zelto_get_api_version()); }

std::string ZeltoApi::zelto_get_last_error(zelto_handle_t* handle) {
    // The text is copied, so the returned string does not depend on how long the library keeps its
    // own. After a vector of the wrong size it still shows the earlier error, because that refusal
    // goes to the failure record alone.
    return text_or_empty(::zelto_get_last_error(handle));
}

void ZeltoApi::zelto_set_log_level(int level) { ::zelto_set_log_level(level); }

// For arrays obtained straight from the flat functions. The frame lists this class returns as
// vectors have already released theirs.
void ZeltoApi::zelto_free_string_array(char** list, int count) { ::zelto_free_string_array(list, count); }

// --- state monitor --------------------------------------------------------

bool ZeltoApi::zelto_start_state_monitor(zelto_state_callback_t state_cb, zelto_error_callback_t error_cb) {
    return ::zelto_start_state_monitor(state_cb, error_cb);
}

void ZeltoApi::zelto_stop_state_monitor() { ::zelto_stop_state_monitor(); }

bool ZeltoApi::zelto_get_current_state(zelto_handle_t* handle, zelto_full_state_t* state) {
    return ::zelto_get_current_state(handle, state);
}

// --- arm control and controller information -------------------------------

bool ZeltoApi::zelto_get_controller_info(zelto_handle_t* handle, std::string& robot_model,
                                         std::string& software_version) {
    // Both start as null, so a text the flat call leaves unset is still a defined pointer when it
    // is taken over and read below.
    char* model = nullptr;
    char* version = nullptr;
    if (!::zelto_get_controller_info(handle, &model, &version)) return false;
    // Both texts get an owner before either is copied. If a copy runs out of memory, the two
    // owners still clean up as the exception passes.
    const codec::OwnedText model_owned(model);
    const codec::OwnedText version_owned(version);
    // Both copies are finished before either output is touched, so the caller sees both strings
    // change or neither.
    std::string model_text = text_or_empty(model);
    std::string version_text = text_or_empty(version);
    robot_model = std::move(model_text);
    software_version = std::move(version_text);
    return true;
}

bool ZeltoApi::zelto_set_zero(zelto_handle_t* handle, zelto_arm_t arm) { return ::zelto_set_zero(handle, arm); }

bool ZeltoApi::zelto_enable_arm(zelto_handle_t* handle, zelto_arm_t arm, bool enable) {
    return ::zelto_enable_arm(handle, arm, enable);
}

bool ZeltoApi::zelto_emergency_stop(zelto_handle_t* handle, zelto_arm_t arm, bool stop) {
    return ::zelto_emergency_stop(handle, arm, stop);
}

bool ZeltoApi::zelto_clear_errors(zelto_handle_t* handle) { return ::zelto_clear_errors(handle); }

// --- motion ---------------------------------------------------------------

bool ZeltoApi::zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const double* joints, double speed,
                                double acce, bool block) {
    // A bare pointer carries no length, so nothing can be checked here. The vector overload passes
    // ZELTO_JOINTS_PER_ARM doubles, and callers of this one must supply as many.
    return ::zelto_move_joint(handle, arm, joints, speed, acce, block);
}

bool ZeltoApi::zelto_move_joint(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& joints,
                                double speed, double acce, bool block) {
    // The check has to come before to_array, which relies on the size being right.
    if (joints.size() != kJoints) return wrong_size(handle);
    const auto local = to_array<double, kJoints>(joints);
    return ::zelto_move_joint(handle, arm, local.data(), speed, acce, block);
}

bool ZeltoApi::zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                               const zelto_euler_t* euler, double speed, double acce, bool block) {
    // Both pointers go on as they are, null included; this overload adds no check of its own.
    return ::zelto_move_pose(handle, arm, position, euler, speed, acce, block);
}

bool ZeltoApi::zelto_move_pose(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& position,
                               const std::vector<double>& euler, double speed, double acce, bool block) {
    // A wrong size ends the call here, before the conversions index the vectors and before the
    // flat function is reached.
    if (!pose_sizes_match(position, euler)) return wrong_size(handle);
    const zelto_position_t p = to_position(position);
    const zelto_euler_t e = to_euler(euler);
    return ::zelto_move_pose(handle, arm, &p, &e, speed, acce, block);
}

bool ZeltoApi::zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const zelto_position_t* position,
                                 const zelto_euler_t* euler, double speed, double acce, bool block) {
    return ::zelto_move_linear(handle, arm, position, euler, speed, acce, block);
}

bool ZeltoApi::zelto_move_linear(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& position,
                                 const std::vector<double>& euler, double speed, double acce, bool block) {
    // Same checks and conversions as the vector form of zelto_move_pose; only the flat function
    // called at the end differs.
    if (!pose_sizes_match(position, euler)) return wrong_size(handle);
    const zelto_position_t p = to_position(position);
    const zelto_euler_t e = to_euler(euler);
    return ::zelto_move_linear(handle, arm, &p, &e, speed, acce, block);
}

bool ZeltoApi::zelto_joint_follow(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& joints) {
    // Only the joint values are passed on: there is no speed, acceleration or blocking argument,
    // unlike zelto_move_joint.
    if (joints.size() != kJoints) return wrong_size(handle);
    const auto local = to_array<double, kJoints>(joints);
    return ::zelto_joint_follow(handle, arm, local.data());
}

bool ZeltoApi::zelto_pose_follow(zelto_handle_t* handle, zelto_arm_t arm, zelto_position_t position,
                                 zelto_euler_t euler) {
    // Position and angles are taken by value, so neither a null pointer nor a wrong length can
    // occur here.
    return ::zelto_pose_follow(handle, arm, position, euler);
}

// --- hands ----------------------------------------------------------------

#define ZELTO_CLASS_CHANNEL_HAND(model, quantity, service, channels)                        \
    bool ZeltoApi::zelto_##model##_set_##quantity(zelto_handle_t* handle, zelto_arm_t arm,  \
                                                  const std::vector<uint8_t>& values) {     \
        return send_bytes<channels>(::zelto_##model##_set_##quantity, handle, arm, values); \
    }
// The table applies the macro to its rows, and each row becomes one member definition that calls
// send_bytes with that row's channel count. The class must declare a member of the same name and
// signature, or the definition does not compile. The `service` column is not used here.
ZELTO_CHANNEL_HAND_COMMANDS(ZELTO_CLASS_CHANNEL_HAND)
#undef ZELTO_CLASS_CHANNEL_HAND

bool ZeltoApi::zelto_morv_set_series_position(zelto_handle_t* handle, zelto_arm_t arm,
                                              const zelto_morv_series_cmd_t* command) {
    return ::zelto_morv_set_series_position(handle, arm, command);
}

bool ZeltoApi::zelto_morv_set_all_position(zelto_handle_t* handle, zelto_arm_t arm,
                                           const std::vector<int32_t>& values) {
    // These values are int32_t, so send_bytes, which takes bytes, does not fit and its check and
    // copy are repeated. Vectors of 15 or 17 values are refused.
    if (values.size() != kMorvAllValues) return wrong_size(handle);
    const auto local = to_array<int32_t, kMorvAllValues>(values);
    return ::zelto_morv_set_all_position(handle, arm, local.data());
}

// --- kinematics and joint limits ------------------------------------------

bool ZeltoApi::zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* joints,
                                        zelto_position_t* position, zelto_euler_t* euler) {
    // The results are written straight through the caller's pointers, without the local records
    // the vector overload uses.
    return ::zelto_forward_kinematics(handle, arm, joints, position, euler);
}

bool ZeltoApi::zelto_forward_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const std::vector<double>& joints,
                                        std::vector<double>& position, std::vector<double>& euler) {
    if (joints.size() != kJoints) return wrong_size(handle);
    const auto local = to_array<double, kJoints>(joints);
    // The results land in local records first, so a failed call returns with `position` and
    // `euler` unchanged.
    zelto_position_t p{};
    zelto_euler_t e{};
    if (!::zelto_forward_kinematics(handle, arm, local.data(), &p, &e)) return false;
    assign_position(position, p);
    assign_euler(euler, e);
    return true;
}

bool ZeltoApi::zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm, const double* reference_joints,
                                        const zelto_position_t* position, const zelto_euler_t* euler,
                                        double* result_joints) {
    // `result_joints` must have room for the results; the vector overload provides
    // ZELTO_JOINTS_PER_ARM doubles.
    return ::zelto_inverse_kinematics(handle, arm, reference_joints, position, euler, result_joints);
}

bool ZeltoApi::zelto_inverse_kinematics(zelto_handle_t* handle, zelto_arm_t arm,
                                        const std::vector<double>& reference_joints,
                                        const std::vector<double>& position, const std::vector<double>& euler,
                                        std::vector<double>& result_joints) {
    // One test covers all three vectors, and it must pass before any of them is converted.
    if (reference_joints.size() != kJoints || !pose_sizes_match(position, euler)) return wrong_size(handle);
    // The reference is copied before the result is written, so the caller may pass the same vector
    // as `reference_joints` and `result_joints`.
    const auto reference = to_array<double, kJoints>(reference_joints);
    const zelto_position_t p = to_position(position);
    const zelto_euler_t e = to_euler(euler);
    std::array<double, kJoints> result{};
    if (!::zelto_inverse_kinematics(handle, arm, reference.data(), &p, &e, result.data())) return false;
    // Sets the length as well as the values, so the caller's vector need not be sized beforehand.
    result_joints.assign(result.begin(), result.end());
    return true;
}

bool ZeltoApi::zelto_set_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, const double* upper,
                                     const double* lower) {
    // The upper limits come before the lower ones. Both are plain double pointers, so swapped
    // arguments would compile without complaint.
    return ::zelto_set_joint_limit(handle, arm, upper, lower);
}

bool ZeltoApi::zelto_get_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    // Upper comes first here too, and both arrays belong to the caller.
    return ::zelto_get_joint_limit(handle, arm, upper, lower);
}

bool ZeltoApi::zelto_get_default_joint_limit(zelto_handle_t* handle, zelto_arm_t arm, double* upper, double* lower) {
    return ::zelto_get_default_joint_limit(handle, arm, upper, lower);
}

// --- tool frames ----------------------------------------------------------

bool ZeltoApi::zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler) {
    return ::zelto_set_tool_frame(handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_set_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                                    const std::vector<double>& position, const std::vector<double>& euler) {
    // The leading :: matters here as well: it names the flat function, whose address fits
    // FrameWrite, and not the overloaded members.
    return write_frame(::zelto_set_tool_frame, handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler) {
    return ::zelto_get_tool_frame(handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_get_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                                    std::vector<double>& position, std::vector<double>& euler) {
    // On failure both vectors keep their old values, as read_frame assigns them only after
    // success.
    return read_frame(::zelto_get_tool_frame, handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, std::string& name,
                                            zelto_position_t& position, zelto_euler_t& euler) {
    // Stays null if the flat call sets no name, and text_or_empty then gives an empty string.
    char* text = nullptr;
    // The caller's own records are passed here, with no local copy between, so their content after
    // a failure is whatever the flat call left in them.
    const bool ok = ::zelto_get_current_tool_frame(handle, arm, &text, &position, &euler);
    // A refused reply may still hand back a name; it is released either way.
    const codec::OwnedText owned(text);
    // `name` is overwritten in either case and is empty after a failure. The copy is made while
    // `owned` still holds the text, which is let go only on return.
    name = ok ? text_or_empty(text) : std::string();
    return ok;
}

bool ZeltoApi::zelto_get_current_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, std::string& name,
                                            std::vector<double>& position, std::vector<double>& euler) {
    zelto_position_t p{};
    zelto_euler_t e{};
    // Called without :: on purpose: the types of `p` and `e` select the overload above, which
    // deals with the name and its release. On failure the vectors are cleared, whereas
    // zelto_get_tool_frame leaves them unchanged.
    if (!zelto_get_current_tool_frame(handle, arm, name, p, e)) {
        position.clear();
        euler.clear();
        return false;
    }
    assign_position(position, p);
    assign_euler(euler, e);
    return true;
}

bool ZeltoApi::zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    // A string literal selects this overload, since it converts to const char* without building a
    // std::string.
    return ::zelto_change_tool_frame(handle, arm, name);
}

bool ZeltoApi::zelto_change_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name) {
    // The pointer from c_str() is valid for the length of this call, as the caller's string
    // outlives it.
    return ::zelto_change_tool_frame(handle, arm, name.c_str());
}

bool ZeltoApi::zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    return ::zelto_delete_tool_frame(handle, arm, name);
}

bool ZeltoApi::zelto_delete_tool_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name) {
    return ::zelto_delete_tool_frame(handle, arm, name.c_str());
}

bool ZeltoApi::zelto_get_all_tool_frames(zelto_handle_t* handle, zelto_arm_t arm, std::vector<std::string>& names) {
    // `names` is replaced as a whole on success, not appended to.
    return list_frames(::zelto_get_all_tool_frames, handle, arm, names);
}

// --- work frames ----------------------------------------------------------

bool ZeltoApi::zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    const zelto_position_t* position, const zelto_euler_t* euler) {
    return ::zelto_set_work_frame(handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_set_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                                    const std::vector<double>& position, const std::vector<double>& euler) {
    // Work frames use the same helpers as tool frames, so a change to write_frame, read_frame or
    // list_frames affects both kinds.
    return write_frame(::zelto_set_work_frame, handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name,
                                    zelto_position_t* position, zelto_euler_t* euler) {
    return ::zelto_get_work_frame(handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_get_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name,
                                    std::vector<double>& position, std::vector<double>& euler) {
    return read_frame(::zelto_get_work_frame, handle, arm, name, position, euler);
}

bool ZeltoApi::zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    return ::zelto_change_work_frame(handle, arm, name);
}

bool ZeltoApi::zelto_change_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name) {
    return ::zelto_change_work_frame(handle, arm, name.c_str());
}

bool ZeltoApi::zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const char* name) {
    return ::zelto_delete_work_frame(handle, arm, name);
}

bool ZeltoApi::zelto_delete_work_frame(zelto_handle_t* handle, zelto_arm_t arm, const std::string& name) {
    return ::zelto_delete_work_frame(handle, arm, name.c_str());
}

bool ZeltoApi::zelto_get_all_work_frames(zelto_handle_t* handle, zelto_arm_t arm, std::vector<std::string>& names) {
    // Null entries are dropped here too, so the vector may be shorter than the count the library
    // reported.
    return list_frames(::zelto_get_all_work_frames, handle, arm, names);
}

}  // namespace zelto
