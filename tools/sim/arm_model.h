// Forward and inverse kinematics of one arm: the serial chain built from the
// model file's Denavit-Hartenberg rows, extended by the selected tool frame.
#ifndef ZELTO_TOOLS_SIM_ARM_MODEL_H
#define ZELTO_TOOLS_SIM_ARM_MODEL_H

#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <memory>

#include "joints.h"
#include "model_file.h"

namespace zelto::sim {

class ArmModel {
public:
    explicit ArmModel(const ArmParameters& parameters);
    ArmModel(const ArmModel&) = delete;
    ArmModel& operator=(const ArmModel&) = delete;

    const ArmParameters& parameters() const { return parameters_; }

    // Pose of the tool point (flange composed with the tool frame) in the base.
    void set_tool(const KDL::Frame& tool);
    KDL::Frame forward(const Joints& q) const;

    // Joint positions within `limits` that put the tool point at `target`
    // (position only when `use_orientation` is false).  The first attempt starts
    // at `seed`; when it fails, a bounded number of perturbed seeds follow.
    bool inverse(const Joints& seed, const KDL::Frame& target, bool use_orientation, const JointLimits& limits,
                 Joints& out) const;

    // The farthest the tool point can be from the base origin: every link
    // (and the tool frame) stretched in one line.  A target beyond it has no
    // solution whatever the limits.
    double reach() const;

    // One attempt from `seed` only: used along a path, where the solution has
    // to stay close to the previous one.
    bool inverse_near(const Joints& seed, const KDL::Frame& target, bool use_orientation, const JointLimits& limits,
                      Joints& out) const;

private:
    bool solve_once(const Joints& seed, const KDL::Frame& target, bool use_orientation, const JointLimits& limits,
                    Joints& out) const;
    void rebuild();

    ArmParameters parameters_;
    KDL::Frame tool_ = KDL::Frame::Identity();
    KDL::Chain chain_;
    std::unique_ptr<KDL::ChainFkSolverPos_recursive> fk_;
    std::unique_ptr<KDL::ChainIkSolverPos_LMA> ik_pose_;
    std::unique_ptr<KDL::ChainIkSolverPos_LMA> ik_position_;
};

}  // namespace zelto::sim

#endif
