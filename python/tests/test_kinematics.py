"""Forward and inverse kinematics and joint limits."""

import pytest

import zelto
from zelto import Arm, JointLimits, Pose

from conftest import fk

J = [0.1, -0.2, 0.3, 0.4, -0.5, 0.6, 0.7]


def test_fk_ik_round_trip(fake, robot):
    pose = robot.forward_kinematics(Arm.RIGHT, J)
    position, euler = fk(J)
    assert pose == Pose((position["x"], position["y"], position["z"]), (euler["x"], euler["y"], euler["z"]))
    assert pose.position.x == pytest.approx(0.8)

    reference = [0.0] * 6 + [J[6]]
    assert robot.inverse_kinematics(Arm.RIGHT, pose, reference) == pytest.approx(tuple(J))
    request = fake.wait_for("right_ik")[0]
    assert request["joints"] == reference
    # Both checks read the arm's limits first.
    assert fake.services().count("right_get_joint_limit") == 2


def test_fk_refuses_joints_outside_the_limits_without_asking(fake, robot):
    with pytest.raises(zelto.InvalidArgumentError) as raised:
        robot.forward_kinematics(Arm.LEFT, [0.0, 0.0, 3.5, 0.0, 0.0, 0.0, 0.0])
    assert str(raised.value) == "Joint angle out of limit"
    assert "left_fk" not in fake.services()


def test_ik_solution_outside_the_limits_raises(fake, robot):
    fake.limits["left"] = ([1.0] * 7, [-1.0] * 7)
    with pytest.raises(zelto.InvalidArgumentError, match="out of joint limits"):
        robot.inverse_kinematics(Arm.LEFT, Pose((2.0, 0.0, 0.0), (0.0, 0.0, 0.0)), [0.0] * 7)


def test_joint_limits_round_trip(fake, robot):
    limits = JointLimits(tuple(0.5 + i for i in range(7)), tuple(-0.5 - i for i in range(7)))
    robot.set_joint_limits(Arm.LEFT, limits)
    assert fake.wait_for("left_set_joint_limit")[0]["upper_limits"] == list(limits.upper)
    assert robot.joint_limits(Arm.LEFT) == limits
    assert robot.default_joint_limits(Arm.LEFT) == JointLimits((3.0,) * 7, (-3.0,) * 7)
    assert robot.joint_limits(Arm.RIGHT) == JointLimits((3.0,) * 7, (-3.0,) * 7)


def test_limits_need_seven_values_each(fake, robot):
    with pytest.raises(ValueError):
        robot.set_joint_limits(Arm.LEFT, ([1.0] * 7, [-1.0] * 6))
    assert fake.services() == []
