"""Waiting for state, settling, fixed-rate loops and recordings, against the fake controller."""

import json
import logging
import os
import resource
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zelto
from zelto import Arm

from conftest import FakeController, state_message

QUIET_ADDRESS = "127.0.4.5"  # used by this test only

J = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]


def assert_eventually(condition, timeout=2.0):
    """Waits (bounded) until condition() holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "not within %.1f s" % timeout
        time.sleep(0.005)


def send_later(fake, delay, *messages, repeats=10):
    """Sends the messages after a delay, the last one `repeats` times (20 ms
    apart), since one datagram may be lost on a busy loopback."""
    def send():
        time.sleep(delay)
        for message in messages[:-1]:
            fake.send_state(message)
        for _ in range(repeats):
            fake.send_state(messages[-1])
            time.sleep(0.02)
    sender = threading.Thread(target=send)
    sender.start()
    return sender


def test_wait_for_state_returns_the_first_state_and_times_out_without_one():
    # A controller no earlier test streamed from: the library keeps each
    # controller's latest state for the process, and a new connection starts
    # from it.
    fake = FakeController(QUIET_ADDRESS)
    try:
        with zelto.Controller(QUIET_ADDRESS) as robot:
            with pytest.raises(zelto.CommandTimeoutError, match="no state within 50 ms"):
                robot.wait_for_state(0.05)
            sender = send_later(fake, 0.05, state_message(7, J))
            state = robot.wait_for_state(5.0)
            sender.join()
            assert state.timestamp == 7 and state.left.positions == pytest.approx(J)
    finally:
        fake.close()


def test_wait_for_next_state_waits_for_a_new_one(fake, robot):
    stamp = int(time.monotonic() * 1000)  # unlike any state an earlier test sent
    sender = send_later(fake, 0.05, state_message(stamp, J))
    assert robot.wait_for_next_state(5.0).timestamp == stamp
    sender.join()


def test_the_longest_timeouts_wait_instead_of_ending_at_once(fake, robot):
    # Beyond the clock's range in nanoseconds, and beyond int64 milliseconds.
    for timeout in (1e10, 1e20):
        stamp = int(time.monotonic() * 1000)
        sender = send_later(fake, 0.05, state_message(stamp, J))
        assert robot.wait_for_next_state(timeout).timestamp == stamp
        sender.join()
    ticks = robot.loop(200, 1e20)
    assert [tick.index for tick, _ in zip(ticks, range(3))] == [0, 1, 2]


def test_keyboard_interrupt_ends_a_move_the_controller_never_answers(fake, robot):
    import os
    import signal
    fake.delays["left_movej"] = None
    sent = {}

    def fire():
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, fire)
    timer.start()
    with pytest.raises(KeyboardInterrupt, match="emergency stop of the left arm engaged"):
        robot.move_joint(Arm.LEFT, J)
    arrived = time.monotonic()
    timer.join()
    assert arrived - sent["at"] < 0.1
    assert fake.estopped["left"]
    # A KeyboardInterrupt of the program's own, later, claims no stop.
    with pytest.raises(KeyboardInterrupt) as raised:
        with zelto.Controller(fake.address):
            raise KeyboardInterrupt
    assert raised.value.args == ()


# A program that commanded the left arm, then runs Python code when Ctrl-C
# comes: the KeyboardInterrupt is raised there, not by a library call, and the
# program ends at once.  How it ends: leaving a `with` block, closing the
# controller in `finally`, leaving it to interpreter exit, or a follow loop
# whose body is Python code.
INTERRUPTED_CHILD = textwrap.dedent("""
    import sys, time
    import zelto
    from zelto import Arm

    J = [0.1] * 7

    def python_code():
        print("ready", flush=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pass

    address, ending = sys.argv[1], sys.argv[2]
    if ending == "with":
        with zelto.Controller(address) as robot:
            robot.move_joint(Arm.LEFT, J, block=False)
            python_code()
    elif ending == "loop":
        with zelto.Controller(address) as robot:
            for tick in robot.loop(200, 10.0):
                robot.joint_follow(Arm.LEFT, J)
                if tick.index == 0:
                    print("ready", flush=True)
                sum(range(20000))
    elif ending == "finally":
        robot = zelto.Controller(address)
        try:
            robot.move_joint(Arm.LEFT, J, block=False)
            python_code()
        finally:
            robot.close()
    else:
        robot = zelto.Controller(address)
        robot.move_joint(Arm.LEFT, J, block=False)
        python_code()
""")


@pytest.mark.parametrize("ending, names_the_stop", [("with", True), ("loop", True), ("finally", False),
                                                    ("exit", False)])
def test_ctrl_c_in_python_code_stops_the_arm_before_the_connection_closes(fake, ending, names_the_stop):
    import signal
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for run in range(10):
        fake.clear_requests()
        fake.estopped["left"] = False
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, fake.address, ending],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            line = child.stdout.readline()
            assert line == "ready\n", child.stderr.read() if not line else line
            time.sleep(0.002 * run)  # the signal lands at varied points of the Python code
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == -signal.SIGINT, err
        assert "left_emergency_stop" in fake.services(), f"run {run}: no stop sent\n{err}"
        if names_the_stop:
            assert "KeyboardInterrupt: interrupted; emergency stop of the left arm engaged" in err, f"run {run}"


def test_wait_until_settled_needs_the_target_at_rest(fake, robot):
    moving = state_message(1, J)
    at_rest = state_message(2, J)
    for arm in at_rest["left"], at_rest["right"]:
        arm["joints"]["velocities"] = [0.0] * 7
    sender = send_later(fake, 0.05, moving, at_rest)
    assert robot.wait_until_settled(Arm.LEFT, J, timeout=5.0).timestamp == 2
    sender.join()
    with pytest.raises(zelto.CommandTimeoutError, match="left arm did not settle"):
        robot.wait_until_settled(Arm.LEFT, [0.0] * 7, timeout=0.05)
    with pytest.raises(ValueError):
        robot.wait_until_settled(Arm.LEFT, [0.0] * 5)


@pytest.mark.parametrize("tolerance, settles", [
    ({"position_tolerance": 0.02}, True),
    ({"tolerance": 0.02}, True),  # the older spelling
    ({"position_tolerance": 0.005}, False),
])
def test_wait_until_settled_takes_the_position_tolerance_by_either_name(fake, robot, tolerance, settles):
    near = state_message(3, [v + 0.01 for v in J])
    for arm in near["left"], near["right"]:
        arm["joints"]["velocities"] = [0.0] * 7
    sender = send_later(fake, 0.05, near, repeats=25)
    try:
        if settles:
            assert robot.wait_until_settled(Arm.LEFT, J, timeout=5.0, **tolerance).timestamp == 3
        else:
            with pytest.raises(zelto.CommandTimeoutError):
                robot.wait_until_settled(Arm.LEFT, J, timeout=0.3, **tolerance)
    finally:
        sender.join()


def test_wait_until_settled_refuses_both_names_of_the_tolerance(robot):
    with pytest.raises(TypeError, match="not both"):
        robot.wait_until_settled(Arm.LEFT, J, position_tolerance=0.1, tolerance=0.1, timeout=0.01)


def test_loop_ticks_for_its_duration(robot):
    ticks = list(robot.loop(200, 0.1))
    assert ticks[0].index == 0 and ticks[0].time == 0.0
    assert all(b.index > a.index for a, b in zip(ticks, ticks[1:]))
    assert ticks[-1].index < 20 and len(ticks) + ticks[-1].overruns >= 1


def test_loop_ends_with_the_reason_of_a_refused_follow_target(fake, robot):
    fake.handlers["left_joint_follow"] = lambda request: {"success": False, "error": "Arm is not enabled"}
    ticks = 0
    with pytest.raises(zelto.RefusedError, match="Arm is not enabled"):
        for _ in robot.loop(200, 5.0):
            robot.joint_follow(Arm.LEFT, J)
            ticks += 1
    assert 0 < ticks < 1000
    assert robot.follow_refusals(Arm.LEFT).reason == "Arm is not enabled"


def test_loop_realtime_options_are_granted_for_the_loop_and_put_back(robot):
    if os.geteuid() != 0:
        pytest.skip("SCHED_FIFO needs root here (the refused path is tested below)")
    cpu = sorted(os.sched_getaffinity(0))[0]
    before = os.sched_getaffinity(0)
    loop = robot.loop(500, 0.05, fifo_priority=5, cpus=[cpu], lock_memory=True, require_realtime=True)
    seen = set()
    for _ in loop:
        seen.add((os.sched_getscheduler(0), tuple(os.sched_getaffinity(0))))
    report = loop.realtime
    assert report.all_granted, report
    assert report.scheduling == zelto.RealtimeSetting(True, True, "SCHED_FIFO priority 5")
    assert seen == {(os.SCHED_FIFO, (cpu,))}
    assert os.sched_getscheduler(0) == os.SCHED_OTHER and os.sched_getaffinity(0) == before


REFUSED_LOOP = """
import json, logging, sys, zelto
logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
robot = zelto.Controller(sys.argv[1], command_only=True)
loop = robot.loop(200, 0.02, fifo_priority=10, lock_memory=True)
ticks = len(list(loop))
try:
    robot.loop(200, 0.02, fifo_priority=10, require_realtime=True)
    required = "no error"
except zelto.RealtimeError as error:
    required = str(error)
print(json.dumps({"ticks": ticks, "report": loop.realtime, "required": required}))
"""


def drop_privilege():
    resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))
    resource.setrlimit(resource.RLIMIT_MEMLOCK, (0, 0))
    if os.geteuid() == 0:
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)


def test_loop_realtime_refusals_are_reported_logged_or_raised(fake):
    done = subprocess.run([sys.executable, "-c", REFUSED_LOOP, fake.address], preexec_fn=drop_privilege,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    scheduling, affinity, memory = result["report"]
    assert result["ticks"] > 0  # not required: the loop ran without them
    assert scheduling[:2] == [True, False] and "raise rtprio to at least 10" in scheduling[2]
    assert affinity == [False, False, ""]
    assert memory[:2] == [True, False] and "raise memlock" in memory[2]
    assert "real-time options refused: scheduling: SCHED_FIFO priority 10" in done.stderr
    assert result["required"].startswith("real-time set-up refused: scheduling: SCHED_FIFO priority 10: ")


def test_loop_overruns_are_logged(robot, caplog):
    with caplog.at_level(logging.WARNING, logger="zelto"):
        for tick in robot.loop(1000, 0.02):
            if tick.index == 2:
                time.sleep(0.005)
    assert any("overruns" in record.getMessage() for record in caplog.records)


def test_recording_marks_a_gap_and_converts_to_numpy(fake, robot, tmp_path):
    with robot.record(gap=0.05) as recording:
        for stamp in range(1, 6):
            fake.send_state(state_message(stamp, [stamp / 10] * 7))
            time.sleep(0.005)
        time.sleep(0.15)
        for stamp in range(6, 9):
            fake.send_state(state_message(stamp, J))
            time.sleep(0.005)
        time.sleep(0.1)
    samples = recording.samples()
    # A datagram lost on a busy loopback is a missing row, not a failure.
    before = sum(1 for sample in samples if sample.left[0] <= 0.5 + 1e-9 and sample.left[1] == sample.left[0])
    assert before >= 3 and len(samples) - before >= 2
    assert [gap[0] for gap in recording.gaps()] == [before]
    path = tmp_path / "joints.csv"
    recording.write_csv(path)
    lines = path.read_text().splitlines()
    assert lines[0].startswith("time_s,left_j1,") and lines[0].endswith(",right_j7,gap_s")
    assert len(lines) == 1 + len(samples)  # no invented rows
    gaps = [float(line.rsplit(",", 1)[1]) for line in lines[1:]]
    assert gaps[before] >= 0.1 and gaps[:before] + gaps[before + 1:] == [0.0] * (len(samples) - 1)
    numpy = pytest.importorskip("numpy")
    array = recording.to_numpy()
    assert array.shape == (len(samples), 16) and recording.columns()[-1] == "gap_s"
    assert numpy.allclose(array[:, 1], [sample.left[0] for sample in samples])
    assert numpy.allclose(array[:, 8:15], 0.0)


def test_recording_keeps_fields_by_name_and_the_targets_sent(fake, robot):
    with robot.record(fields=["left.tool_position", "positions"]) as recording:
        fake.send_state(state_message(1, [0.0] * 7))
        assert_eventually(lambda: len(recording.samples()) == 1)
        robot.joint_follow(Arm.LEFT, J)
        robot.pose_follow(Arm.RIGHT, ((0.4, 0.2, 0.35), (3.14, 0.0, 0.0)))
        for stamp in (2, 3):
            fake.send_state(state_message(stamp, [0.2] * 7))
        assert_eventually(lambda: len(recording.samples()) == 3)
    columns = recording.columns()
    assert columns[:5] == ["time_s", "left_tool_x", "left_tool_y", "left_tool_z", "left_j1"]
    assert "left_target_j7" in columns and "right_target_rz" in columns and "left_target_x" not in columns
    targets = recording.targets()
    assert [(t.arm, t.kind) for t in targets] == [(Arm.LEFT, "joint_follow"), (Arm.RIGHT, "pose_follow")]
    assert targets[0].joints == tuple(J) and targets[1].pose.position == (0.4, 0.2, 0.35)
    samples = recording.samples()
    assert samples[0].time < targets[0].time < targets[1].time < samples[1].time  # one clock
    tracking = recording.joint_tracking(Arm.LEFT)
    assert tracking.rows == 2
    assert tracking.max == pytest.approx([abs(0.2 - j) for j in J])
    assert recording.joint_tracking(Arm.RIGHT).rows == 0
    with pytest.raises(zelto.InvalidArgumentError, match="no right tool_position"):
        recording.tool_tracking(Arm.RIGHT)
    numpy = pytest.importorskip("numpy")
    array = recording.to_numpy()
    assert numpy.isnan(array[0, columns.index("left_target_j1")])  # before the first target: empty
    assert array[2, columns.index("left_target_j1")] == pytest.approx(J[0])
    with pytest.raises(zelto.InvalidArgumentError, match="unknown state field"):
        robot.record(fields=["hand"])
