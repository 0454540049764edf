#!/usr/bin/env python3
"""A tour of the zelto Python module against one controller (or the simulator).

Connects, reads the controller information, enables the arms, reads the
joint limits, runs forward and inverse kinematics, makes a blocking and a
non-blocking move, streams joint targets for one second while watching the
live state, stops a blocking move with an emergency stop from a second
thread, round-trips a tool frame, commands a hand and disables the arms.

Usage: demo.py [CONTROLLER_ADDRESS]   (default 127.0.0.2)
Every step prints OK or FAILED; the exit status is 0 only when all passed.
"""

import math
import sys
import threading
import time

import zelto
from zelto import Arm

LEFT, RIGHT = Arm.LEFT, Arm.RIGHT
steps = 0
failures = 0


def step(what, action):
    """Runs one step; returns its result, or None when it failed."""
    global steps, failures
    steps += 1
    try:
        result = action()
        ok = result is not False
    except zelto.ZeltoError as error:
        result, ok = None, False
        reason = str(error)
    print(f"[{steps:2d}] {what:<58} {'OK' if ok else 'FAILED'}")
    if not ok:
        failures += 1
        if result is None:
            print(f"     reason: {reason}")
    sys.stdout.flush()
    return result if ok else None


def inside(joints, limits, margin=0.05):
    """The joints pulled in from either limit by a share of the range."""
    out = []
    for value, upper, lower in zip(joints, limits.upper, limits.lower):
        room = (upper - lower) * margin
        out.append(min(max(value, lower + room), upper - room))
    return out


def wait_for_joints(robot, arm, target, tolerance=0.01, timeout=15.0, show=False):
    """Polls the state until the arm's joints are within tolerance of target."""
    start = time.monotonic()
    next_print = start
    while time.monotonic() - start < timeout:
        positions = robot.state().arm(arm).positions
        if show and time.monotonic() >= next_print:
            print(f"     t={time.monotonic() - start:5.2f}s " + " ".join(f"{p:8.4f}" for p in positions))
            next_print += 0.25
        if max(abs(p - t) for p, t in zip(positions, target)) <= tolerance:
            return True
        time.sleep(0.01)
    return False


def angle_difference(a, b):
    return math.remainder(a - b, 2 * math.pi)


def poses_match(a, b, tolerance=1e-3):
    return (all(abs(x - y) < tolerance for x, y in zip(a.position, b.position))
            and all(abs(angle_difference(x, y)) < tolerance for x, y in zip(a.euler, b.euler)))


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.2"
    print(f"zelto Python demo, library {zelto.__version__}, controller {address}")
    try:
        robot = zelto.Controller(address)
    except zelto.ZeltoError as error:
        print(f"connect failed: {error}")
        return 1

    with robot:
        step("connect", lambda: True)
        step("state stream delivers robot state", lambda: wait_for_state(robot))
        info = step("controller information", robot.info)
        if info:
            print(f"     robot model {info.robot_model}, controller software {info.software_version}")
        step("enable left arm", lambda: robot.enable(LEFT))
        step("enable right arm", lambda: robot.enable(RIGHT))

        limits = step("read current joint limits (left)", lambda: robot.joint_limits(LEFT))
        if limits is None:
            limits = zelto.JointLimits((1.5,) * 7, (-1.5,) * 7)
        print("     upper " + " ".join(f"{v:8.4f}" for v in limits.upper))
        print("     lower " + " ".join(f"{v:8.4f}" for v in limits.lower))
        step("read default joint limits (left)", lambda: robot.default_joint_limits(LEFT))
        home = inside([0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0], limits)
        right_target = inside([-0.2, 0.4, 0.1, 1.0, -0.1, 0.3, 0.2], limits)

        # Kinematics: fk of a joint vector, ik back from that pose, fk again.
        pose = step("forward kinematics (left)", lambda: robot.forward_kinematics(LEFT, home))
        if pose:
            print(f"     fk position {tuple(round(v, 4) for v in pose.position)} "
                  f"euler {tuple(round(v, 4) for v in pose.euler)}")
            reference = [j + 0.05 for j in home]
            solution = step("inverse kinematics of that pose (left)", lambda: robot.inverse_kinematics(LEFT, pose, reference))
            if solution:
                step("fk of the ik solution reaches the pose within 1e-3",
                     lambda: poses_match(robot.forward_kinematics(LEFT, solution), pose))

        # Moves: blocking, then non-blocking while watching the state.
        step("blocking joint move (left)", lambda: robot.move_joint(LEFT, home, speed=1.0, acceleration=1.0))
        step("left arm is at the target when the move returns", lambda: wait_for_joints(robot, LEFT, home, timeout=0.5))
        sent = time.monotonic()
        step("non-blocking joint move (right) returns at once",
             lambda: robot.move_joint(RIGHT, right_target, speed=0.5, acceleration=0.5, block=False))
        print(f"     returned after {time.monotonic() - sent:.3f} s; right arm joints while it moves:")
        step("right arm arrives (seen in the state stream)",
             lambda: wait_for_joints(robot, RIGHT, right_target, show=True))

        # One second of joint-follow targets at 10 ms, live state alongside.
        states = []
        with robot.subscribe(states.append):
            target = list(home)
            for i in range(1, 101):
                started = time.monotonic()
                target[0] = home[0] + 0.2 * i / 100
                robot.joint_follow(LEFT, target)
                if i % 20 == 0:
                    live = robot.state().left
                    print(f"     target {i:3d}  j1 target {target[0]:.4f}  j1 actual {live.positions[0]:.4f}  "
                          f"velocity {live.velocities[0]:.4f}")
                time.sleep(max(0.0, 0.010 - (time.monotonic() - started)))
        step(f"stream 100 joint-follow targets (left), {len(states)} states seen", lambda: len(states) > 0)
        step("left arm follows to the last target", lambda: wait_for_joints(robot, LEFT, target, timeout=2.0))

        # Emergency stop from this thread while a second thread waits on a blocking move.
        far = inside([home[0] - 1.0, home[1] + 0.5] + home[2:], limits)
        outcome = {}

        def blocking_move():
            try:
                robot.move_joint(LEFT, far, speed=0.2, acceleration=0.2)
                outcome["result"] = "completed"
            except zelto.ZeltoError as error:
                outcome["result"] = str(error)
            outcome["returned_at"] = time.monotonic()

        mover = threading.Thread(target=blocking_move)
        mover.start()
        time.sleep(0.4)
        asked = time.monotonic()
        step("emergency stop (left) while the move runs", lambda: robot.emergency_stop(LEFT))
        stopped = time.monotonic()
        print(f"     the stop took {stopped - asked:.3f} s")
        mover.join(timeout=10)
        print(f"     the blocking move ended: {outcome.get('result')}, "
              f"{outcome.get('returned_at', math.inf) - stopped:.3f} s after the stop")
        step("the blocking move ended with an error",
             lambda: outcome.get("result") != "completed" and outcome.get("returned_at", math.inf) - stopped < 1.0)
        step("a move is refused while stopped",
             lambda: not succeeds(lambda: robot.move_joint(LEFT, home, speed=1.0, acceleration=1.0, block=False)))
        step("release the emergency stop (left)", lambda: robot.release_emergency_stop(LEFT))
        step("moves again after the release", lambda: robot.move_joint(LEFT, home, speed=1.0, acceleration=1.0))

        # Tool frames: define, read back, select, list, delete.
        name = "demo_gripper"
        frame = zelto.Pose((0.0, 0.0, 0.12), (0.0, 0.0, 0.5))
        original = step("read the current tool frame (left)", lambda: robot.current_tool_frame(LEFT))
        if original:
            print(f"     current tool frame: {original.name or '(unnamed)'}")
        step("define tool frame demo_gripper", lambda: robot.set_tool_frame(LEFT, name, frame))
        step("read it back", lambda: poses_match(robot.tool_frame(LEFT, name), frame, 1e-9))
        step("select it", lambda: robot.select_tool_frame(LEFT, name))
        step("it is the current tool frame", lambda: robot.current_tool_frame(LEFT).name == name)
        step("it is listed", lambda: name in robot.tool_frames(LEFT))
        if original and original.name:
            step("select the original tool frame again", lambda: robot.select_tool_frame(LEFT, original.name))
        step("delete it", lambda: robot.delete_tool_frame(LEFT, name))
        step("it is no longer listed", lambda: name not in robot.tool_frames(LEFT))

        step("pava hand position (left)", lambda: robot.pava_set_position(LEFT, [0, 128, 255, 10, 20, 30]))

        step("disable left arm", lambda: robot.disable(LEFT))
        step("disable right arm", lambda: robot.disable(RIGHT))
        step("a disabled arm refuses motion",
             lambda: not succeeds(lambda: robot.move_joint(RIGHT, right_target, block=False)))
    step("disconnect", lambda: robot.closed)

    if failures == 0:
        print(f"demo finished: all {steps} steps OK")
        return 0
    print(f"demo finished: {failures} of {steps} steps FAILED")
    return 1


def wait_for_state(robot, timeout=3.0):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        state = robot.state()
        if state.timestamp != 0 or state.left.names[0]:
            return True
        time.sleep(0.01)
    return False


def succeeds(action):
    try:
        action()
        return True
    except zelto.ZeltoError:
        return False


if __name__ == "__main__":
    sys.exit(main())
