"""Against the simulator: Ctrl-C ends waits at once and an interrupted move
leaves its arm stopped; the README quick start and the module docstring's
example run."""

import os
import signal
import threading
import time

import pytest

import zelto
from zelto import Arm

FAR = [1.0, 0.8, -0.6, 1.4, 0.5, -0.4, 0.9]


def interrupt_after(delay):
    sent = {}

    def fire():
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, fire)
    timer.start()
    return timer, sent


@pytest.fixture
def sim_robot(sim):
    with zelto.Controller(sim) as robot:
        robot.wait_for_state(5.0)
        robot.release_emergency_stop(Arm.LEFT)
        robot.enable(Arm.LEFT)
        robot.move_joint(Arm.LEFT, [0.0] * 7, speed=1.0, acceleration=1.0)
        yield robot
        robot.release_emergency_stop(Arm.LEFT)


def test_keyboard_interrupt_during_a_blocking_move_stops_the_arm(sim_robot):
    timer, sent = interrupt_after(0.3)
    with pytest.raises(KeyboardInterrupt) as raised:
        sim_robot.move_joint(Arm.LEFT, FAR, speed=0.05, acceleration=0.5)
    arrived = time.monotonic()
    timer.join()
    assert arrived - sent["at"] < 0.1
    assert "emergency stop of the left arm engaged" in str(raised.value)
    assert "release_emergency_stop(Arm.LEFT)" in str(raised.value)
    sim_robot.wait_for_next_state(1.0)
    state = sim_robot.wait_for_next_state(1.0)
    assert state.left.velocities == pytest.approx([0.0] * 7, abs=1e-9)
    with pytest.raises(zelto.RefusedError, match="Emergency stop is active"):
        sim_robot.move_joint(Arm.LEFT, FAR)


@pytest.mark.parametrize("wait, stops_the_arm", [
    (lambda robot: robot.wait_until_settled(Arm.LEFT, FAR, timeout=30.0), True),  # never reached
    (lambda robot: [None for _ in robot.loop(0.5, 30.0)], False),  # two seconds between ticks
])
def test_keyboard_interrupt_ends_long_waits(sim_robot, wait, stops_the_arm):
    timer, sent = interrupt_after(0.3)
    with pytest.raises(KeyboardInterrupt) as raised:
        wait(sim_robot)
    arrived = time.monotonic()
    timer.join()
    assert arrived - sent["at"] < 0.1
    assert ("emergency stop of the left arm engaged" in str(raised.value)) == stops_the_arm


def test_the_readme_quick_start_runs(sim, tmp_path, monkeypatch):
    import pathlib
    import re

    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    section = readme.read_text().split("## Quick start (Python)", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code.replace('"127.0.0.2"', repr(sim)), "README quick start", "exec"), {})
    lines = (tmp_path / "joints.csv").read_text().splitlines()
    assert lines[0].startswith("time_s,") and len(lines) > 100


def test_the_module_docstring_example_runs(sim, capsys):
    # The Python reference page shows it; it must move the arm where it says.
    import re
    import textwrap

    block = re.search(r"::\n\n((?:    .*\n|\n)+)", zelto.__doc__).group(1)
    code = textwrap.dedent(block)
    with zelto.Controller(sim) as robot:  # a stop left by an earlier test would refuse the move
        robot.release_emergency_stop(Arm.LEFT)
    exec(compile(code.replace('"127.0.0.2"', repr(sim)), "zelto module docstring", "exec"), {})
    printed = eval(capsys.readouterr().out)
    target = eval(re.search(r"move_joint\(zelto\.Arm\.LEFT, (\[.*?\])\)", code).group(1))
    assert printed == pytest.approx(target, abs=1e-3)


def test_keyboard_interrupt_ends_a_connect_that_waits():
    # A listener whose backlog is full leaves further connects waiting for
    # their 3 s time-out.
    import socket

    listener = socket.socket()
    listener.bind(("127.0.4.6", 8080))
    listener.listen(0)
    queued = []
    try:
        for _ in range(4):
            attempt = socket.socket()
            attempt.setblocking(False)
            attempt.connect_ex(("127.0.4.6", 8080))
            queued.append(attempt)
        timer, sent = interrupt_after(0.3)
        with pytest.raises(KeyboardInterrupt):
            zelto.Controller("127.0.4.6")
        arrived = time.monotonic()
        timer.join()
        assert arrived - sent["at"] < 0.1
    finally:
        for attempt in queued:
            attempt.close()
        listener.close()
