// Time-parameterised joint motion: a polyline through joint waypoints whose
// path parameter follows a trapezoidal velocity profile.
#ifndef ZELTO_TOOLS_SIM_MOTION_H
#define ZELTO_TOOLS_SIM_MOTION_H

#include <kdl/velocityprofile_trap.hpp>
#include <vector>

#include "joints.h"
#include "model_file.h"

namespace zelto::sim {

// Speed and acceleration of a move are fractions of the model's maxima.
// Values outside (0, 1] are clamped into [kMinFraction, 1]; a value that is
// not a number reads as kMinFraction.
constexpr double kMinFraction = 0.01;
double clamp_fraction(double value);

class JointTrajectory {
public:
    // Straight line in joint space, all joints arriving together; the slowest
    // joint (relative to its maxima scaled by speed and acce) sets the pace.
    static JointTrajectory joint_move(const Joints& from, const Joints& to, const ArmParameters& model, double speed,
                                      double acce);

    // Through `waypoints` spaced evenly along a Cartesian path of `path_length`
    // (metres, rotation counted through the model's rotation radius), at the
    // model's linear velocity and acceleration scaled by speed and acce, slowed
    // where needed so that no joint exceeds its maximum velocity.
    static JointTrajectory along_path(std::vector<Joints> waypoints, double path_length, const ArmParameters& model,
                                      double speed, double acce);

    double duration() const { return profile_.Duration(); }
    // Position and velocity `t` seconds after the start (clamped to the ends).
    void sample(double t, Joints& q, Joints& qd) const;
    const Joints& target() const { return waypoints_.back(); }

private:
    JointTrajectory(std::vector<Joints> waypoints, double length, double max_rate, double max_accel);

    std::vector<Joints> waypoints_;  // evenly spaced in the path parameter
    double length_;                  // path parameter runs from 0 to length_
    KDL::VelocityProfile_Trap profile_;
};

// One step of target tracking: each joint moves toward `target` by at most
// its maximum velocity times `dt`.  Writes the velocity used into `qd`.
void track_toward(Joints& q, Joints& qd, const Joints& target, const ArmParameters& model, double dt);

}  // namespace zelto::sim

#endif
