"""Moves, follow targets and an emergency stop beside a blocking move."""

import threading
import time

import pytest

import zelto
from zelto import Arm, Pose

from conftest import services_before_marker

J = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.move_joint(Arm.LEFT, J),
     {"service": "left_movej", "joints": J, "speed": 0.5, "acce": 0.5, "block": True}),
    (lambda r: r.move_joint(Arm.RIGHT, tuple(J), speed=1.0, acceleration=0.25, block=False),
     {"service": "right_movej", "joints": J, "speed": 1.0, "acce": 0.25, "block": False}),
    (lambda r: r.move_pose(Arm.LEFT, (0.4, 0.0, 0.3)),
     {"service": "left_movejp", "position": {"x": 0.4, "y": 0, "z": 0.3}, "speed": 0.5, "acce": 0.5, "block": True}),
    (lambda r: r.move_linear(Arm.RIGHT, Pose((0.4, 0.1, 0.3), (3.0, 0.0, 0.5)), speed=0.1, block=False),
     {"service": "right_movel", "position": {"x": 0.4, "y": 0.1, "z": 0.3}, "euler": {"x": 3.0, "y": 0, "z": 0.5},
      "speed": 0.1, "acce": 0.5, "block": False}),
    (lambda r: r.joint_follow(Arm.LEFT, J), {"service": "left_joint_follow", "joints": J}),
    (lambda r: r.pose_follow(Arm.RIGHT, ((0.4, 0.1, 0.3), (3.0, 0.0, 0.5))),
     {"service": "right_pose_follow", "position": {"x": 0.4, "y": 0.1, "z": 0.3},
      "euler": {"x": 3.0, "y": 0, "z": 0.5}}),
])
def test_motion_requests(fake, robot, call, expected):
    call(robot)
    assert fake.wait_for(expected["service"]) == [expected]


@pytest.mark.parametrize("call", [
    lambda r: r.move_joint(Arm.LEFT, J[:6]),
    lambda r: r.joint_follow(Arm.LEFT, J + [0.8]),
    lambda r: r.move_pose(Arm.LEFT, (0.4, 0.0)),
    lambda r: r.pose_follow(Arm.LEFT, (0.4, 0.0, 0.3)),  # a follow target needs angles
])
def test_malformed_targets_are_refused_before_sending(fake, robot, call):
    with pytest.raises(ValueError):
        call(robot)
    assert services_before_marker(fake, robot) == []


def test_follow_targets_do_not_wait_for_an_answer(fake, robot):
    # The fake never answers follow targets; a wait would take a time-out.
    started = time.monotonic()
    for i in range(50):
        robot.joint_follow(Arm.LEFT, [i / 100] * 7)
    assert time.monotonic() - started < 0.5
    assert len(fake.wait_for("left_joint_follow", 50)) == 50


def test_emergency_stop_from_a_second_thread_during_a_blocking_move(fake, robot):
    fake.delays["left_movej"] = 1.5
    outcome = {}

    def move():
        started = time.monotonic()
        try:
            robot.move_joint(Arm.LEFT, J)
            outcome["error"] = None
        except zelto.ZeltoError as error:
            outcome["error"] = error
        outcome["took"] = time.monotonic() - started

    mover = threading.Thread(target=move)
    mover.start()
    fake.wait_for("left_movej")
    started = time.monotonic()
    robot.emergency_stop(Arm.LEFT)
    stop_took = time.monotonic() - started
    move_still_waiting = mover.is_alive()
    mover.join(timeout=5)

    assert stop_took < 0.5
    assert move_still_waiting
    assert not mover.is_alive()
    # The fake answered the move after the stop took effect.
    assert isinstance(outcome["error"], zelto.RefusedError)
    assert outcome["took"] >= 1.4


def test_closing_from_another_thread_ends_a_waiting_move(fake):
    fake.delays["left_movej"] = None  # never answered
    robot = zelto.Controller(fake.address)
    outcome = {}

    def move():
        try:
            robot.move_joint(Arm.LEFT, J)
        except zelto.ZeltoError as error:
            outcome["error"] = error

    mover = threading.Thread(target=move)
    mover.start()
    fake.wait_for("left_movej")
    robot.close()
    mover.join(timeout=2)
    assert not mover.is_alive()
    assert isinstance(outcome["error"], zelto.ConnectionLostError)


def test_both_arm_moves_run_at_once_and_one_failure_stops_the_other(fake, robot):
    fake.delays["left_movej"] = 0.3
    fake.delays["right_movej"] = 0.3
    started = time.monotonic()
    robot.move_joint_both(J, [-v for v in J])
    assert 0.25 < time.monotonic() - started < 0.55  # one move's time, not two
    assert fake.wait_for("right_movej")[0]["joints"] == [-v for v in J]

    # The left move is still on its way when the right arm is refused; the
    # stop that this engages ends it (the fake answers it after the stop).
    fake.delays["left_movejp"] = 0.3
    fake.handlers["right_movejp"] = lambda request: {"success": False, "message": "Arm is not enabled"}
    pose = ((0.4, 0.1, 0.3), (3.0, 0.0, 0.5))
    with pytest.raises(zelto.RefusedError,
                       match="^right arm: Arm is not enabled; emergency stop of the left arm engaged$"):
        robot.move_pose_both(pose, pose)
    assert fake.wait_for("left_emergency_stop")[0]["data"] is True
