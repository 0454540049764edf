"""Streams follow targets along a 2 cm circle at 200 Hz for 2 s while
recording state, then prints how far the measured tool position strayed
from the targets.

    python3 follow_circle.py [ADDRESS [BOUND_MM [CSV]]]   (default 127.0.0.2; exit 1 beyond BOUND_MM)
"""

import math
import sys

import zelto
from zelto import Arm, Pose, Position

address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.2"
bound_mm = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0

# connect-snippet
with zelto.Controller(address) as robot:                 # disconnects on exit
    robot.wait_for_state(2.0)
    robot.release_emergency_stop(Arm.LEFT)
    robot.enable(Arm.LEFT)
    robot.move_joint(Arm.LEFT, [0, 0.5, 0, 1.2, 0, 0.6, 0])  # the start pose; blocks until there
    # connect-snippet

    here = robot.wait_for_next_state(1.0).left
    radius = 0.02 / 2                                     # a 2 cm circle through the start position
    centre = Position(here.position.x - radius, here.position.y, here.position.z)

    def target_at(t):
        angle = 2 * math.pi * t / 2.0                     # one turn in 2 s
        return Pose(Position(centre.x + radius * math.cos(angle), centre.y + radius * math.sin(angle), centre.z),
                    here.euler)

    # loop-snippet
    sent, worst = here, 0.0
    with robot.record() as recording:
        loop = robot.loop(200, 2.0)                       # a refused target ends it with RefusedError
        for tick in loop:
            # How far the arm is from the target sent on the previous tick.
            worst = max(worst, math.dist(robot.state().left.position, sent.position))
            sent = target_at(tick.time)
            robot.pose_follow(Arm.LEFT, sent)
    if len(sys.argv) > 3:
        recording.write_csv(sys.argv[3])
    robot.wait_until_settled(Arm.LEFT, sent.position, position_tolerance=1e-3, velocity_tolerance=1e-2, timeout=5.0)
    # loop-snippet

    print(f"{loop.ticks} ticks, {loop.overruns} overruns, {len(recording.samples())} states recorded")
    print(f"largest distance between target and tool: {worst * 1000:.3f} mm")
    sys.exit(1 if bound_mm > 0 and worst * 1000 > bound_mm else 0)
