/*
 * Builds one JSON text from the state of two arms. build_state_message reads the clock once and
 * passes the same sec and nanosec to arm_object for each arm, so both headers agree with the
 * top-level timestamp. arm_object returns a detached cJSON tree, which the message owns once it is
 * attached; the child pointers used while filling it belong to their parent.
 */
#include "state_stream.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdint>

#include "json_io.h"

namespace zelto::sim {
namespace {

cJSON* arm_object(const SimArm& arm, std::int64_t sec, std::int64_t nanosec) {
    cJSON* object = cJSON_CreateObject();
    cJSON* header = cJSON_AddObjectToObject(object, "header");
    cJSON_AddNumberToObject(header, "sec", static_cast<double>(sec));
    cJSON_AddNumberToObject(header, "nanosec", static_cast<double>(nanosec));
    // Poses in the datagram are expressed in the selected work frame.
    cJSON_AddStringToObject(header, "frame_id", arm.work_frames().current().name.c_str());

    cJSON* joints = cJSON_AddObjectToObject(object, "joints");
    cJSON* names = cJSON_AddArrayToObject(joints, "names");
    for (std::size_t i = 0; i < kJointCount; ++i) {
        // Names count from 1: i = 0 gives the suffix _joint1.
        cJSON_AddItemToArray(names, cJSON_CreateString((arm.side() + "_joint" + std::to_string(i + 1)).c_str()));
    }
    add_joints(joints, "positions", arm.positions());
    add_joints(joints, "velocities", arm.velocities());
    add_joints(joints, "efforts", arm.efforts());
    add_joints(joints, "temperatures", arm.temperatures());

    // One pose feeds both add_pose and the quaternion, so the two agree.
    const KDL::Frame pose = arm.pose();
    add_pose(object, pose);
    double x = 0, y = 0, z = 0, w = 1;
    pose.M.GetQuaternion(x, y, z, w);
    cJSON* orientation = cJSON_AddObjectToObject(object, "orientation");
    cJSON_AddNumberToObject(orientation, "x", x);
    cJSON_AddNumberToObject(orientation, "y", y);
    cJSON_AddNumberToObject(orientation, "z", z);
    cJSON_AddNumberToObject(orientation, "w", w);
    return object;
}

}  // namespace

std::string build_state_message(const SimArm& left, const SimArm& right) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    const std::int64_t ns = duration_cast<nanoseconds>(since_epoch).count();
    // 1700000000123456789 ns splits into sec 1700000000 and nanosec 123456789; the timestamp below
    // becomes 1700000000123.
    const std::int64_t sec = ns / 1000000000;
    const std::int64_t nanosec = ns % 1000000000;

    cJSON* message = cJSON_CreateObject();
    // Dividing before the cast to double keeps the number exact, since present-day nanosecond
    // counts exceed 2^53.
    const std::int64_t milliseconds = ns / 1000000;  // whole milliseconds on the wire
    cJSON_AddNumberToObject(message, "timestamp", static_cast<double>(milliseconds));
    cJSON_AddItemToObject(message, "left", arm_object(left, sec, nanosec));
    cJSON_AddItemToObject(message, "right", arm_object(right, sec, nanosec));
    std::string text = to_line(message);
    // pop_back on an empty string is undefined, hence the check.
    if (!text.empty()) text.pop_back();  // a datagram carries no line end
    return text;
}

}  // namespace zelto::sim
