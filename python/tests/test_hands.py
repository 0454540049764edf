"""Hand commands."""

import pytest

from zelto import Arm

from conftest import services_before_marker

SIX = [0, 128, 255, 10, 20, 30]
TEN = list(range(0, 250, 25))


@pytest.mark.parametrize("method, arm, values, service", [
    ("set_pava_position", Arm.LEFT, SIX, "left_set_pava_hand_position"),
    ("set_pava_velocity", Arm.RIGHT, SIX, "right_set_pava_hand_velocity"),
    ("set_pava_effort", Arm.LEFT, SIX, "left_set_pava_hand_effort"),
    ("set_tesk_position", Arm.RIGHT, TEN, "right_set_tesk_hand_position"),
    ("set_tesk_velocity", Arm.LEFT, TEN, "left_set_tesk_hand_velocity"),
    ("set_tesk_effort", Arm.RIGHT, TEN, "right_set_tesk_hand_effort"),
])
def test_channel_hand_commands(fake, robot, method, arm, values, service):
    getattr(robot, method)(arm, values)
    assert fake.wait_for(service) == [{"service": service, "cmd": values}]


def test_morv_finger_and_whole_hand_positions(fake, robot):
    robot.set_morv_finger_position(Arm.RIGHT, 2, [8, 9, 10, 4, 0])
    assert fake.wait_for("right_set_morv_hand_position") == [
        {"service": "right_set_morv_hand_position", "finger": 2, "cmd": [8, 9, 10, 4, 0]}]

    values = list(range(100, 116))
    robot.set_morv_position(Arm.LEFT, values)
    sent = fake.wait_for("left_set_morv_hand_position", 5)
    assert [r["finger"] for r in sent] == [0, 1, 2, 3, 4]
    assert sent[0]["cmd"][:4] == values[0:4]
    assert [r["cmd"][:3] for r in sent[1:]] == [values[4:7], values[7:10], values[10:13], values[13:16]]


@pytest.mark.parametrize("call", [
    lambda r: r.set_pava_position(Arm.LEFT, SIX[:5]),
    lambda r: r.set_tesk_effort(Arm.LEFT, TEN + [1]),
    lambda r: r.set_pava_velocity(Arm.LEFT, [256, 0, 0, 0, 0, 0]),
    lambda r: r.set_tesk_position(Arm.LEFT, [-1] + TEN[1:]),
    lambda r: r.set_morv_position(Arm.LEFT, [0] * 15),
    lambda r: r.set_morv_finger_position(Arm.LEFT, 5, [0] * 5),
])
def test_bad_hand_values_are_refused_before_sending(fake, robot, call):
    with pytest.raises(ValueError):
        call(robot)
    assert services_before_marker(fake, robot) == []
