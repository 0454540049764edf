#!/usr/bin/env python3
"""A real signal to a program whose arms move, against zelto-sim: every arm
the program commanded reads zero velocity within 100 ms of the signal and
stays still, and the program ends with its documented status and message.

  interrupt_e2e.py --sim PATH --cli PATH --cpp-child PATH [--python PATH --python-child FILE]
                   --address 127.0.0.94

The programs: the C++ interrupt_child (StopOnSignal; status 128 + signal),
the Python interrupt_child.py (uncaught KeyboardInterrupt: the interpreter
ends itself with SIGINT), and zelto-cli move-joint both (status 130).
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_e2e import Simulator  # noqa: E402
from fake_controller import FakeController  # noqa: E402

ARGS = None
HOME = [0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0]
FAR = [-1.0, 0.8, 0.0, 0.9, 0.0, 0.4, 0.0]
STOP_WITHIN_S = 0.1
STILL_FOR_S = 0.3


class StateWatch:
    """Every state datagram of the simulator with its arrival time, from a
    socket of its own (the simulator streams to every address that said hello)."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.sock.sendto(b"API_CLIENT_CONNECT", (address, 8888))
        self.samples = []  # (monotonic time, {"left": velocities, "right": velocities})
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            try:
                state = json.loads(data)
                velocities = {arm: state[arm]["joints"]["velocities"] for arm in ("left", "right")}
            except (ValueError, KeyError, TypeError):
                continue
            with self.lock:
                self.samples.append((time.monotonic(), velocities))

    def between(self, start, end):
        with self.lock:
            return [s for s in self.samples if start <= s[0] <= end]

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=2)
        self.sock.close()


def cli(*args):
    return subprocess.run([ARGS.cli, "--controller", ARGS.address] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=60)


def still(velocities, arms):
    return all(abs(v) <= 1e-9 for arm in arms for v in velocities[arm])


class SignalStopsTheArms(unittest.TestCase):

    def setUp(self):
        for arm in ("left", "right"):
            self.assertEqual(cli("release-emergency-stop", arm).returncode, 0)
            self.assertEqual(cli("enable", arm).returncode, 0)
        moved = cli("move-joint", "both", *HOME, *HOME, "--speed", 1)
        self.assertEqual(moved.returncode, 0, moved.stderr)
        self.watch = StateWatch(ARGS.address)

    def tearDown(self):
        self.watch.close()

    def interrupt(self, command, sig, arms, env=None, earlier=0, says_moving=None, moving_after=0.5,
                  moving_line="moving"):
        """Runs `command`, signals it once its arms move; returns (status, stdout + stderr) after checking the arms.
        It is signalled `moving_after` seconds after it printed a line holding `moving_line`, or after its start
        for a program that says nothing (zelto-cli, the examples).  With `earlier`, it is signalled that many times
        before, each once it says "moving"."""
        if says_moving is None:
            says_moving = command[0] != ARGS.cli
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            for _ in range(earlier):
                line = child.stdout.readline()
                self.assertEqual(line.strip(), "moving", line)
                time.sleep(0.3)
                child.send_signal(sig)
            seen = []
            while says_moving and len(seen) < 100:
                seen.append(child.stdout.readline())
                if not seen[-1]:
                    self.fail("the program ended before it moved: " + "".join(seen) + child.stderr.read())
                if moving_line in seen[-1]:
                    break
            time.sleep(moving_after)
            self.assertIsNone(child.poll(), "the program ended before the signal")
            before = time.monotonic()
            moving = self.watch.between(before - 0.1, before)
            self.assertTrue(moving and not still(moving[-1][1], arms), "the arms were not moving: %s" % moving[-1:])
            child.send_signal(sig)
            sent = time.monotonic()
            out, err = child.communicate(timeout=20)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.check_still_after(sent, arms)
        return child.returncode, "".join(seen) + out + err

    def check_still_after(self, sent, arms):
        """Every arm of `arms` reads zero velocity within STOP_WITHIN_S of `sent` and stays still."""
        time.sleep(STOP_WITHIN_S + STILL_FOR_S)
        after = self.watch.between(sent, sent + STOP_WITHIN_S + STILL_FOR_S)
        first_still = next((t for t, v in after if still(v, arms)), None)
        self.assertIsNotNone(first_still, "the arms never stood still after the signal")
        self.assertLessEqual(first_still - sent, STOP_WITHIN_S, "the arms stood still %.3f s after the signal"
                             % (first_still - sent))
        moving_again = [v for t, v in after if t >= first_still and not still(v, arms)]
        self.assertEqual(moving_again, [], "an arm moved again after it stood still")

    def check_cpp_message(self, err, arms):
        for arm in arms:
            self.assertIn("emergency stop of the %s arm engaged (%s)" % (arm, ARGS.address), err)
            self.assertIn("release_emergency_stop(Arm::%s)" % arm, err)

    def test_cpp_program(self):
        for scenario, arms in (("blocking", ["left", "right"]), ("both", ["left", "right"]),
                               ("follow", ["left", "right"]), ("settle", ["left"])):
            with self.subTest(scenario=scenario):
                if scenario != "blocking":
                    self.setUp_again()
                status, err = self.interrupt([ARGS.cpp_child, ARGS.address, scenario], signal.SIGINT, arms)
                self.assertEqual(status, 130, err)
                self.check_cpp_message(err, arms)
                if scenario == "settle":
                    self.assertNotIn("right arm", err)

    def test_cpp_program_signalled_again_after_clear(self):
        status, err = self.interrupt([ARGS.cpp_child, ARGS.address, "again"], signal.SIGINT, ["left", "right"],
                                     earlier=1)
        self.assertEqual(status, 130, err)
        self.check_cpp_message(err, ["left", "right"])

    def test_cpp_examples(self):
        # The examples users copy: each arm they move is stopped, and they end with the guard's status.
        for example in ARGS.example:
            for sig, arms in ((signal.SIGINT, ["left"]), (signal.SIGTERM, ["left", "right"])):
                if "figure_eight" not in example and sig == signal.SIGTERM:
                    continue
                if "figure_eight" not in example:
                    arms = ["left"]
                elif sig == signal.SIGINT:
                    arms = ["left", "right"]
                with self.subTest(example=os.path.basename(example), signal=sig.name):
                    self.setUp_again()
                    # Signalled in its follow loop, past the move to its start pose.
                    status, err = self.interrupt([example, ARGS.address], sig, arms, says_moving=False,
                                                 moving_after=1.5)
                    self.assertEqual(status, 128 + sig, err)
                    self.check_cpp_message(err, arms)

    def test_python_program(self):
        if not ARGS.python:
            self.skipTest("no Python module built")
        env = dict(os.environ, PYTHONPATH=ARGS.python_path, PYTHONDONTWRITEBYTECODE="1")
        for scenario, arms in (("blocking", ["left", "right"]), ("both", ["left", "right"]),
                               ("follow", ["left", "right"]), ("settle", ["left"])):
            with self.subTest(scenario=scenario):
                if scenario != "blocking":
                    self.setUp_again()
                status, err = self.interrupt([ARGS.python, ARGS.python_child, ARGS.address, scenario],
                                             signal.SIGINT, arms, env)
                self.assertEqual(status, -signal.SIGINT, err)  # KeyboardInterrupt uncaught
                self.assertIn("KeyboardInterrupt: interrupted; ", err)
                for arm in arms:
                    self.assertIn("emergency stop of the %s arm engaged (%s)" % (arm, ARGS.address), err)
                    self.assertIn("robot.release_emergency_stop(Arm.%s)" % arm.upper(), err)

    def test_python_program_sigterm(self):
        # No Python handler: the stops go out, then SIGTERM ends the interpreter as it would have (-15).
        # A Python handler is chained as before; an ignored SIGTERM stays ignored.
        if not ARGS.python:
            self.skipTest("no Python module built")
        env = dict(os.environ, PYTHONPATH=ARGS.python_path, PYTHONDONTWRITEBYTECODE="1")
        for scenario, handler, status in (("blocking", None, -signal.SIGTERM), ("follow", None, -signal.SIGTERM),
                                          ("blocking", "term-handler", 143),
                                          # Set while no library call runs: taken over within the watcher's period.
                                          ("sleeping", "late-handler", 143), ("sleeping", "late-default", -15)):
            with self.subTest(scenario=scenario, handler=handler):
                self.setUp_again()
                command = [ARGS.python, ARGS.python_child, ARGS.address, scenario] + ([handler] if handler else [])
                got, err = self.interrupt(command, signal.SIGTERM, ["left", "right"], env)
                self.assertEqual(got, status, err)
                self.assertNotIn("finished without an interrupt", err)

    def test_python_program_ignoring_sigterm(self):
        if not ARGS.python:
            self.skipTest("no Python module built")
        env = dict(os.environ, PYTHONPATH=ARGS.python_path, PYTHONDONTWRITEBYTECODE="1")
        child = subprocess.Popen([ARGS.python, ARGS.python_child, ARGS.address, "blocking", "term-ignored"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            self.assertEqual(child.stdout.readline().strip(), "moving")
            time.sleep(0.3)
            child.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            self.assertIsNone(child.poll(), "an ignored SIGTERM ended the program")
            now = time.monotonic()
            moving = self.watch.between(now - 0.1, now)
            self.assertTrue(moving and not still(moving[-1][1], ["left"]), "an ignored SIGTERM stopped the arm")
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=20)
            self.assertEqual(child.returncode, -signal.SIGINT, err)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()

    def test_c_demo(self):
        # Ctrl-C while the right arm travels on its own (a non-blocking move): both stops, status 130.
        if not ARGS.demo:
            self.skipTest("no demo built")
        status, output = self.interrupt([ARGS.demo, ARGS.address], signal.SIGINT, ["left", "right"],
                                        says_moving=True, moving_after=0.2,
                                        moving_line="non-blocking joint move (right) returns at once")
        self.assertEqual(status, 130, output)
        self.assertEqual(output.strip().splitlines()[-1], "demo interrupted by SIGINT: emergency stop engaged on "
                         "the left arm: yes, on the right arm: yes")
        self.assertNotIn("demo finished", output)

    def test_cli_movej_both(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                if sig != signal.SIGINT:
                    self.setUp_again()
                status, err = self.interrupt([ARGS.cli, "--controller", ARGS.address, "move-joint", "both"] +
                                             [str(v) for v in FAR + FAR] + ["--speed", "0.1"], sig, ["left", "right"])
                self.assertEqual(status, 130, err)
                for arm in ("left", "right"):
                    self.assertIn("move-joint both interrupted: emergency stop engaged on the %s arm" % arm, err)
                self.assertIn("release it with: zelto-cli --controller %s release-emergency-stop left && "
                              % ARGS.address, err)

    def setUp_again(self):
        self.tearDown()
        self.setUp()


class SlowControllerCli(unittest.TestCase):
    """zelto-cli move-joint both against a controller that answers nothing: a signal sends both arms' emergency stops
    at once, so the second arm's stop waits for no reply of the first, and a second Ctrl-C cannot cut it off."""

    def signal_cli(self, controller, command, moves, signals=1):
        """Runs zelto-cli `command` against `controller`, signals it (SIGINT, `signals` times 50 ms apart) once the
        `moves` services arrived; returns (status, stderr, when the first signal went)."""
        child = subprocess.Popen([ARGS.cli, "--controller", ARGS.silent_address] + command, stderr=subprocess.PIPE,
                                 text=True)
        try:
            for _ in range(100):  # the moves sent: 5 s at most
                if all(controller.arrivals(service) for service in moves):
                    break
                time.sleep(0.05)
            sent = time.monotonic()
            for i in range(signals):
                if i:
                    time.sleep(0.05)
                child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=20)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        return child.returncode, err, sent

    def test_both_stops_go_out_at_once(self):
        for signals in (1, 2):
            with self.subTest(signals=signals):
                controller = FakeController(ARGS.fake, ARGS.silent_address)  # answers nothing
                try:
                    status, err, sent = self.signal_cli(controller, ["move-joint", "both"] + [str(v) for v in FAR + FAR],
                                                        ["left_movej", "right_movej"], signals)
                    self.assertEqual(status, 130, err)
                    for arm in ("left", "right"):
                        stops = controller.arrivals(arm + "_emergency_stop")
                        self.assertTrue(stops, "no emergency stop of the %s arm: %s" % (arm, err))
                        self.assertLessEqual(stops[0] - sent, STOP_WITHIN_S, "the %s arm's stop went out %.3f s after "
                                             "the signal" % (arm, stops[0] - sent))
                finally:
                    controller.close()

    def test_ctrl_c_while_a_no_block_move_awaits_its_acceptance_stops_the_arm(self):
        # The move is on the wire, so the controller may start it once it answers: a signal before the
        # answer must stop the arm as during a blocking move (after the answer zelto-cli has returned).
        for arm, joints in (("left", FAR), ("both", FAR + FAR)):
            with self.subTest(arm=arm):
                controller = FakeController(ARGS.fake, ARGS.silent_address)  # answers nothing
                try:
                    status, err, _ = self.signal_cli(controller, ["move-joint", arm] + [str(v) for v in joints] +
                                                     ["--no-block"], ["left_movej"])
                    self.assertEqual(status, 130, err)
                    self.assertTrue(controller.arrivals("left_emergency_stop"), "the left arm was not stopped: " + err)
                    self.assertIn("interrupted", err)
                finally:
                    controller.close()

def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--cpp-child", required=True)
    parser.add_argument("--python", default="")
    parser.add_argument("--python-child", default="")
    parser.add_argument("--python-path", default="")
    parser.add_argument("--address", required=True)
    parser.add_argument("--silent-address", default="127.0.0.95")
    parser.add_argument("--fake", required=True, help="the tests' fake controller program")
    parser.add_argument("--demo", default="", help="the C demo program")
    parser.add_argument("--example", action="append", default=[], help="a C++ example program (repeatable)")
    ARGS = parser.parse_args()
    simulator = Simulator(ARGS.sim, ARGS.address)
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    finally:
        simulator.stop()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
