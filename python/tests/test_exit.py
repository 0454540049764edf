"""Interpreter exit while other threads are inside the library: it never
aborts, and the arms of calls still under way are stopped first."""

import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 20

# The child program: a daemon thread inside a library call, then sys.exit.
CHILD = textwrap.dedent("""
    import sys, threading, time
    import zelto
    from zelto import Arm

    robot = zelto.Controller(sys.argv[1])
    J = [0.1] * 7

    def blocking_move():
        robot.move_joint(Arm.LEFT, J)           # never answered

    def follow_loop():
        for tick in robot.loop(200):
            robot.joint_follow(Arm.LEFT, J)

    def recordings():                            # every call of a recording releases the GIL
        try:
            for _ in range(100000):
                recording = robot.record(capacity=1000)
                recording.recording
                recording.stop()
        except zelto.ZeltoError:                 # the connection closes at exit
            pass

    inside = threading.Event()
    target = {"move": blocking_move, "loop": follow_loop, "record": recordings}[sys.argv[2]]
    for _ in range(2 if sys.argv[2] == "record" else 1):
        threading.Thread(target=lambda: (inside.set(), target()), daemon=True).start()
    inside.wait()
    time.sleep(0.05)
    sys.exit(3)
""")


@pytest.mark.parametrize("scenario", ["move", "loop", "record"])
def test_exit_with_a_call_under_way_in_a_daemon_thread_never_aborts(fake, scenario):
    fake.delays["left_movej"] = None
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for run in range(RUNS):
        fake.clear_requests()
        child = subprocess.run([sys.executable, "-c", CHILD, fake.address, scenario], capture_output=True, text=True,
                               timeout=30, env=env)
        assert (child.returncode, child.stderr) == (3, ""), f"run {run}"
        if scenario != "record":  # the arm of the call under way was stopped before the interpreter went
            assert "left_emergency_stop" in fake.services(), f"run {run}"


FORK_CHILD = textwrap.dedent("""
    import os, signal, time
    import zelto

    pid = os.fork()
    if pid == 0:                                 # the child inherits the module's signal handler and its pipe
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(5)
        os._exit(7)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


def test_sigterm_in_a_forked_child_ends_the_child_alone():
    child = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert (child.returncode, child.stdout.strip(), child.stderr) == (0, "-15", "")
