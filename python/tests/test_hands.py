"""Hand commands."""

import pytest

from zelto import Arm

SIX = [0, 128, 255, 10, 20, 30]
TEN = list(range(0, 250, 25))


@pytest.mark.parametrize("method, arm, values, service", [
    ("pava_set_position", Arm.LEFT, SIX, "left_set_pava_hand_position"),
    ("pava_set_velocity", Arm.RIGHT, SIX, "right_set_pava_hand_velocity"),
    ("pava_set_effort", Arm.LEFT, SIX, "left_set_pava_hand_effort"),
    ("tesk_set_position", Arm.RIGHT, TEN, "right_set_tesk_hand_position"),
    ("tesk_set_velocity", Arm.LEFT, TEN, "left_set_tesk_hand_velocity"),
    ("tesk_set_effort", Arm.RIGHT, TEN, "right_set_tesk_hand_effort"),
])
def test_channel_hand_commands(fake, robot, method, arm, values, service):
    getattr(robot, method)(arm, values)
    assert fake.wait_for(service) == [{"service": service, "cmd": values}]


def test_morv_finger_and_whole_hand_positions(fake, robot):
    robot.morv_set_series_position(Arm.RIGHT, 2, [8, 9, 10, 4, 0])
    assert fake.wait_for("right_set_morv_hand_position") == [
        {"service": "right_set_morv_hand_position", "finger": 2, "cmd": [8, 9, 10, 4, 0]}]

    values = list(range(100, 116))
    robot.morv_set_all_position(Arm.LEFT, values)
    sent = fake.wait_for("left_set_morv_hand_position", 5)
    assert [r["finger"] for r in sent] == [0, 1, 2, 3, 4]
    assert sent[0]["cmd"][:4] == values[0:4]
    assert [r["cmd"][:3] for r in sent[1:]] == [values[4:7], values[7:10], values[10:13], values[13:16]]


@pytest.mark.parametrize("call", [
    lambda r: r.pava_set_position(Arm.LEFT, SIX[:5]),
    lambda r: r.tesk_set_effort(Arm.LEFT, TEN + [1]),
    lambda r: r.pava_set_velocity(Arm.LEFT, [256, 0, 0, 0, 0, 0]),
    lambda r: r.tesk_set_position(Arm.LEFT, [-1] + TEN[1:]),
    lambda r: r.morv_set_all_position(Arm.LEFT, [0] * 15),
    lambda r: r.morv_set_series_position(Arm.LEFT, 5, [0] * 5),
])
def test_bad_hand_values_are_refused_before_sending(fake, robot, call):
    with pytest.raises(ValueError):
        call(robot)
    assert fake.services() == []
