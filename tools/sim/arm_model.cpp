/*
 * Builds a KDL chain from the joint rows plus a fixed tool segment and solves forward and inverse
 * queries on it. The constructor and set_tool() both go through rebuild(), which renews the chain
 * and its three solvers together. inverse() and inverse_near() share solve_once(), which takes a
 * solver result only after fitting it into the limits and checking it with forward(). The output
 * joints are written on success only.
 */
#include "arm_model.h"

#include <cmath>
#include <kdl/jntarray.hpp>
#include <kdl/segment.hpp>
#include <random>

namespace zelto::sim {
namespace {

constexpr int kSolverIterations = 300;
constexpr int kSeedAttempts = 8;
constexpr double kPositionTolerance = 1e-5;     // m
constexpr double kOrientationTolerance = 1e-4;  // rad

KDL::JntArray to_kdl(const Joints& q) {
    KDL::JntArray out(kJointCount);
    for (std::size_t i = 0; i < kJointCount; ++i) out(i) = q[i];
    return out;
}

// Brings each angle into its limits by whole turns when that is possible.
void wrap_into_limits(Joints& q, const JointLimits& limits) {
    // At most four turns are tried each way. With limits of -3 to 3, 6.5 becomes about 0.217. In a
    // range narrower than a turn the angle may still end outside, so the caller has to check the
    // limits afterwards.
    for (std::size_t i = 0; i < kJointCount; ++i) {
        for (int turn = 0; turn < 4 && q[i] > limits.upper[i]; ++turn) q[i] -= 2 * M_PI;
        for (int turn = 0; turn < 4 && q[i] < limits.lower[i]; ++turn) q[i] += 2 * M_PI;
    }
}

}  // namespace

ArmModel::ArmModel(const ArmParameters& parameters) : parameters_(parameters) { rebuild(); }

void ArmModel::set_tool(const KDL::Frame& tool) {
    tool_ = tool;
    rebuild();
}

void ArmModel::rebuild() {
    chain_ = KDL::Chain();
    for (const DhJoint& j : parameters_.joints) {
        chain_.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame::DH(j.a, j.alpha, j.d, j.theta)));
    }
    // The tool segment has no joint, so it moves the end point without changing the length of the
    // joint arrays.
    chain_.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), tool_));
    // The solvers set themselves up from the chain's segments and joints when constructed, so they
    // are made only after the last segment is in.
    fk_ = std::make_unique<KDL::ChainFkSolverPos_recursive>(chain_);
    Eigen::Matrix<double, 6, 1> pose_weights;
    // Three position weights come first, then three rotation weights. The zeros in the second set
    // make the solver ignore orientation error.
    pose_weights << 1, 1, 1, 0.2, 0.2, 0.2;
    Eigen::Matrix<double, 6, 1> position_weights;
    position_weights << 1, 1, 1, 0, 0, 0;
    ik_pose_ = std::make_unique<KDL::ChainIkSolverPos_LMA>(chain_, pose_weights, 1e-7, kSolverIterations);
    ik_position_ = std::make_unique<KDL::ChainIkSolverPos_LMA>(chain_, position_weights, 1e-7, kSolverIterations);
}

KDL::Frame ArmModel::forward(const Joints& q) const {
    KDL::Frame out;
    fk_->JntToCart(to_kdl(q), out);
    return out;
}

bool ArmModel::solve_once(const Joints& seed, const KDL::Frame& target, bool use_orientation, const JointLimits& limits,
                          Joints& out) const {
    KDL::JntArray result(kJointCount);
    // The solver's own status is not trusted alone: the pose reached is checked.
    (use_orientation ? ik_pose_ : ik_position_)->CartToJnt(to_kdl(seed), target, result);
    Joints q{};
    for (std::size_t i = 0; i < kJointCount; ++i) {
        // NaN or infinity would pass through the wrapping unchanged, so the attempt ends here.
        if (!std::isfinite(result(i))) return false;
        q[i] = result(i);
    }
    // The joints are revolute, so whole turns leave the pose as it was.
    wrap_into_limits(q, limits);
    if (!limits.contains(q)) return false;
    const KDL::Frame reached = forward(q);
    if ((reached.p - target.p).Norm() > kPositionTolerance) return false;
    // The difference of two rotations is a rotation vector whose length is the angle between them,
    // hence a tolerance in radians.
    if (use_orientation && KDL::diff(reached.M, target.M).Norm() > kOrientationTolerance) return false;
    out = q;
    return true;
}

bool ArmModel::inverse_near(const Joints& seed, const KDL::Frame& target, bool use_orientation,
                            const JointLimits& limits, Joints& out) const {
    return solve_once(seed, target, use_orientation, limits, out);
}

double ArmModel::reach() const {
    double sum = tool_.p.Norm();
    // A row moves the end by a along one axis and d along a perpendicular one, so a = 0.3 and d =
    // 0.4 add 0.5.
    for (const DhJoint& row : parameters_.joints) sum += std::hypot(row.a, row.d);
    return sum;
}

bool ArmModel::inverse(const Joints& seed, const KDL::Frame& target, bool use_orientation, const JointLimits& limits,
                       Joints& out) const {
    if (solve_once(seed, target, use_orientation, limits, out)) return true;
    // Fixed generator seed: the same request gives the same answer.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // With eight attempts in total, 1 to 3 use a spread of 0.25 and 4 to 7 use 1.0.
    for (int attempt = 1; attempt < kSeedAttempts; ++attempt) {
        // Early attempts stay near the reference; later ones roam the whole range.
        const double spread = attempt < kSeedAttempts / 2 ? 0.25 : 1.0;
        Joints start{};
        for (std::size_t i = 0; i < kJointCount; ++i) {
            const double anywhere = limits.lower[i] + unit(rng) * (limits.upper[i] - limits.lower[i]);
            // From a seed of 1.0 and a random angle of 3.0, a spread of 0.25 starts at 1.5, while
            // 1.0 starts at 3.0 and the seed no longer matters.
            start[i] = seed[i] + spread * (anywhere - seed[i]);
        }
        if (solve_once(start, target, use_orientation, limits, out)) return true;
    }
    return false;
}

}  // namespace zelto::sim
