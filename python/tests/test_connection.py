"""Connecting, closing, and how failures are reported."""

import json
import socket
import threading
import time

import pytest

import zelto
from zelto import Arm

from conftest import MAIN_ADDRESS, UNUSED_ADDRESS, FakeController, Response, services_before_marker


def test_context_manager_disconnects_on_exit(fake):
    with zelto.Controller(fake.address) as robot:
        assert robot.info() == zelto.ControllerInfo("fake dual-arm", "fake 0.1")
        assert not robot.closed
    assert robot.closed
    assert fake.wait_for_peer_close()
    with pytest.raises(zelto.ConnectionLostError, match="the connection is closed"):
        robot.info()


def test_context_manager_disconnects_when_the_body_raises(fake):
    with pytest.raises(KeyError):
        with zelto.Controller(fake.address) as robot:
            raise KeyError("body failed")
    assert robot.closed
    assert fake.wait_for_peer_close()


def test_connect_failure_raises():
    with pytest.raises(zelto.ConnectionLostError, match=UNUSED_ADDRESS.replace(".", r"\.")):
        zelto.Controller(UNUSED_ADDRESS)


@pytest.mark.parametrize("call, expected", [
    (lambda r: r.enable(Arm.LEFT), {"service": "left_enable_arm", "data": True}),
    (lambda r: r.disable(Arm.RIGHT), {"service": "right_enable_arm", "data": False}),
    (lambda r: r.emergency_stop(Arm.LEFT), {"service": "left_emergency_stop", "data": True}),
    (lambda r: r.release_emergency_stop(Arm.RIGHT), {"service": "right_emergency_stop", "data": False}),
    (lambda r: r.set_zero(1), {"service": "right_set_zero"}),
    (lambda r: r.clear_errors(), {"service": "clear_errors"}),
])
def test_arm_control_requests(fake, robot, call, expected):
    call(robot)
    assert fake.wait_for(expected["service"]) == [expected]


def test_an_arm_is_left_or_right(fake, robot):
    with pytest.raises(ValueError):
        robot.enable(2)
    assert services_before_marker(fake, robot) == []


def test_timeouts_and_refusals_are_told_apart(fake, robot):
    fake.delays["left_enable_arm"] = None  # never answered
    # The library's text stays "TCP command timeout" after the first one, so
    # the second must still be recognised as a time-out.
    for _ in range(2):
        with pytest.raises(zelto.CommandTimeoutError) as raised:
            robot.enable(Arm.LEFT)
        assert str(raised.value) == "TCP command timeout" and raised.value.kind == "timeout"
        assert isinstance(raised.value, TimeoutError)
    fake.delays["left_enable_arm"] = 0
    fake.handlers["left_enable_arm"] = lambda request: {"success": False, "error": "Arm is not enabled"}
    # A reply owed to a call that gave up holds the next call of the service
    # back until it comes or is forgotten, 1 s after that call gave up.
    time.sleep(1.1)
    with pytest.raises(zelto.RefusedError) as raised:
        robot.enable(Arm.LEFT)
    assert str(raised.value) == "Arm is not enabled" and raised.value.kind == "refused"
    assert robot.last_error == "TCP command timeout"  # the library's own text is left alone


@pytest.mark.parametrize("reply, message", [
    ({"success": False}, "refused by the controller (no reason given)"),
    ({"success": False, "message": "no solution"}, "no solution"),
    ({"success": False, "error": "Emergency stop is active", "message": "ignored"}, "Emergency stop is active"),
])
def test_a_refusal_after_a_library_error_is_a_refusal(fake, robot, reply, message):
    with pytest.raises(zelto.InvalidArgumentError, match="Joint angle out of limit"):
        robot.forward_kinematics(Arm.LEFT, [10.0] * 7)
    fake.expect("left_fk", Response.line(json.dumps({"service": "left_fk", **reply})))
    with pytest.raises(zelto.RefusedError) as raised:
        robot.forward_kinematics(Arm.LEFT, [0.0] * 7)
    assert str(raised.value) == message
    assert raised.value.reason == reply.get("error", reply.get("message", ""))


@pytest.mark.parametrize("reply, error, kind", [
    ({"note": "no success member"}, zelto.BadReplyError, "bad reply"),
    ({"success": True, "note": "y" * 1100}, zelto.TooLongError, "too long"),
])
def test_an_unreadable_reply_raises_its_own_subclass(fake, robot, reply, error, kind):
    fake.handlers["left_enable_arm"] = lambda request: reply
    with pytest.raises(error) as raised:
        robot.enable(Arm.LEFT)
    assert type(raised.value) is error and raised.value.kind == kind


def test_every_failure_kind_raises_a_subclass():
    from zelto import _errors, _zelto
    kinds = [kind for kind in _zelto._failure_kind_names() if kind != "none"]
    assert "bad reply" in kinds and "refused" in kinds
    for kind in kinds:
        cls = _errors.class_for(kind)
        assert issubclass(cls, zelto.ZeltoError) and cls is not zelto.ZeltoError, kind


def test_a_scripted_step_never_used_is_reported_by_name():
    fake = FakeController(MAIN_ADDRESS)
    fake.expect("left_enable_arm", Response.success("left_enable_arm"))
    fake.expect("left_movej", Response.none())
    with zelto.Controller(fake.address) as robot:
        robot.enable(Arm.LEFT)
    assert fake.close() == ["step 2 (left_movej)"]


@pytest.mark.parametrize("delay", [0.0, 0.05])
def test_a_handler_that_raises_is_reported(delay):
    fake = FakeController(MAIN_ADDRESS)
    called = threading.Event()

    def handler(request):
        called.set()
        return {"success": 1 / 0}

    fake.delays["left_enable_arm"] = delay  # a late answer is worked out on a timer's thread
    fake.handlers["left_enable_arm"] = handler
    with socket.create_connection((fake.address, 8080), timeout=2.0) as client:
        client.sendall(b'{"service":"left_enable_arm"}\n')
        assert called.wait(2.0)
    problems = fake.close()
    assert len(problems) == 1 and "ZeroDivisionError" in problems[0], problems
