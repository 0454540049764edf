"""The fake controller for the zelto Python tests.

The tests' one fake controller (the C++ one, as the test-only module
``zelto_fake``) on a loopback address, answering as a small deterministic
robot: joint limits, frames, an emergency stop that makes moves fail, and a
kinematics mapping that ik inverts exactly.  Tests change its behaviour per
service with ``delays`` (seconds before the answer; None: never answer) and
``handlers`` (a function of the request returning the reply members), or
script single exchanges with ``expect`` (steps answer before the robot; a
step no request used fails the test).
"""

from __future__ import annotations

import json
import socket
import threading
import time
from typing import Callable, Dict, List, Optional

import pytest

import zelto_fake
from zelto_fake import Response

COMMAND_PORT = 8080
STATE_PORT = 8888


def fk(joints):
    """The fake robot's kinematics: position and Euler angles of seven joints."""
    return ({"x": joints[0] + joints[6], "y": joints[1], "z": joints[2]},
            {"x": joints[3], "y": joints[4], "z": joints[5]})


def ik(reference, position, euler):
    """The exact inverse of fk, keeping the seventh joint of the reference."""
    return [position["x"] - reference[6], position["y"], position["z"], euler["x"], euler["y"], euler["z"],
            reference[6]]


def state_message(timestamp, left_positions, right_positions=None):
    """A state datagram with both arms."""
    def arm(positions, side):
        return {"header": {"sec": timestamp, "nanosec": 500, "frame_id": f"{side}_base"},
                "joints": {"names": [f"{side}_joint{i + 1}" for i in range(7)], "positions": list(positions),
                           "velocities": [0.1] * 7, "efforts": [0.5] * 7, "temperatures": [30.0 + i for i in range(7)]},
                "position": {"x": 0.4, "y": 0.2, "z": 0.3}, "euler": {"x": 3.14, "y": 0.0, "z": 0.0},
                "orientation": {"x": 1.0, "y": 0.0, "z": 0.0, "w": 0.0}}
    return {"timestamp": timestamp, "left": arm(left_positions, "left"),
            "right": arm(right_positions or [0.0] * 7, "right")}


class FakeController:
    """A controller stand-in on one loopback address; see the module text."""

    def __init__(self, address: str) -> None:
        self.address = address
        self.delays: Dict[str, Optional[float]] = {}
        self.handlers: Dict[str, Callable[[dict], dict]] = {}
        self.limits = {side: ([3.0] * 7, [-3.0] * 7) for side in ("left", "right")}
        self.estopped = {"left": False, "right": False}
        self.frames = {(side, kind): {"default": ({"x": 0, "y": 0, "z": 0}, {"x": 0, "y": 0, "z": 0})}
                       for side in ("left", "right") for kind in ("tool", "work")}
        self.current_tool = {"left": "default", "right": "default"}
        self._timers: List[threading.Timer] = []
        self._timer_lock = threading.Lock()  # guards _timers, _closing and _errors
        self._closing = False
        self._errors: List[str] = []  # failures of late answers (the fake's own are its handler_errors)
        self._robot_lock = threading.Lock()
        self._fake = zelto_fake.FakeController(address)
        self._fake.set_handler(self._answer)

    # -- test side ---------------------------------------------------------

    @property
    def requests(self) -> List[dict]:
        return [json.loads(r.line) for r in self._fake.requests()]

    def clear_requests(self) -> None:
        self._fake.clear_requests()

    def services(self) -> List[str]:
        return [r.get("service") for r in self.requests]

    def expect(self, service: str, response: Response, connection: int = -1) -> None:
        """Answers the next request, once earlier steps were used, with `response` if it is of `service`
        (and comes on that connection, 0 for the first accepted, when one is given)."""
        self._fake.expect(service, response, connection)

    def wait_for_steps(self, timeout: float = 3.0) -> bool:
        return self._fake.wait_for_steps(int(timeout * 1000))

    def wait_for(self, service: str, count: int = 1, timeout: float = 3.0) -> List[dict]:
        """The requests of one service, once `count` of them arrived."""
        if not self._fake.wait_for_service(service, count, int(timeout * 1000)):
            raise AssertionError(f"no {count} {service} requests within {timeout} s: {self.services()}")
        return [r for r in self.requests if r.get("service") == service]

    def wait_for_peer_close(self, timeout: float = 3.0) -> bool:
        """True once every accepted command connection was closed by the client."""
        return self._fake.wait_for_client_closes(self._fake.connections_accepted(), int(timeout * 1000))

    def send_state(self, message: dict) -> None:
        self._fake.send_state(json.dumps(message))

    def close(self) -> List[str]:
        """Stops the fake; returns what went wrong on its side (unused steps, failed handlers)."""
        with self._timer_lock:
            self._closing = True  # no late answer starts from now on
            timers = list(self._timers)
        for timer in timers:
            timer.cancel()
            timer.join(timeout=3.0)
        problems = self._fake.unused_steps() + self._fake.handler_errors()
        self._fake.close()
        with self._timer_lock:
            return problems + self._errors

    # -- controller side -----------------------------------------------------

    def _answer(self, request: zelto_fake.Request) -> Response:
        delay = self.delays.get(request.service, 0.0)
        if delay is None:
            return Response.none()
        message = json.loads(request.line)
        if delay > 0:
            # Decided when it goes out (a stop in between refuses a move),
            # without holding up the requests behind it.
            timer = threading.Timer(delay, self._answer_later, (request.connection, request.line, message))
            with self._timer_lock:
                if not self._closing:
                    self._timers.append(timer)
                    timer.start()
            return Response.none()
        with self._robot_lock:
            reply = self._reply(message)
        return Response.none() if reply is None else Response.line(reply)

    def _answer_later(self, connection: int, line: str, message: dict) -> None:
        try:
            with self._robot_lock:
                reply = self._reply(message)
        except Exception as error:  # reported by close(), as the fake reports its handler's
            with self._timer_lock:
                self._errors.append(f"{line}: {type(error).__name__}: {error}")
            return
        if reply is not None:
            self._fake.send_to(connection, (reply + "\n").encode())

    def _reply(self, message: dict) -> Optional[str]:
        service = message.get("service", "")
        handler = self.handlers.get(service)
        members = handler(message) if handler else self._robot(service, message)
        return None if members is None else json.dumps({"service": service, **members})

    def _robot(self, service: str, request: dict) -> Optional[dict]:
        side, _, base = service.partition("_")
        if service in ("clear_errors",):
            return {"success": True}
        if service == "get_controller_info":
            return {"success": True, "robot_model": "fake dual-arm", "controller_software_version": "fake 0.1"}
        if base == "emergency_stop":
            self.estopped[side] = request["data"]
            return {"success": True}
        if base in ("enable_arm", "set_zero"):
            return {"success": True}
        if base in ("movej", "movejp", "movel"):
            return {"success": not self.estopped[side]}
        if base in ("get_joint_limit", "get_default_joint_limit"):
            upper, lower = self.limits[side] if base == "get_joint_limit" else ([3.0] * 7, [-3.0] * 7)
            return {"success": True, "upper_limits": upper, "lower_limits": lower}
        if base == "set_joint_limit":
            self.limits[side] = (request["upper_limits"], request["lower_limits"])
            return {"success": True}
        if base == "fk":
            position, euler = fk(request["joints"])
            return {"success": True, "position": position, "euler": euler}
        if base == "ik":
            return {"success": True, "joints": ik(request["joints"], request["position"], request["euler"])}
        if base.endswith("_frame") and ("tool" in base or "work" in base):
            return self._frame_service(side, base, request)
        if "hand" in base:
            return {"success": True}
        return None  # follow targets and unknown services get no answer

    def _frame_service(self, side: str, base: str, request: dict) -> dict:
        if base == "get_current_tool_frame":
            name = self.current_tool[side]
            position, euler = self.frames[(side, "tool")][name]
            return {"success": True, "name": name, "position": position, "euler": euler}
        words = base.split("_")  # e.g. set_tool_frame, get_all_work_frame
        action, kind = ("get_all", words[2]) if words[:2] == ["get", "all"] else (words[0], words[1])
        frames = self.frames[(side, kind)]
        name = request.get("name")
        if action == "set":
            frames[name] = (request["position"], request["euler"])
            return {"success": True}
        if action == "get_all":
            return {"success": True, "frames": [{"name": n} for n in frames]}
        if name not in frames:
            return {"success": False, "message": "no such frame"}
        if action == "get":
            position, euler = frames[name]
            return {"success": True, "position": position, "euler": euler}
        if action == "change":
            if kind == "tool":
                self.current_tool[side] = name
            return {"success": True}
        del frames[name]  # delete
        return {"success": True}


MARKER = {"service": "left_joint_follow", "joints": [0.0] * 7}


def services_before_marker(fake, robot):
    """The services the fake got, once a marker sent now has arrived: whatever
    the calls before it sent on this connection arrived first, so a request
    sent by mistake shows without a window waited out.  Markers (a left follow
    target of zeros) are left out."""
    from zelto import Arm

    follows = fake.services().count(MARKER["service"])
    robot.joint_follow(Arm.LEFT, MARKER["joints"])
    fake.wait_for(MARKER["service"], follows + 1)
    return [r.get("service") for r in fake.requests if r != MARKER]


# The library keeps at most five state sockets, one per controller address,
# until the process ends; the tests stay within four: the two below, the
# quiet one of test_waits_and_loops and the simulator's.
MAIN_ADDRESS = "127.0.4.2"
SECOND_ADDRESS = "127.0.4.3"
UNUSED_ADDRESS = "127.0.4.4"  # nothing listens here


def serve(address):
    """A fake for one test: what went wrong on its side fails the test."""
    controller = FakeController(address)
    yield controller
    problems = controller.close()
    if problems:
        pytest.fail("the fake controller: " + "; ".join(problems))


@pytest.fixture
def fake():
    yield from serve(MAIN_ADDRESS)


@pytest.fixture
def second_fake():
    yield from serve(SECOND_ADDRESS)


@pytest.fixture
def robot(fake):
    import zelto

    with zelto.Controller(fake.address) as controller:
        yield controller


SIM_ADDRESS = "127.0.4.11"


@pytest.fixture(scope="module")
def sim():
    """The simulator (ZELTO_SIM names the program) on its own address, stopped afterwards."""
    import os
    import subprocess

    program = os.environ.get("ZELTO_SIM")
    if not program:
        pytest.skip("ZELTO_SIM is not set")
    process = subprocess.Popen([program, "--address", SIM_ADDRESS], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((SIM_ADDRESS, COMMAND_PORT), timeout=0.2).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("zelto-sim did not start")
                time.sleep(0.05)
        yield SIM_ADDRESS
    finally:
        process.terminate()
        process.wait(timeout=10)
