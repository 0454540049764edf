"""Tool and work frames."""

import pytest

import zelto
from zelto import Arm, Pose

from conftest import services_before_marker


@pytest.mark.parametrize("kind", ["tool", "work"])
@pytest.mark.parametrize("name", ["gripper", 'grip "α"\\b'])
def test_frame_round_trip(robot, kind, name):
    set_frame, get_frame = getattr(robot, f"set_{kind}_frame"), getattr(robot, f"{kind}_frame")
    select, delete, names = (getattr(robot, f"select_{kind}_frame"), getattr(robot, f"delete_{kind}_frame"),
                             getattr(robot, f"{kind}_frames"))
    pose = Pose((0.0, 0.01, 0.12), (0.0, 0.25, 0.5))

    set_frame(Arm.RIGHT, name, pose)
    assert get_frame(Arm.RIGHT, name) == pose
    assert sorted(names(Arm.RIGHT)) == sorted(["default", name])
    assert names(Arm.LEFT) == ["default"]
    select(Arm.RIGHT, name)
    delete(Arm.RIGHT, name)
    assert names(Arm.RIGHT) == ["default"]
    with pytest.raises(zelto.RefusedError, match="no such frame"):
        get_frame(Arm.RIGHT, name)


def test_current_tool_frame_follows_the_selection(robot):
    assert robot.current_tool_frame(Arm.LEFT) == zelto.ToolFrame("default", Pose((0, 0, 0), (0, 0, 0)))
    robot.set_tool_frame(Arm.LEFT, "probe", ((0.0, 0.0, 0.2), (0.1, 0.0, 0.0)))
    robot.select_tool_frame(Arm.LEFT, "probe")
    current = robot.current_tool_frame(Arm.LEFT)
    assert current.name == "probe"
    assert current.pose == Pose((0.0, 0.0, 0.2), (0.1, 0.0, 0.0))


@pytest.mark.parametrize("call, error", [
    (lambda r: r.select_tool_frame(Arm.LEFT, "a\0b"), ValueError),
    (lambda r: r.delete_work_frame(Arm.LEFT, 7), TypeError),
    (lambda r: r.set_tool_frame(Arm.LEFT, "no angles", (0.0, 0.0, 0.1)), ValueError),
])
def test_bad_frame_arguments_are_refused_before_sending(fake, robot, call, error):
    with pytest.raises(error):
        call(robot)
    assert services_before_marker(fake, robot) == []
