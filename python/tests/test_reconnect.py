"""Against the simulator killed and started again on the same address:
Controller.reconnect() brings the same object back, with its monitors, and
never repeats a command; set_state_resume() lets the state come back alone."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import zelto
from zelto import Arm

# One address per test: a state socket outlives its connections, and a new
# connection to an address whose socket is open says no hello, which a
# simulator started afresh would need.
ADDRESSES = iter(["127.0.4.40", "127.0.4.41"])
FAR = [1.0, 0.8, -0.6, 1.4, 0.5, -0.4, 0.9]


class Simulator:
    def __init__(self) -> None:
        self.program = os.environ.get("ZELTO_SIM")
        if not self.program:
            pytest.skip("ZELTO_SIM is not set")
        self.address = next(ADDRESSES)
        self.process = None
        self.log = ""

    def start(self) -> None:
        self.process = subprocess.Popen([self.program, "--address", self.address, "--rate", "200", "--verbose"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((self.address, 8080), timeout=0.2).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("zelto-sim did not start")
                time.sleep(0.05)

    def kill(self) -> str:
        """Ends it as a crash would; returns what it logged."""
        self.process.send_signal(signal.SIGKILL)
        _, self.log = self.process.communicate(timeout=10)
        self.process = None
        return self.log


@pytest.fixture
def simulator():
    sim = Simulator()
    sim.start()
    yield sim
    if sim.process is not None:
        sim.kill()


def eventually(predicate, timeout=3.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def test_reconnect_after_a_restart_keeps_the_monitor_and_never_repeats_the_move(simulator):
    with zelto.Controller(simulator.address) as robot:
        robot.wait_for_state(3.0)
        robot.enable(Arm.LEFT)
        states = []
        robot.subscribe(states.append)
        outcome = {}

        def move():
            try:
                robot.move_joint(Arm.LEFT, FAR, speed=0.2, acceleration=0.2)
            except zelto.ZeltoError as error:
                outcome["error"] = error

        mover = threading.Thread(target=move)
        mover.start()
        start = robot.state().left.positions[0]
        assert eventually(lambda: abs(robot.state().left.positions[0] - start) > 1e-3, 5.0), "the move never started"
        simulator.kill()
        mover.join(5.0)
        assert not mover.is_alive()
        assert isinstance(outcome.get("error"), zelto.ConnectionLostError)
        with pytest.raises(zelto.ConnectionLostError):
            robot.info()
        with pytest.raises(zelto.ConnectionLostError, match="Connection refused"):
            robot.reconnect(0.3)

        simulator.start()
        robot.reconnect(3.0)
        assert robot.info().robot_model
        before = len(states)
        assert eventually(lambda: len(states) > before + 10), "the monitor got no state after the reconnect"
        log = simulator.kill()
        assert "movej" not in log, "the move was sent again"
        assert "enable_arm" not in log and "emergency_stop" not in log, "something was sent for the program"


def test_with_state_resume_the_state_comes_back_alone_and_commands_wait_for_a_reconnect(simulator):
    with zelto.Controller(simulator.address) as robot:
        robot.wait_for_state(3.0)
        robot.set_state_resume(0.2)
        simulator.kill()
        time.sleep(0.5)
        stale = robot.state()
        simulator.start()
        fresh = robot.wait_for_next_state(3.0)
        assert fresh.timestamp != stale.timestamp
        with pytest.raises(zelto.ConnectionLostError):
            robot.info()
        robot.reconnect(3.0)
        assert robot.info().robot_model
        with pytest.raises(zelto.InvalidArgumentError):
            robot.set_state_resume(0.01)
