// The services' names on the wire: the naming rule of per-arm services and
// every base name an operation sends.
#ifndef ZELTO_CODEC_SERVICE_NAME_H
#define ZELTO_CODEC_SERVICE_NAME_H

#include "zelto_api.h"

namespace zelto::codec {

constexpr int kServiceNameCapacity = 64;

struct ServiceName {
    char text[kServiceNameCapacity];
};

// "left_" + base for arm 0, "right_" + base for every other value.
ServiceName service_name(zelto_arm_t arm, const char* base);

// The arm whose follow target a reply of `name` answers, or -1 when `name`
// is no follow service.  Nobody awaits those replies.
int follow_service_arm(const char* name);

// True for either arm's emergency stop service (engaging and releasing).
bool is_emergency_stop_service(const char* name);

// Base names of the per-arm services (service_name() adds the arm), and the
// names of the services that belong to no arm.  The hands' names are rows of
// zelto/hand_commands.h.
namespace services {
inline constexpr char kEnableArm[] = "enable_arm";
inline constexpr char kEmergencyStop[] = "emergency_stop";
inline constexpr char kSetZero[] = "set_zero";
inline constexpr char kClearErrors[] = "clear_errors";            // no arm
inline constexpr char kControllerInfo[] = "get_controller_info";  // no arm
inline constexpr char kMoveJoint[] = "movej";
inline constexpr char kMovePose[] = "movejp";
inline constexpr char kMoveLinear[] = "movel";
inline constexpr char kJointFollow[] = "joint_follow";
inline constexpr char kPoseFollow[] = "pose_follow";
inline constexpr char kForwardKinematics[] = "fk";
inline constexpr char kInverseKinematics[] = "ik";
inline constexpr char kGetJointLimit[] = "get_joint_limit";
inline constexpr char kGetDefaultJointLimit[] = "get_default_joint_limit";
inline constexpr char kSetJointLimit[] = "set_joint_limit";
inline constexpr char kSetToolFrame[] = "set_tool_frame";
inline constexpr char kGetToolFrame[] = "get_tool_frame";
inline constexpr char kGetCurrentToolFrame[] = "get_current_tool_frame";
inline constexpr char kChangeToolFrame[] = "change_tool_frame";
inline constexpr char kDeleteToolFrame[] = "delete_tool_frame";
inline constexpr char kGetAllToolFrames[] = "get_all_tool_frame";  // singular on the wire
inline constexpr char kSetWorkFrame[] = "set_work_frame";
inline constexpr char kGetWorkFrame[] = "get_work_frame";
inline constexpr char kChangeWorkFrame[] = "change_work_frame";
inline constexpr char kDeleteWorkFrame[] = "delete_work_frame";
inline constexpr char kGetAllWorkFrames[] = "get_all_work_frame";
}  // namespace services

}  // namespace zelto::codec

#endif
