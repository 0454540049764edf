#include "motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelto::sim {

double clamp_fraction(double value) {
    if (!(value >= kMinFraction)) return kMinFraction;
    return std::min(value, 1.0);
}

JointTrajectory::JointTrajectory(std::vector<Joints> waypoints, double length, double max_rate, double max_accel)
    : waypoints_(std::move(waypoints)), length_(length), profile_(max_rate, max_accel) {
    profile_.SetProfile(0.0, length_);
}

JointTrajectory JointTrajectory::joint_move(const Joints& from, const Joints& to, const ArmParameters& model,
                                            double speed, double acce) {
    speed = clamp_fraction(speed);
    acce = clamp_fraction(acce);
    // Path parameter s in [0, 1]; joint i moves (to - from)[i] * s.
    double rate = std::numeric_limits<double>::infinity();
    double accel = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < kJointCount; ++i) {
        const double span = std::fabs(to[i] - from[i]);
        if (span < 1e-12) continue;
        rate = std::min(rate, model.joints[i].max_velocity * speed / span);
        accel = std::min(accel, model.joints[i].max_acceleration * acce / span);
    }
    // No joint moves: a path of length zero, which ends as soon as it starts.
    if (!std::isfinite(rate)) return JointTrajectory({from, to}, 0.0, 1.0, 1.0);
    return JointTrajectory({from, to}, 1.0, rate, accel);
}

JointTrajectory JointTrajectory::along_path(std::vector<Joints> waypoints, double path_length,
                                            const ArmParameters& model, double speed, double acce) {
    double rate = model.linear_velocity * clamp_fraction(speed);
    const double accel = model.linear_acceleration * clamp_fraction(acce);
    const double step = path_length / static_cast<double>(waypoints.size() - 1);
    for (std::size_t k = 1; k < waypoints.size(); ++k) {
        for (std::size_t i = 0; i < kJointCount; ++i) {
            const double joint_per_metre = std::fabs(waypoints[k][i] - waypoints[k - 1][i]) / step;
            if (joint_per_metre > 1e-12) rate = std::min(rate, model.joints[i].max_velocity / joint_per_metre);
        }
    }
    return JointTrajectory(std::move(waypoints), path_length, rate, accel);
}

void JointTrajectory::sample(double t, Joints& q, Joints& qd) const {
    t = std::clamp(t, 0.0, duration());
    const double s = std::clamp(profile_.Pos(t), 0.0, length_);
    const double s_rate = profile_.Vel(t);
    const std::size_t segments = waypoints_.size() - 1;
    const double scaled = length_ > 0 ? s / length_ * static_cast<double>(segments) : 0.0;
    const std::size_t k = std::min(static_cast<std::size_t>(scaled), segments - 1);
    const double frac = scaled - static_cast<double>(k);
    const double segment_length = length_ / static_cast<double>(segments);
    for (std::size_t i = 0; i < kJointCount; ++i) {
        const double delta = waypoints_[k + 1][i] - waypoints_[k][i];
        q[i] = waypoints_[k][i] + frac * delta;
        qd[i] = segment_length > 0 ? delta / segment_length * s_rate : 0.0;
    }
}

void track_toward(Joints& q, Joints& qd, const Joints& target, const ArmParameters& model, double dt) {
    // Targets usually arrive slower than the arm steps, so the arm reaches
    // each one within a step and then waits; the reported velocity is the
    // step rate smoothed over a short window, as an encoder-based estimate
    // would be, rather than alternating between a spike and zero.
    constexpr double kVelocityWindowSeconds = 0.02;
    const double blend = std::min(1.0, dt / kVelocityWindowSeconds);
    for (std::size_t i = 0; i < kJointCount; ++i) {
        const double max_step = model.joints[i].max_velocity * dt;
        const double step = std::clamp(target[i] - q[i], -max_step, max_step);
        q[i] += step;
        const double rate = dt > 0 ? step / dt : 0.0;
        qd[i] += (rate - qd[i]) * blend;
    }
}

}  // namespace zelto::sim
