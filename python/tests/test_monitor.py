"""The state snapshot and state monitors."""

import logging
import threading
import time

import pytest

import zelto
from zelto import Arm

from conftest import state_message

J = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7]


def stream_until(fake, received, predicate, timeout=10.0, positions=J):
    """Sends states with rising time stamps until `predicate(received)` holds.
    Datagrams to the library's wildcard state port may be lost (another
    process on this machine may hold the port too), so it keeps sending."""
    deadline = time.monotonic() + timeout
    stamp = int(time.monotonic() * 1000)
    while time.monotonic() < deadline:
        stamp += 1
        fake.send_state(state_message(stamp, positions))
        time.sleep(0.02)
        if predicate(received):
            return stamp
    raise AssertionError(f"condition not met within {timeout} s")


def test_state_is_a_snapshot(fake, robot):
    before = robot.state()
    assert before.timestamp == 0 and before.left.positions == (0.0,) * 7
    stream_until(fake, None, lambda _: robot.state().timestamp != 0)
    state = robot.state()
    assert isinstance(state, zelto.State)
    assert state.left.positions == pytest.approx(J)
    assert state.left.names[0] == "left_joint1" and state.right.names[6] == "right_joint7"
    assert state.arm(Arm.LEFT).header.frame_id == "left_base"
    assert (state.left.position, state.left.euler) == ((0.4, 0.2, 0.3), (3.14, 0.0, 0.0))
    assert state.left.orientation == (1.0, 0.0, 0.0, 0.0)
    assert state.left.temperatures[6] == 36.0
    assert state.left.header[:2] == (state.timestamp, 500)
    assert before.timestamp == 0  # the earlier snapshot did not change


def test_a_state_record_holds_what_the_readable_state_holds(fake, robot):
    numpy = pytest.importorskip("numpy")
    record = zelto.new_state_record()
    assert robot.read_state_into(record) is record
    assert record["timestamp"] == 0 and record["received_ns"] == 0 and not record["left"]["positions"].any()
    stream_until(fake, None, lambda _: robot.state().timestamp != 0)
    before_read = time.monotonic_ns()
    robot.read_state_into(record)
    state = robot.state()
    assert int(record["timestamp"]) == state.timestamp
    assert 0 < int(record["received_ns"]) <= before_read
    assert int(record["received_ns"]) / 1e9 == pytest.approx(state.received_at, abs=1e-6)
    assert int(record["received_ns"]) / 1e9 == pytest.approx(state.received_at)
    for side in ("left", "right"):
        arm, fields = getattr(state, side), record[side]
        for name in ("positions", "velocities", "efforts", "temperatures"):
            numpy.testing.assert_array_equal(fields[name], getattr(arm, name))
        assert [n.decode() for n in fields["names"]] == list(arm.names)
        stamp = (int(fields["stamp_sec"]), int(fields["stamp_nanosec"]), fields["frame_id"].item().decode())
        assert stamp == arm.header
        assert tuple(fields["position"]) == arm.position and tuple(fields["euler"]) == arm.euler
        assert tuple(fields["orientation"]) == arm.orientation
    # Only a record of the state type is filled.
    for wrong in (numpy.zeros(3), numpy.zeros(2, dtype=zelto.state_dtype()), b"x" * zelto.state_dtype().itemsize):
        with pytest.raises(ValueError):
            robot.read_state_into(wrong)


def test_monitor_delivers_states_on_the_library_thread(fake, robot):
    received = []
    threads = set()

    def callback(state):
        threads.add(threading.get_ident())
        received.append(state)

    with robot.subscribe(callback) as monitor:
        assert monitor.active
        stream_until(fake, received, lambda r: len(r) >= 3)
    assert not monitor.active
    assert all(isinstance(s, zelto.State) for s in received)
    assert received[-1].left.positions == pytest.approx(J)
    stamps = [s.timestamp for s in received]
    assert stamps == sorted(stamps)
    assert threading.get_ident() not in threads


def test_a_monitor_nobody_keeps_delivers_until_the_controller_closes(fake, robot):
    import gc
    received = []
    robot.subscribe(received.append)  # the Monitor is dropped at once
    gc.collect()
    stream_until(fake, received, lambda r: len(r) >= 3)
    watched = []
    with zelto.Controller(fake.address) as watcher, watcher.monitor(watched.append):
        robot.close()
        count, before = len(received), len(watched)
        # The watcher's monitor runs on the same state thread: once it had two
        # states sent after the close, the closed one would have had them too.
        stream_until(fake, watched, lambda w: len(w) >= before + 2)
    assert len(received) == count


def test_a_callback_that_raises_is_logged_and_delivery_goes_on(fake, robot, caplog):
    calls = []

    def callback(state):
        calls.append(state.timestamp)
        if len(calls) == 1:
            raise RuntimeError("callback failed")

    with caplog.at_level(logging.ERROR, logger="zelto"), robot.subscribe(callback):
        stream_until(fake, calls, lambda c: len(c) >= 3)
    reports = [record for record in caplog.records if record.name == "zelto"]
    assert len(reports) == 1
    assert isinstance(reports[0].exc_info[1], RuntimeError) and str(reports[0].exc_info[1]) == "callback failed"
    assert robot.info().robot_model == "fake dual-arm"


def test_no_delivery_after_stop(fake, robot):
    first, second = [], []
    monitor = robot.subscribe(first.append)
    stream_until(fake, first, lambda r: len(r) >= 1)
    monitor.stop()
    monitor.stop()  # idempotent
    seen_before_stop = len(first)
    # One state thread delivers in order: whatever reaches the second monitor
    # came after the first one stopped.
    with robot.subscribe(second.append):
        stream_until(fake, second, lambda r: len(r) >= 2)
    assert len(first) == seen_before_stop


def test_stop_from_inside_the_callback(fake, robot):
    calls = []
    holder = {}

    def callback(state):
        calls.append(state)
        holder["monitor"].stop()

    holder["monitor"] = robot.subscribe(callback)
    stream_until(fake, calls, lambda c: len(c) >= 1)
    later = []
    with robot.subscribe(later.append):
        stream_until(fake, later, lambda r: len(r) >= 2)
    assert len(calls) == 1
    assert not holder["monitor"].active


def test_each_monitor_sees_only_its_own_controller(fake, second_fake, robot):
    with zelto.Controller(second_fake.address) as other:
        mine, theirs = [], []
        with robot.subscribe(mine.append), other.subscribe(theirs.append):
            stream_until(second_fake, theirs, lambda r: len(r) >= 2, positions=[0.9] * 7)
            stream_until(fake, mine, lambda r: len(r) >= 2)
        assert all(s.left.positions == pytest.approx([0.9] * 7) for s in theirs)
        assert all(s.left.positions == pytest.approx(J) for s in mine)


def test_closing_the_controller_stops_its_monitors(fake):
    calls = []
    robot = zelto.Controller(fake.address)
    monitor = robot.subscribe(calls.append)
    stream_until(fake, calls, lambda c: len(c) >= 1)
    robot.close()
    assert not monitor.active
    count = len(calls)
    with zelto.Controller(fake.address) as again:
        later = []
        with again.subscribe(later.append):
            stream_until(fake, later, lambda r: len(r) >= 2)
    assert len(calls) == count


def test_states_carry_their_receipt_time_and_waits_honour_a_largest_age(fake, robot):
    assert robot.state().received_at == 0.0 and robot.state().age == float("inf")
    before = time.monotonic()
    stream_until(fake, None, lambda _: robot.state().timestamp != 0)
    state = robot.state()
    assert before <= state.received_at <= time.monotonic()
    assert 0 <= state.age < 5
    time.sleep(0.06)
    started = time.monotonic()
    with pytest.raises(zelto.CommandTimeoutError, match="more than the largest age of 50 ms"):
        robot.wait_for_next_state(timeout=5.0, max_age=0.05)
    assert time.monotonic() - started < 4, "the wait ran to its time-out"
    with pytest.raises(zelto.CommandTimeoutError):
        robot.wait_for_state(timeout=0.03, max_age=0.01)  # the latest state is too old to count

