"""Both arms trace a figure-eight with the tool (3 cm across, one lap in 4 s)
from follow targets at 500 Hz, while a recording keeps the targets and the
measured tool positions on one clock; then prints each arm's tracking error.
The loop asks for real-time scheduling and locked memory, and prints what the
system granted (it runs without them when refused).

    python3 figure_eight.py [ADDRESS [BOUND_MM [CSV]]]   (default 127.0.0.2; exit 1 when an arm strays beyond BOUND_MM)
"""

import math
import sys

import zelto
from zelto import Arm, Pose, Position

address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.2"
bound_mm = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
WIDTH, LAP = 0.03, 4.0
START = [0, 0.5, 0, 1.2, 0, 0.6, 0]

with zelto.Controller(address) as robot:
    robot.wait_for_state(2.0)
    for arm in Arm:
        robot.release_emergency_stop(arm)
        robot.enable(arm)
        robot.move_joint(arm, START, block=False)           # both arms move at once
    for arm in Arm:
        robot.wait_until_settled(arm, START, velocity_tolerance=1e-2, timeout=10.0)

    # figure-eight-snippet
    here = robot.wait_for_next_state(1.0)
    centre = {arm: Pose(here.arm(arm).position, here.arm(arm).euler) for arm in Arm}

    def target_at(arm, t):
        w = 2 * math.pi * t / LAP
        c = centre[arm]
        return Pose(Position(c.position.x + WIDTH / 2 * math.sin(w), c.position.y + WIDTH / 4 * math.sin(2 * w),
                             c.position.z), c.euler)

    with robot.record(fields=["tool_position"]) as recording:    # keeps the targets sent, too
        loop = robot.loop(500, LAP, fifo_priority=50, lock_memory=True)
        for tick in loop:
            for arm in Arm:
                robot.pose_follow(arm, target_at(arm, tick.time))
        for arm in Arm:                                     # the last target is the centre again: stop there
            robot.wait_until_settled(arm, target_at(arm, LAP).position, position_tolerance=1e-3,
                                     velocity_tolerance=1e-2, timeout=5.0)
    # figure-eight-snippet

    print("real-time set-up:")
    for name, setting in zip(loop.realtime._fields, loop.realtime):
        if setting.asked:
            print(f"{name}: {'granted' if setting.granted else 'refused'}: {setting.detail}")
    print(f"{loop.ticks} ticks, {loop.overruns} overruns, worst lateness {loop.worst_lateness * 1000:.3f} ms")
    if len(sys.argv) > 3:
        recording.write_csv(sys.argv[3])
    within = True
    for arm in Arm:
        error = recording.tool_tracking(arm)
        print(f"{arm.name.lower()} arm: tracking error max {error.max_distance * 1000:.3f} mm, "
              f"rms {error.rms_distance * 1000:.3f} mm over {error.rows} states")
        within = within and error.rows > 0 and not (bound_mm > 0 and error.max_distance * 1000 > bound_mm)
    sys.exit(0 if within else 1)
