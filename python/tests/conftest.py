"""An in-process fake controller for the zelto Python tests.

It listens on ADDRESS:8080 (TCP, one JSON request per line) and ADDRESS:8888
(UDP), records every request, and answers with a small deterministic robot:
joint limits, frames, an emergency stop that makes moves fail, and a
kinematics mapping that ik inverts exactly.  Tests change its behaviour per
service with ``delays`` (seconds before the answer; None: never answer) and
``handlers`` (a function of the request returning the reply members).
"""

from __future__ import annotations

import json
import socket
import threading
import time
from typing import Callable, Dict, List, Optional

import pytest

COMMAND_PORT = 8080
STATE_PORT = 8888
# The library binds the state port on every address; states go back to where
# its hello came from, or to the loopback port it listens on.
LIBRARY_STATE_ENDPOINT = ("127.0.0.1", STATE_PORT)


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
        self.requests: List[dict] = []
        self.delays: Dict[str, Optional[float]] = {}
        self.handlers: Dict[str, Callable[[dict], dict]] = {}
        self._changed = threading.Condition()
        self._stopping = threading.Event()
        self._write_lock = threading.Lock()
        self._connections: List[socket.socket] = []
        self._threads: List[threading.Thread] = []
        self._hello_from = None
        self._robot_lock = threading.Lock()
        self.limits = {side: ([3.0] * 7, [-3.0] * 7) for side in ("left", "right")}
        self.estopped = {"left": False, "right": False}
        self.frames = {(side, kind): {"default": ({"x": 0, "y": 0, "z": 0}, {"x": 0, "y": 0, "z": 0})}
                       for side in ("left", "right") for kind in ("tool", "work")}
        self.current_tool = {"left": "default", "right": "default"}

        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, COMMAND_PORT))
        self._listener.listen(8)
        self._listener.settimeout(0.05)
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._udp.bind((address, STATE_PORT))
        self._udp.settimeout(0.05)
        self._start(self._accept_loop)
        self._start(self._udp_loop)

    # -- test side ---------------------------------------------------------

    def services(self) -> List[str]:
        with self._changed:
            return [r.get("service") for r in self.requests]

    def wait_for(self, service: str, count: int = 1, timeout: float = 3.0) -> List[dict]:
        """The requests of one service, once `count` of them arrived."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                found = [r for r in self.requests if r.get("service") == service]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no {count} {service} requests within {timeout} s: {self.services()}")
                self._changed.wait(remaining)

    def wait_for_peer_close(self, timeout: float = 3.0) -> bool:
        """True once every accepted command connection was closed by the client."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while any(c.fileno() >= 0 for c in self._connections):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._changed.wait(remaining)
        return True

    def send_state(self, message: dict) -> None:
        self._udp.sendto(json.dumps(message).encode(), self._hello_from or LIBRARY_STATE_ENDPOINT)

    def close(self) -> None:
        self._stopping.set()
        for thread in self._threads:
            thread.join(timeout=3.0)
        for sock in [self._listener, self._udp, *self._connections]:
            sock.close()

    # -- controller side -----------------------------------------------------

    def _start(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            connection.settimeout(0.05)
            with self._changed:
                self._connections.append(connection)
            self._start(self._serve, connection)

    def _serve(self, connection: socket.socket) -> None:
        pending = b""
        while not self._stopping.is_set():
            try:
                chunk = connection.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self._receive(connection, line)
        connection.close()
        with self._changed:
            self._changed.notify_all()

    def _receive(self, connection: socket.socket, line: bytes) -> None:
        request = json.loads(line)
        service = request.get("service", "")
        with self._changed:
            self.requests.append(request)
            self._changed.notify_all()
        delay = self.delays.get(service, 0.0)
        if delay is None:
            return
        if delay > 0:
            # Answered later without holding up the requests behind it.
            self._start(self._answer_later, connection, request, delay)
        else:
            self._answer(connection, request)

    def _answer_later(self, connection, request, delay) -> None:
        if not self._stopping.wait(delay):
            self._answer(connection, request)

    def _answer(self, connection: socket.socket, request: dict) -> None:
        service = request.get("service", "")
        handler = self.handlers.get(service)
        with self._robot_lock:
            members = handler(request) if handler else self._robot(service, request)
        if members is None:
            return
        reply = json.dumps({"service": service, **members}).encode() + b"\n"
        with self._write_lock:
            try:
                connection.sendall(reply)
            except OSError:
                pass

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

    def _udp_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                data, sender = self._udp.recvfrom(8192)
            except socket.timeout:
                continue
            except OSError:
                return
            if data == b"API_CLIENT_CONNECT":
                self._hello_from = sender


# The library keeps at most five state sockets, one per controller address,
# until the process ends; the tests stay within four: the two below, the
# quiet one of test_waits_and_loops and the simulator's.
MAIN_ADDRESS = "127.0.4.2"
SECOND_ADDRESS = "127.0.4.3"
UNUSED_ADDRESS = "127.0.4.4"  # nothing listens here


@pytest.fixture
def fake():
    controller = FakeController(MAIN_ADDRESS)
    yield controller
    controller.close()


@pytest.fixture
def second_fake():
    controller = FakeController(SECOND_ADDRESS)
    yield controller
    controller.close()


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
