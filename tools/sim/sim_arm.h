// One simulated arm: joint state in time, enable and emergency-stop state,
// limits, tool and work frames, hand values, and the move in progress.
#ifndef ZELTO_TOOLS_SIM_SIM_ARM_H
#define ZELTO_TOOLS_SIM_SIM_ARM_H

#include <cstdint>
#include <kdl/frames.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arm_model.h"
#include "frame_store.h"
#include "joints.h"
#include "motion.h"

namespace zelto::sim {

// Where to answer a blocking move once it has ended.
struct PendingReply {
    std::uint64_t connection = 0;
    std::string service;
};

struct FinishedMove {
    PendingReply reply;
    bool success = false;
    std::string message;
};

class SimArm {
public:
    SimArm(std::string side, const ArmParameters& parameters, double now);

    const std::string& side() const { return side_; }
    const Joints& positions() const { return q_; }
    const Joints& velocities() const { return qd_; }
    const Joints& efforts() const { return efforts_; }
    const Joints& temperatures() const { return temperatures_; }
    bool enabled() const { return enabled_; }
    bool stopped() const { return stopped_; }
    bool moving() const { return trajectory_.has_value(); }

    // Poses of the tool point, expressed in the current work frame.
    KDL::Frame pose() const { return pose_of(q_); }
    KDL::Frame pose_of(const Joints& q) const;
    bool solve_ik(const Joints& seed, const KDL::Frame& target, bool use_orientation, Joints& out) const;
    // Why solve_ik() found nothing for `target`: beyond the arm's reach,
    // solvable only outside the joint limits, or neither.
    std::string ik_refusal(const KDL::Frame& target, bool use_orientation) const;

    // Motion commands.  Each returns an empty text when accepted, otherwise the
    // reason for refusing; a refused command leaves the arm as it was.
    std::string move_joint(const Joints& target, double speed, double acce, double now);
    std::string move_pose(const KDL::Frame& target, bool use_orientation, double speed, double acce, double now);
    std::string move_linear(const KDL::Vector& target, const KDL::Rotation* orientation, double speed, double acce,
                            double now);
    std::string follow_joints(const Joints& target, double now);
    std::string follow_pose(const KDL::Frame& target, double now);
    // Answer `reply` when the move just accepted ends (or is cut short).
    void reply_when_done(PendingReply reply);
    // Whether a blocking move of `connection` is still to be answered.
    bool owes_reply_to(std::uint64_t connection) const { return pending_ && pending_->connection == connection; }

    void enable(bool on, double now);
    void emergency_stop(bool on, double now);

    const JointLimits& limits() const { return limits_; }
    const JointLimits& default_limits() const { return model_.parameters().limits; }
    std::string set_limits(const JointLimits& limits);

    FrameStore& tool_frames() { return tools_; }
    FrameStore& work_frames() { return works_; }
    const FrameStore& work_frames() const { return works_; }
    // Call after any change to the tool frames, so that the kinematics follow.
    void tool_frames_changed();

    void remember_hand(const std::string& command, std::vector<double> values);
    const std::vector<double>* hand_values(const std::string& command) const;

    // Advances the arm to `now`.
    void step(double now);
    // Blocking moves that ended since the last call.
    std::vector<FinishedMove> take_finished();

private:
    std::string motion_refusal() const;
    void start(JointTrajectory trajectory, double now);
    void halt(const std::string& reason, double now);
    void finish(bool success, const std::string& message);
    KDL::Frame to_base(const KDL::Frame& in_work) const;

    std::string side_;
    ArmModel model_;
    JointLimits limits_;
    Joints q_{}, qd_{}, efforts_{}, temperatures_{};
    bool enabled_ = false;
    bool stopped_ = false;
    std::optional<JointTrajectory> trajectory_;
    double trajectory_start_ = 0;
    std::optional<Joints> follow_target_;
    std::optional<PendingReply> pending_;
    std::vector<FinishedMove> finished_;
    double last_step_;
    FrameStore tools_, works_;
    std::map<std::string, std::vector<double>> hand_;
};

}  // namespace zelto::sim

#endif
