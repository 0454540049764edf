/*
 * Moves one arm along in time: motion commands set up a trajectory or a follow target, and step()
 * advances the joints, velocities, efforts and temperatures to the time the caller passes in.
 * Trajectory and follow target exclude each other, and motion_refusal() guards the commands that
 * set them. Target poses arrive in the current work frame and are turned into the base frame
 * before inverse kinematics. The reply for a blocking move is attached after acceptance, queued by
 * finish() when the move ends, and collected through take_finished().
 */
#include "sim_arm.h"

#include <algorithm>
#include <cmath>
#include <kdl/path_line.hpp>
#include <kdl/rotational_interpolation_sa.hpp>

namespace zelto::sim {
namespace {

constexpr double kAmbientTemperature = 30.0;  // degrees Celsius
constexpr double kHeatingPerRadian = 0.5;     // degrees per radian travelled
constexpr double kCoolingRate = 0.02;         // share of the excess lost per second
constexpr double kViscousEffort = 1.5;        // N m per rad/s
constexpr double kHoldingEffort = 0.2;        // N m while enabled and still
constexpr double kLineStep = 0.002;           // m between IK samples of a linear move
// Lines longer than 0.8 m get wider steps: a 1 m path is cut into 400 pieces of 2.5 mm.
constexpr std::size_t kMaxLineSamples = 400;
constexpr double kMaxJointJump = 0.25;  // rad between neighbouring line samples
constexpr double kMaxStep = 0.1;        // s; longer gaps are not integrated

}  // namespace

// The arm begins at home, disabled. limits_ is a working copy, so set_limits() leaves the defaults
// held by the model untouched.
SimArm::SimArm(std::string side, const ArmParameters& parameters, double now)
    : side_(std::move(side)), model_(parameters), limits_(parameters.limits), q_(parameters.home), last_step_(now) {
    temperatures_.fill(kAmbientTemperature);
}

KDL::Frame SimArm::to_base(const KDL::Frame& in_work) const { return works_.current().frame * in_work; }

KDL::Frame SimArm::pose_of(const Joints& q) const { return works_.current().frame.Inverse() * model_.forward(q); }

bool SimArm::solve_ik(const Joints& seed, const KDL::Frame& target, bool use_orientation, Joints& out) const {
    return model_.inverse(seed, to_base(target), use_orientation, limits_, out);
}

// Tests run from the plainest cause to the least certain. The reach test looks at position alone,
// so a near target can still fail because of its orientation.
std::string SimArm::ik_refusal(const KDL::Frame& target, bool use_orientation) const {
    const std::string refusal = "No inverse kinematics solution for the target pose";
    const KDL::Frame in_base = to_base(target);
    if (in_base.p.Norm() > model_.reach()) return refusal + ": it is out of the arm's reach";
    // Solvable with the joints free: only the limits stand in the way.
    JointLimits free;
    free.lower.fill(-2 * M_PI);
    free.upper.fill(2 * M_PI);
    Joints unused{};
    if (model_.inverse(q_, in_base, use_orientation, free, unused)) return refusal + " within the joint limits";
    return refusal + " (out of reach in this orientation, or at a singularity)";
}

std::string SimArm::motion_refusal() const {
    if (stopped_) return "Emergency stop is active";
    if (!enabled_) return "Arm is not enabled";
    return {};
}

// Without a pending reply the outcome is dropped. Clearing pending_ ensures that a reply is queued
// once.
void SimArm::finish(bool success, const std::string& message) {
    if (!pending_) return;
    finished_.push_back({*pending_, success, message});
    pending_.reset();
}

// Stepping first lets a move that has already run its time be reported as a success; only one
// still under way is answered as superseded.
void SimArm::start(JointTrajectory trajectory, double now) {
    step(now);
    finish(false, "Motion superseded by a new command");
    follow_target_.reset();
    trajectory_.emplace(std::move(trajectory));
    trajectory_start_ = now;
}

void SimArm::halt(const std::string& reason, double now) {
    step(now);
    trajectory_.reset();
    follow_target_.reset();
    qd_.fill(0.0);
    finish(false, reason);
}

std::string SimArm::move_joint(const Joints& target, double speed, double acce, double now) {
    std::string refusal = motion_refusal();
    if (!refusal.empty()) return refusal;
    if (!limits_.contains(target)) return "Target joints outside the joint limits";
    start(JointTrajectory::joint_move(q_, target, model_.parameters(), speed, acce), now);
    return {};
}

std::string SimArm::move_pose(const KDL::Frame& target, bool use_orientation, double speed, double acce, double now) {
    std::string refusal = motion_refusal();
    if (!refusal.empty()) return refusal;
    step(now);
    Joints goal{};
    if (!solve_ik(q_, target, use_orientation, goal)) return ik_refusal(target, use_orientation);
    return move_joint(goal, speed, acce, now);
}

std::string SimArm::move_linear(const KDL::Vector& target, const KDL::Rotation* orientation, double speed, double acce,
                                double now) {
    std::string refusal = motion_refusal();
    if (!refusal.empty()) return refusal;
    // Brings q_ up to now, since the line starts from the present tool pose.
    step(now);
    const KDL::Frame start_pose = model_.forward(q_);
    // Without an orientation the tool keeps the one it has.
    const KDL::Frame work = works_.current().frame;
    const KDL::Frame goal(orientation ? work.M * *orientation : start_pose.M, work * target);
    const double distance = (goal.p - start_pose.p).Norm();
    const double angle = KDL::diff(start_pose.M, goal.M).Norm();
    // Scaling the angle by the rotation radius gives a turn on the spot a length too, so it is not
    // mistaken for no motion.
    const double length = std::max(distance, angle * model_.parameters().rotation_radius);
    if (length < 1e-9) {
        // Even a move to the present pose becomes a trajectory, so that step() can end it and a
        // blocking caller gets its reply.
        start(JointTrajectory::joint_move(q_, q_, model_.parameters(), speed, acce), now);
        return {};
    }
    std::vector<Joints> waypoints{q_};
    // The path takes ownership of the interpolation object and deletes it.
    KDL::Path_Line path(start_pose, goal, new KDL::RotationalInterpolation_SingleAxis(),
                        model_.parameters().rotation_radius);
    const double path_length = path.PathLength();
    // A path of 0.101 m gives 50.5, rounded up to 51 samples; very short paths still get 2.
    const std::size_t samples =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(path_length / kLineStep)), 2, kMaxLineSamples);
    Joints q = q_;
    for (std::size_t k = 1; k <= samples; ++k) {
        Joints next{};
        const KDL::Frame point = path.Pos(path_length * static_cast<double>(k) / static_cast<double>(samples));
        // Seeding with the previous sample keeps neighbouring solutions close. The whole line is
        // solved before start(), so a failure part way leaves the current move running.
        if (!model_.inverse_near(q, point, true, limits_, next)) return "No inverse kinematics solution along the line";
        for (std::size_t i = 0; i < kJointCount; ++i) {
            if (std::fabs(next[i] - q[i]) > kMaxJointJump) return "The line passes too close to a singularity";
        }
        waypoints.push_back(next);
        q = next;
    }
    start(JointTrajectory::along_path(std::move(waypoints), path_length, model_.parameters(), speed, acce), now);
    return {};
}

std::string SimArm::follow_joints(const Joints& target, double now) {
    std::string refusal = motion_refusal();
    if (!refusal.empty()) return refusal;
    if (!limits_.contains(target)) return "Target joints outside the joint limits";
    step(now);
    // qd_ is kept, so tracking takes over at the speed the interrupted move had.
    if (trajectory_) {
        trajectory_.reset();
        finish(false, "Motion superseded by a follow target");
    }
    follow_target_ = target;
    return {};
}

std::string SimArm::follow_pose(const KDL::Frame& target, double now) {
    std::string refusal = motion_refusal();
    if (!refusal.empty()) return refusal;
    Joints goal{};
    // Prefers the last follow target as seed, because q_ may still be lagging behind it.
    if (!solve_ik(follow_target_.value_or(q_), target, true, goal))
        return "No inverse kinematics solution for the target pose";
    return follow_joints(goal, now);
}

// Call after the move is accepted: start() would answer an earlier reply as superseded.
void SimArm::reply_when_done(PendingReply reply) { pending_ = std::move(reply); }

void SimArm::enable(bool on, double now) {
    if (!on) halt("Arm disabled", now);
    enabled_ = on;
}

// Releasing the stop leaves enabled_ as it was, and the halted motion does not resume.
void SimArm::emergency_stop(bool on, double now) {
    if (on) halt("Emergency stop", now);
    stopped_ = on;
}

std::string SimArm::set_limits(const JointLimits& limits) {
    if (!limits.is_ordered()) return "A lower limit is above its upper limit";
    limits_ = limits;
    return {};
}

// The model keeps its own tool transform. Work frames need no such call, as they are read at each
// conversion.
void SimArm::tool_frames_changed() { model_.set_tool(tools_.current().frame); }

void SimArm::remember_hand(const std::string& command, std::vector<double> values) {
    hand_[command] = std::move(values);
}

const std::vector<double>* SimArm::hand_values(const std::string& command) const {
    auto it = hand_.find(command);
    return it == hand_.end() ? nullptr : &it->second;
}

void SimArm::step(double now) {
    // A clock running backwards gives 0 and a 0.5 s gap counts as 0.1 s. This affects following
    // and temperature; trajectories use the time since their start.
    const double dt = std::clamp(now - last_step_, 0.0, kMaxStep);
    last_step_ = std::max(last_step_, now);
    if (trajectory_) {
        const double t = now - trajectory_start_;
        if (t >= trajectory_->duration()) {
            q_ = trajectory_->target();
            qd_.fill(0.0);
            trajectory_.reset();
            finish(true, {});
        } else {
            trajectory_->sample(t, q_, qd_);
        }
    } else if (follow_target_) {
        track_toward(q_, qd_, *follow_target_, model_.parameters(), dt);
    } else {
        qd_.fill(0.0);
    }
    for (std::size_t i = 0; i < kJointCount; ++i) {
        // Effort carries the sign of the velocity term: 1 rad/s gives 1.7 N m, -1 rad/s gives
        // -1.3.
        efforts_[i] = enabled_ ? kHoldingEffort + kViscousEffort * qd_[i] : 0.0;
        // At a steady 1 rad/s heating and cooling balance 25 degrees above ambient (0.5 / 0.02),
        // at 55.
        temperatures_[i] +=
            kHeatingPerRadian * std::fabs(qd_[i]) * dt - kCoolingRate * (temperatures_[i] - kAmbientTemperature) * dt;
    }
}

std::vector<FinishedMove> SimArm::take_finished() {
    std::vector<FinishedMove> out;
    out.swap(finished_);
    return out;
}

}  // namespace zelto::sim
