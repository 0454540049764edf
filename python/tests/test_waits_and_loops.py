"""Waiting for state, settling, fixed-rate loops and recordings, against the fake controller."""

import logging
import threading
import time

import pytest

import zelto
from zelto import Arm

from conftest import FakeController, state_message

QUIET_ADDRESS = "127.0.4.5"  # used by this test only

J = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]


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
    assert array.shape == (len(samples), 15)
    assert numpy.allclose(array[:, 1], [sample.left[0] for sample in samples])
    assert numpy.allclose(array[:, 8:], 0.0)
