// Answers one request line: finds the arm and the service, validates the
// members, applies the request to the arm and builds the reply.
#ifndef ZELTO_TOOLS_SIM_SERVICES_H
#define ZELTO_TOOLS_SIM_SERVICES_H

#include <cjson/cJSON.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sim_arm.h"

namespace zelto::sim {

constexpr const char* kRobotModel = "zelto-sim dual-arm";
constexpr const char* kSoftwareVersion = "zelto-sim 1.0";

class ServiceDispatcher {
public:
    ServiceDispatcher(SimArm& left, SimArm& right, bool verbose) : left_(left), right_(right), verbose_(verbose) {}

    // The reply line to send now, if any.  No reply when the line is not a JSON
    // object with a string "service", for accepted follow targets, and for
    // blocking moves, whose reply the arm hands back when the move ends.
    std::optional<std::string> handle(const std::string& line, std::uint64_t connection, double now);

    // Reply line for a blocking move that has ended.
    static std::string finished_reply(const FinishedMove& finished);

private:
    struct Call;
    enum class Answer { Now, Later, Never };
    using Handler = Answer (ServiceDispatcher::*)(Call&);

    static Handler arm_handler(const std::string& base);
    Answer controller_info(Call& call);
    Answer acknowledge(Call& call);
    bool read_flag(Call& call, bool* flag);
    Answer enable_arm(Call& call);
    Answer emergency_stop(Call& call);
    Answer movej(Call& call);
    struct PoseMove {
        KDL::Frame target;
        bool has_euler = false;
        double speed = 0;
        double acce = 0;
    };
    bool read_pose_move(Call& call, PoseMove& move);
    Answer movejp(Call& call);
    Answer movel(Call& call);
    Answer follow_answer(Call& call, const std::string& refusal);
    Answer joint_follow(Call& call);
    Answer pose_follow(Call& call);
    Answer fk(Call& call);
    Answer ik(Call& call);
    Answer set_joint_limit(Call& call);
    Answer get_joint_limit(Call& call);
    Answer get_default_joint_limit(Call& call);
    Answer hand(Call& call);
    Answer set_frame(Call& call);
    Answer get_frame(Call& call);
    using FrameEdit = std::string (FrameStore::*)(const std::string&);
    Answer edit_frame(Call& call, FrameEdit edit);
    Answer change_frame(Call& call);
    Answer delete_frame(Call& call);
    Answer get_current_tool_frame(Call& call);
    Answer get_all_frames(Call& call);
    Answer finish_move(Call& call, const std::string& refusal);

    SimArm& left_;
    SimArm& right_;
    bool verbose_;
};

}  // namespace zelto::sim

#endif
