"""A dual-arm Python program that a test interrupts with a real SIGINT while
its arms move (interrupt_e2e.py).  It prints "moving" once its motion is under
way; the KeyboardInterrupt is left uncaught, as in most programs.

  interrupt_child.py ADDRESS blocking|both|follow|settle|sleeping [term-handler|term-ignored|late-handler|late-default]

term-handler: a Python SIGTERM handler raises SystemExit(143); term-ignored:
SIGTERM is ignored (both set before the module is imported).  late-handler:
that handler set after the right arm's move began, late-default: set, then
SIGTERM back to SIG_DFL; the program then sleeps without a library call
(scenario sleeping).
"""
import math
import signal
import sys
import time

if sys.argv[3:] == ["term-handler"]:
    def on_term(signum, frame):
        raise SystemExit(143)
    signal.signal(signal.SIGTERM, on_term)
elif sys.argv[3:] == ["term-ignored"]:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

import zelto  # noqa: E402
from zelto import Arm  # noqa: E402

FAR = [-1.0, 0.8, 0.0, 0.9, 0.0, 0.4, 0.0]
HOME = [0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0]


def on_late_term(signum, frame):
    raise SystemExit(143)


def moving():
    print("moving", flush=True)


def main(address, scenario):
    with zelto.Controller(address) as robot:
        robot.wait_for_state(2.0)
        if scenario == "blocking":  # the right arm non-blocking, then the left arm blocking
            robot.move_joint(Arm.RIGHT, FAR, speed=0.1, block=False)
            moving()
            robot.move_joint(Arm.LEFT, FAR, speed=0.1)
        elif scenario == "both":
            moving()
            robot.move_joint_both(FAR, FAR, speed=0.1)
        elif scenario == "follow":  # both arms stream a swing of joint 1
            for tick in robot.loop(200, 30.0):
                target = list(HOME)
                target[0] += 0.6 * math.sin(tick.time)
                robot.joint_follow(Arm.LEFT, target)
                robot.joint_follow(Arm.RIGHT, target)
                if tick.index == 20:
                    moving()
        elif scenario == "sleeping":  # the right arm non-blocking, then Python alone runs
            robot.move_joint(Arm.RIGHT, FAR, speed=0.1, block=False)
            if sys.argv[3:] in (["late-handler"], ["late-default"]):
                signal.signal(signal.SIGTERM, on_late_term)
            if sys.argv[3:] == ["late-default"]:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
            moving()
            time.sleep(30)
        elif scenario == "settle":
            robot.move_joint(Arm.LEFT, FAR, speed=0.1, block=False)
            moving()
            robot.wait_until_settled(Arm.LEFT, FAR, timeout=30.0)
        print("finished without an interrupt")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
