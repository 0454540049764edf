"""Older spellings reach the same operation, and read the same values, as the names they stand for."""

import dataclasses
import io
import os
import pickle
import subprocess

import pytest

import zelto
from zelto import Arm

from test_monitor import stream_until

J = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]
POSE = ((0.4, 0.1, 0.3), (3.0, 0.0, 0.5))

# (name, older spelling, arguments)
METHODS = [
    ("set_zero", "zero", (Arm.RIGHT,)),
    ("forward_kinematics", "fk", (Arm.LEFT, J)),
    ("inverse_kinematics", "ik", (Arm.RIGHT, POSE, J)),
    ("pava_set_position", "set_pava_position", (Arm.LEFT, [1, 2, 3, 4, 5, 6])),
    ("pava_set_velocity", "set_pava_velocity", (Arm.RIGHT, [6, 5, 4, 3, 2, 1])),
    ("pava_set_effort", "set_pava_effort", (Arm.LEFT, [9, 8, 7, 6, 5, 4])),
    ("tesk_set_position", "set_tesk_position", (Arm.RIGHT, list(range(10)))),
    ("tesk_set_velocity", "set_tesk_velocity", (Arm.LEFT, list(range(10, 20)))),
    ("tesk_set_effort", "set_tesk_effort", (Arm.RIGHT, list(range(20, 30)))),
    ("morv_set_all_position", "set_morv_position", (Arm.LEFT, list(range(100, 116)))),
    ("morv_set_series_position", "set_morv_finger_position", (Arm.RIGHT, 3, [5, 6, 7, 8, 9])),
]


@pytest.mark.parametrize("name, alias, args", METHODS, ids=[m[1] for m in METHODS])
def test_an_older_method_name_sends_what_the_name_sends(fake, robot, name, alias, args):
    results, sent = [], []
    for method in (name, alias):
        before = len(fake.requests)
        results.append(getattr(robot, method)(*args))
        sent.append(fake.requests[before:])
    assert sent[0], f"{name} sent nothing"
    assert sent[1] == sent[0]
    assert results[1] == results[0]


def test_an_older_method_name_reaches_a_subclass_s_override_of_the_name(fake):
    class Logged(zelto.Controller):
        def forward_kinematics(self, arm, joints):
            return ("logged", super().forward_kinematics(arm, joints))

    with Logged(fake.address, command_only=True) as robot:
        assert robot.fk(Arm.LEFT, J) == robot.forward_kinematics(Arm.LEFT, J)
        assert robot.fk(Arm.LEFT, J)[0] == "logged"


def test_older_state_names_read_the_same_values(fake, robot):
    assert zelto.RobotState is zelto.State and zelto.Monitor is zelto.Subscription
    assert zelto.RecordedSample is zelto.JointSample
    received = []
    with robot.monitor(received.append) as subscription:
        assert isinstance(subscription, zelto.Subscription)
        stream_until(fake, received, lambda r: r)
    arm = received[-1].right
    assert arm.header == (received[-1].timestamp, 500, "right_base")
    assert (arm.stamp_sec, arm.stamp_nanosec, arm.frame_id) == arm.header
    assert arm.pose == zelto.Pose(arm.position, arm.euler) == ((0.4, 0.2, 0.3), (3.14, 0.0, 0.0))


def test_a_state_record_keeps_its_older_fields_and_saves_as_before(fake, robot):
    # A record field reachable under two names would overlap another, and
    # NumPy cannot describe (so np.save cannot write) overlapping fields.
    numpy = pytest.importorskip("numpy")
    stream_until(fake, None, lambda _: robot.state().timestamp != 0)
    record = robot.read_state_into(zelto.new_state_record())
    left = record["left"]
    assert int(left["stamp_sec"]) == int(record["timestamp"]) and int(left["stamp_nanosec"]) == 500
    assert left["frame_id"] == b"left_base"
    saved = io.BytesIO()
    numpy.save(saved, record)
    saved.seek(0)
    loaded = numpy.load(saved)
    assert loaded.dtype == record.dtype

    def fields_only(value):  # the bytes of the fields, the padding left zero
        copy = zelto.new_state_record()
        copy[...] = value
        return copy.tobytes()
    assert fields_only(loaded) == fields_only(record)


def test_an_arm_state_is_made_and_replaced_with_its_older_fields():
    joints = tuple(float(v) for v in J)
    pose = zelto.Pose(zelto.Position(0.4, 0.1, 0.3), zelto.Euler(3.0, 0.0, 0.5))
    common = dict(names=("j",) * 7, positions=joints, velocities=joints, efforts=joints, temperatures=joints,
                  orientation=zelto.Orientation(1.0, 0.0, 0.0, 0.0))
    older = zelto.ArmState(**common, stamp_sec=7, stamp_nanosec=8, frame_id="base", pose=pose)
    newer = zelto.ArmState(**common, header=zelto.Header(7, 8, "base"), position=pose.position, euler=pose.euler)
    assert older == newer and older.pose == pose and older.header == (7, 8, "base")
    moved = dataclasses.replace(older, pose=zelto.Pose(zelto.Position(1.0, 2.0, 3.0), pose.euler))
    assert moved.position == (1.0, 2.0, 3.0) and moved.euler == pose.euler and moved.header == older.header
    assert dataclasses.replace(older, stamp_sec=9).header == (9, 8, "base")
    assert dataclasses.replace(older, frame_id="tool").header == (7, 8, "tool")
    with pytest.raises(TypeError, match="header"):
        zelto.ArmState(**common, stamp_sec=7, position=pose.position, euler=pose.euler)
    with pytest.raises(TypeError, match="euler"):
        zelto.ArmState(**common, header=zelto.Header(7, 8, "base"), position=pose.position)


def test_an_arm_state_pickled_with_the_older_fields_loads_whole(monkeypatch):
    joints = (0.5,) * 7
    arm = zelto.ArmState(names=("j",) * 7, positions=joints, velocities=joints, efforts=joints,
                         temperatures=joints, header=zelto.Header(7, 8, "base"),
                         position=zelto.Position(0.4, 0.1, 0.3), euler=zelto.Euler(3.0, 0.0, 0.5),
                         orientation=zelto.Orientation(1.0, 0.0, 0.0, 0.0))
    # What an ArmState pickled while its stamp and pose were flat fields holds.
    older = dict(names=arm.names, positions=joints, velocities=joints, efforts=joints, temperatures=joints,
                 stamp_sec=7, stamp_nanosec=8, frame_id="base", pose=arm.pose, orientation=arm.orientation)
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        with monkeypatch.context() as patch:
            patch.setattr(zelto.ArmState, "__getstate__", lambda self: dict(older), raising=False)
            pickled = pickle.dumps(arm, protocol)
        loaded = pickle.loads(pickled)
        assert loaded == arm and loaded.stamp_sec == 7 and loaded.pose == arm.pose
        assert pickle.loads(pickle.dumps(arm, protocol)) == arm


J_TEXT = [str(v) for v in J]
POSE_TEXT = [str(v) for v in POSE[0] + POSE[1]]

# (name with its arguments, the older spelling with the same arguments)
COMMANDS = [
    (["move-joint", "left", *J_TEXT, "--acceleration", "0.25"], ["movej", "left", *J_TEXT, "--acce", "0.25"]),
    (["move-pose", "right", *POSE_TEXT[:3]], ["movep", "right", *POSE_TEXT[:3]]),
    (["move-linear", "left", *POSE_TEXT], ["movel", "left", *POSE_TEXT]),
    (["forward-kinematics", "left", *J_TEXT], ["fk", "left", *J_TEXT]),
    (["inverse-kinematics", "right", *POSE_TEXT, "--reference", *J_TEXT],
     ["ik", "right", *POSE_TEXT, "--ref", *J_TEXT]),
    (["emergency-stop", "left"], ["estop", "left"]),
    (["release-emergency-stop", "right"], ["release", "right"]),
    (["set-zero", "right"], ["zero", "right"]),
    (["joint-limits", "get", "left"], ["limits", "get", "left"]),
    (["joint-limits", "default", "right"], ["limits", "default", "right"]),
]


@pytest.mark.parametrize("command, alias", COMMANDS, ids=[c[1][0] + " " + c[1][1] for c in COMMANDS])
def test_an_older_command_name_sends_what_the_name_sends(fake, command, alias):
    program = os.environ.get("ZELTO_CLI")
    if not program:
        pytest.skip("ZELTO_CLI is not set")
    outputs, sent = [], []
    for argv in (command, alias):
        before = len(fake.requests)
        result = subprocess.run([program, "--controller", fake.address, "--json", *argv], capture_output=True,
                                text=True, timeout=30)
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout)
        sent.append(fake.requests[before:])
    assert sent[0], f"{command[0]} sent nothing"
    assert sent[1] == sent[0]
    assert outputs[1] == outputs[0]
