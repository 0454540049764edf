#!/usr/bin/env python3
"""End-to-end checks of zelto-cli (and so of the library) against a running
zelto-sim on its own loopback address.

  cli_e2e.py tests --cli PATH --sim PATH --address 127.0.0.71
  cli_e2e.py run-with-sim --sim PATH --address 127.0.0.73 -- COMMAND...

The first runs the checks below; the second starts a simulator, runs one
command against it and exits with that command's status.
"""
import argparse
import csv
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from fake_controller import FakeController

COMMAND_TIMEOUT_S = 60
ARGS = None  # parsed command line, read by the tests
SIMULATOR = None  # the running Simulator, for the tests that pause it


class Simulator:
    """A zelto-sim process on one loopback address, stopped on exit."""

    def __init__(self, path, address, rate_hz=None):
        self.address = address
        rate = ["--rate", str(rate_hz)] if rate_hz else []
        self.process = subprocess.Popen([path, "--address", address] + rate, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("zelto-sim exited early: " + self.process.stderr.read().decode(errors="replace"))
            try:
                with socket.create_connection((address, 8080), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("zelto-sim did not open %s:8080 within 10 s" % address)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        return self.process.returncode


def cli(*args, timeout=COMMAND_TIMEOUT_S):
    """Runs zelto-cli against the test simulator."""
    return subprocess.run([ARGS.cli, "--controller", ARGS.address] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=timeout)


def cli_json(*args):
    result = cli("--json", *args)
    if result.returncode != 0:
        raise AssertionError("zelto-cli %s failed (%d): %s" % (" ".join(map(str, args)), result.returncode,
                                                              result.stderr))
    return json.loads(result.stdout)


def max_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


HOME = [0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0]
FAR = [-1.0, 0.8, 0.0, 0.9, 0.0, 0.4, 0.0]


def start_slow_left_move(test):
    """A slow blocking movej of the left arm from HOME towards FAR in a second process, under way."""
    cli_json("move-joint", "left", *HOME, "--speed", 1)
    mover = subprocess.Popen([ARGS.cli, "--controller", ARGS.address, "move-joint", "left"] +
                             [str(v) for v in FAR] + ["--speed", "0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.6)
    test.assertIsNone(mover.poll(), "the slow move ended too early")
    return mover


def start_recording(tmp, seconds):
    """A record into tmp/joints.csv and tmp/joints.svg in a second process: (process, csv path, svg path)."""
    csv_path = os.path.join(tmp, "joints.csv")
    svg_path = os.path.join(tmp, "joints.svg")
    recorder = subprocess.Popen([ARGS.cli, "--controller", ARGS.address, "--json", "record", "--seconds",
                                 str(seconds), "--csv", csv_path, "--svg", svg_path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return recorder, csv_path, svg_path


def end_process(process):
    if process.poll() is None:
        process.kill()
        process.wait()


class CliAgainstSimulator(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for arm in ("left", "right"):
            cli_json("release-emergency-stop", arm)
            cli_json("enable", arm)

    def joints_of(self, arm):
        state = cli_json("state")["state"]
        self.assertEqual(len(state[arm]["positions"]), 7)
        return state[arm]["positions"]

    def test_info_reports_the_controller(self):
        info = cli_json("info")
        self.assertTrue(info["robot_model"])
        self.assertTrue(info["controller_software_version"])
        text = cli("info")
        self.assertEqual(text.returncode, 0)
        self.assertIn(info["robot_model"], text.stdout)

    def test_move_shows_up_in_the_state_stream(self):
        cli_json("move-joint", "left", *HOME)
        before = self.joints_of("left")
        self.assertLess(max_difference(before, HOME), 0.01)
        target = [0.5, -0.2, 0.3, 1.2, 0.2, -0.3, 0.4]
        self.assertTrue(cli_json("move-joint", "left", *target, "--speed", 1)["ok"])
        after = self.joints_of("left")
        self.assertLess(max_difference(after, target), 0.01)
        self.assertGreater(max_difference(after, before), 0.3)
        state = cli_json("state")["state"]
        self.assertEqual(len(state["left"]["names"]), 7)
        self.assertEqual(sorted(state["left"]["orientation"]), ["w", "x", "y", "z"])

    def test_pose_moves_reach_their_target(self):
        cli_json("move-joint", "right", *HOME, "--speed", 1)
        start = cli_json("forward-kinematics", "right", *HOME)
        for command, dz in (("move-pose", -0.04), ("move-linear", 0.04)):
            with self.subTest(command=command):
                p, e = start["position"], start["euler"]
                target = [p["x"], p["y"], p["z"] + dz, e["x"], e["y"], e["z"]]
                cli_json(command, "right", *target, "--speed", 1)
                tool = cli_json("state")["state"]["right"]["position"]
                self.assertLess(max_difference([tool["x"], tool["y"], tool["z"]], target[:3]), 0.005)

    def test_fk_of_an_ik_solution_returns_the_target(self):
        for arm in ("left", "right"):
            with self.subTest(arm=arm):
                pose = cli_json("forward-kinematics", arm, *HOME)
                p, e = pose["position"], pose["euler"]
                target = [p["x"], p["y"], p["z"], e["x"], e["y"], e["z"]]
                seed = [v + 0.1 for v in HOME]
                joints = cli_json("inverse-kinematics", arm, *target, "--reference", *seed)["joints"]
                self.assertEqual(len(joints), 7)
                back = cli_json("forward-kinematics", arm, *joints)
                got = [back["position"][k] for k in "xyz"] + [back["euler"][k] for k in "xyz"]
                self.assertLess(max_difference(got[:3], target[:3]), 1e-3)
                for a, b in zip(got[3:], target[3:]):
                    d = (a - b + 3.141592653589793) % 6.283185307179586 - 3.141592653589793
                    self.assertLess(abs(d), 1e-3)

    def test_unreachable_ik_fails_with_status_1_and_blames_the_reach(self):
        # 1.3 m straight up is just beyond the stretched arm (1.266 m).
        for pose in ((50, 50, 50), (0, 0, 1.3)):
            with self.subTest(pose):
                result = cli("inverse-kinematics", "left", *pose)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("inverse-kinematics left failed: refused by the controller: "
                              "No inverse kinematics solution for the "
                              "target pose: it is out of the arm's reach", result.stderr)
                self.assertIn("beyond the arm's reach", result.stderr)
                self.assertNotIn("limits", result.stderr)

    def test_refusals_print_the_controllers_reason_and_a_hint(self):
        self.assertEqual(cli("emergency-stop", "left").returncode, 0)
        try:
            result = cli("move-joint", "left", *HOME)
            self.assertEqual(result.returncode, 1)
            self.assertIn("move-joint left failed: refused by the controller: Emergency stop is active", result.stderr)
            self.assertIn("release it with: zelto-cli --controller %s release-emergency-stop left" % ARGS.address,
                          result.stderr)
            failure = json.loads(cli("--json", "move-joint", "left", *HOME).stdout)
            self.assertEqual((failure["kind"], failure["error"]),
                             ("refused", "refused by the controller: Emergency stop is active"))
        finally:
            self.assertEqual(cli("release-emergency-stop", "left").returncode, 0)
        cli_json("disable", "right")
        try:
            result = cli("move-linear", "right", 0.3, 0.2, 0.4)
            self.assertIn("refused by the controller: Arm is not enabled", result.stderr)
            self.assertIn("enable the arm with: zelto-cli --controller %s enable right" % ARGS.address, result.stderr)
        finally:
            cli_json("enable", "right")

    def test_ctrl_c_during_a_blocking_move_stops_the_arm(self):
        mover = start_slow_left_move(self)
        try:
            mover.send_signal(signal.SIGINT)
            _, err = mover.communicate(timeout=10)
            self.assertEqual(mover.returncode, 130, err)
            self.assertIn("move-joint left interrupted: emergency stop engaged on the left arm", err)
            self.assertIn("release it with: zelto-cli --controller %s release-emergency-stop left" % ARGS.address, err)
            # Stopped where it was: no joint moves any more, the target is not reached.
            state = cli_json("state")["state"]["left"]
            self.assertEqual(state["velocities"], [0.0] * 7)
            self.assertGreater(max_difference(state["positions"], FAR), 0.1)
            time.sleep(0.3)
            self.assertEqual(cli_json("state")["state"]["left"]["positions"], state["positions"])
        finally:
            end_process(mover)
            self.assertEqual(cli("release-emergency-stop", "left").returncode, 0)
        self.assertEqual(cli("move-joint", "left", *HOME, "--speed", 1).returncode, 0)

    def test_emergency_stop_ends_a_blocking_move(self):
        mover = start_slow_left_move(self)
        try:
            stop = cli("emergency-stop", "left")
            stopped_at = time.monotonic()
            self.assertEqual(stop.returncode, 0, stop.stderr)
            _, err = mover.communicate(timeout=10)
            self.assertLess(time.monotonic() - stopped_at, 3.0)
            self.assertEqual(mover.returncode, 1, err)
            self.assertIn("move-joint left failed", err)
        finally:
            end_process(mover)
        halted = self.joints_of("left")
        self.assertGreater(max_difference(halted, FAR), 0.1, "the arm reached the target despite the stop")
        refused = cli("move-joint", "left", *HOME)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(cli("release-emergency-stop", "left").returncode, 0)
        self.assertEqual(cli("move-joint", "left", *HOME, "--speed", 1).returncode, 0)

    def test_frames_round_trip(self):
        pose = [0.01, -0.02, 0.15, 0.1, -0.2, 0.3]
        for family in ("tool-frame", "work-frame"):
            with self.subTest(family=family):
                name = "e2e_" + family.split("-")[0]
                self.assertTrue(cli_json(family, "set", "right", name, *pose)["ok"])
                got = cli_json(family, "get", "right", name)
                self.assertEqual(got["name"], name)
                self.assertLess(max_difference([got["position"][k] for k in "xyz"] +
                                               [got["euler"][k] for k in "xyz"], pose), 1e-9)
                self.assertIn(name, cli_json(family, "list", "right")["frames"])
                self.assertNotIn(name, cli_json(family, "list", "left")["frames"], "frames are per arm")
                self.assertTrue(cli_json(family, "select", "right", name)["ok"])
                # Without a name, get shows the current frame.
                self.assertEqual(cli_json(family, "get", "right")["name"], name)
                text = cli(family, "list", "right")
                self.assertIn(name, text.stdout.split())
                # Leave the frame unselected so that it can be deleted.
                names = [n for n in cli_json(family, "list", "right")["frames"] if n != name]
                self.assertTrue(names, "no other frame to select")
                cli_json(family, "select", "right", names[0])
                self.assertTrue(cli_json(family, "delete", "right", name)["ok"])
                self.assertNotIn(name, cli_json(family, "list", "right")["frames"])
                missing = cli(family, "get", "right", name)
                self.assertEqual(missing.returncode, 1)
                self.assertIn("failed", missing.stderr)

    def test_limits_get_set_and_default(self):
        default = cli_json("joint-limits", "default", "left")
        self.assertEqual(len(default["upper"]), 7)
        self.assertTrue(all(lo < up for lo, up in zip(default["lower"], default["upper"])))
        narrow_upper = [min(u, 1.0) for u in default["upper"]]
        narrow_lower = [max(lo, -1.0) for lo in default["lower"]]
        try:
            cli_json("joint-limits", "set", "left", "--upper", *narrow_upper, "--lower", *narrow_lower)
            current = cli_json("joint-limits", "get", "left")
            self.assertLess(max_difference(current["upper"], narrow_upper), 1e-9)
            self.assertLess(max_difference(current["lower"], narrow_lower), 1e-9)
            outside = list(HOME)
            outside[0] = 1.2
            move = cli("move-joint", "left", *outside)
            self.assertEqual(move.returncode, 1, "a target outside the limits was accepted")
            fk = cli("forward-kinematics", "left", *outside)
            self.assertEqual(fk.returncode, 1)
            self.assertIn("Joint angle out of limit", fk.stderr)
        finally:
            cli_json("joint-limits", "set", "left", "--upper", *default["upper"], "--lower", *default["lower"])
        self.assertEqual(cli_json("joint-limits", "get", "left"), default)

    def test_hand_commands(self):
        cases = [
            ["hand", "pava", "position", "left", 0, 128, 255, 10, 20, 30],
            ["hand", "pava", "velocity", "right"] + [50] * 6,
            ["hand", "pava", "effort", "left"] + [10] * 6,
            ["hand", "tesk", "position", "right"] + list(range(10)),
            ["hand", "tesk", "velocity", "left"] + [1] * 10,
            ["hand", "tesk", "effort", "right"] + [255] * 10,
            ["hand", "morv", "left"] + list(range(1, 17)),
        ]
        for args in cases:
            with self.subTest(args=args[:3]):
                self.assertTrue(cli_json(*args)["ok"])

    def test_arm_switches(self):
        for args in (["set-zero", "right"], ["clear-errors"], ["disable", "right"], ["enable", "right"]):
            with self.subTest(args=args):
                result = cli_json(*args)
                self.assertEqual(result, {"ok": True, "operation": " ".join(args)})

    def test_disabled_arm_refuses_motion(self):
        cli_json("disable", "right")
        try:
            result = cli("--json", "move-joint", "right", *HOME)
            self.assertEqual(result.returncode, 1)
            failure = json.loads(result.stdout)
            self.assertFalse(failure["ok"])
            self.assertTrue(failure["error"])
        finally:
            cli_json("enable", "right")

    def test_watch_says_when_the_state_stream_stalls(self):
        watcher = subprocess.Popen([ARGS.cli, "--controller", ARGS.address, "--json", "state", "--watch",
                                    "--seconds", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.0)
            SIMULATOR.process.send_signal(signal.SIGSTOP)  # the stream stops for a second
            time.sleep(1.0)
        finally:
            SIMULATOR.process.send_signal(signal.SIGCONT)
        out, err = watcher.communicate(timeout=30)
        self.assertEqual(watcher.returncode, 0, err)
        views = [json.loads(line) for line in out.splitlines()]
        stale = [v["state_age_s"] for v in views if v["stale"]]
        self.assertTrue(stale, "the stall was not shown")
        self.assertGreater(max(stale), 0.7)
        self.assertFalse(views[0]["stale"])
        self.assertFalse(views[-1]["stale"], "still stale after the stream came back")
        text = cli("state", "--watch", "--seconds", 0.3)
        self.assertIn("state received", text.stdout)

    def test_watch_refreshes_and_stops_by_itself(self):
        started = time.monotonic()
        result = cli("--json", "state", "--watch", "--seconds", 1)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(time.monotonic() - started, 5)
        lines = result.stdout.splitlines()
        self.assertGreaterEqual(len(lines), 5)
        stamps = [json.loads(line)["state"]["left"]["header"] for line in lines]
        self.assertNotEqual(stamps[0], stamps[-1], "the view did not refresh")
        # Into a pipe: refreshes one after another, no terminal controls.
        text = cli("state", "--watch", "--seconds", 0.5)
        self.assertEqual(text.returncode, 0)
        self.assertNotIn("\033", text.stdout)
        self.assertGreaterEqual(text.stdout.count("right arm"), 3)
        # On a terminal: redrawn in place.
        main, secondary = pty.openpty()
        try:
            on_terminal = subprocess.run([ARGS.cli, "--controller", ARGS.address, "state", "--watch", "--seconds",
                                          "0.5"], stdout=secondary, stderr=subprocess.PIPE, timeout=COMMAND_TIMEOUT_S)
            os.close(secondary)
            shown = b""
            while select.select([main], [], [], 0)[0]:
                try:
                    chunk = os.read(main, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(main)
        self.assertEqual(on_terminal.returncode, 0, on_terminal.stderr)
        self.assertIn(b"\033[H", shown)
        self.assertIn(b"right arm", shown)

    def test_record_writes_csv_and_svg(self):
        cli_json("move-joint", "right", *HOME, "--speed", 1)
        target = [0.9, -0.5, 0.6, 0.3, -0.6, 0.8, -0.7]
        with tempfile.TemporaryDirectory() as tmp:
            recorder, csv_path, svg_path = start_recording(tmp, 3)
            time.sleep(0.5)
            # A blocking move from a second process, as from a second terminal.
            moved = cli("move-joint", "right", *target, "--speed", 0.5)
            out, err = recorder.communicate(timeout=30)
            self.assertEqual(moved.returncode, 0, moved.stderr)
            self.assertEqual(recorder.returncode, 0, err)
            summary = json.loads(out)
            with open(csv_path, newline="") as f:
                rows = list(csv.reader(f))
            header, data = rows[0], [[float(v) for v in row] for row in rows[1:]]
            self.assertEqual(header[:2], ["time_s", "left_j1"])
            self.assertEqual(header[-1], "gap_s")
            self.assertEqual(len(header), 16)
            self.assertEqual(len(data), summary["samples"])
            self.assertGreater(len(data), 100)
            times = [row[0] for row in data]
            self.assertEqual(times, sorted(times))
            right_j1 = [row[8] for row in data]
            self.assertGreater(max(right_j1) - min(right_j1), 0.5, "the move is missing from the recording")
            # The other process's connection never took the stream.
            intervals = sorted(b - a for a, b in zip(times, times[1:]))
            period = intervals[len(intervals) // 2]
            self.assertLessEqual(intervals[-1], 3 * period, "a gap while the other process moved")
            self.assertEqual(summary["gaps"], 0)
            self.assertEqual([row[-1] for row in data], [0.0] * len(data))

            svg = ET.parse(svg_path).getroot()
            ns = {"s": "http://www.w3.org/2000/svg"}
            lines = svg.findall(".//s:polyline[@class='series']", ns)
            self.assertEqual(len(lines), 14)  # seven joints, two arms
            for line in lines:
                self.assertGreater(len(line.get("points").split()), 50)
            texts = lambda cls: [t.text for t in svg.findall(".//s:text[@class='%s']" % cls, ns)]
            self.assertEqual(texts("xlabel"), ["time (s)"] * 2)
            self.assertEqual(texts("ylabel"), ["joint position (rad)"] * 2)
            self.assertEqual(texts("legend"), ["joint %d" % j for j in range(1, 8)] * 2)
            self.assertGreaterEqual(len(texts("xtick")), 6)
            self.assertGreaterEqual(len(texts("ytick")), 6)
            if ARGS.keep_svg:
                with open(svg_path) as src, open(ARGS.keep_svg, "w") as dst:
                    dst.write(src.read())

    def test_record_marks_gaps_and_breaks_its_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            recorder, csv_path, svg_path = start_recording(tmp, 2.5)
            try:
                time.sleep(0.8)
                SIMULATOR.process.send_signal(signal.SIGSTOP)
                time.sleep(0.6)
            finally:
                SIMULATOR.process.send_signal(signal.SIGCONT)
            out, err = recorder.communicate(timeout=30)
            self.assertEqual(recorder.returncode, 0, err)
            summary = json.loads(out)
            self.assertGreaterEqual(summary["gaps"], 1)  # a busy machine may add a short one
            self.assertGreater(summary["longest_gap_s"], 0.4)
            with open(csv_path, newline="") as f:
                data = [[float(v) for v in row] for row in list(csv.reader(f))[1:]]
            marked = [i for i, row in enumerate(data) if row[-1] > 0]
            self.assertEqual(len(marked), summary["gaps"])
            for i in marked:
                # The mark is the pause itself; no rows were made up inside it.
                self.assertAlmostEqual(data[i][-1], data[i][0] - data[i - 1][0], places=5)
            self.assertGreater(max(data[i][-1] for i in marked), 0.4)
            svg = ET.parse(svg_path).getroot()
            lines = svg.findall(".//s:polyline[@class='series']", {"s": "http://www.w3.org/2000/svg"})
            self.assertEqual(len(lines), 14 * (summary["gaps"] + 1), "the joints' lines are not broken at the gaps")

    def test_record_says_when_the_stream_stops_before_its_end(self):
        # No row follows the silence, so only the summary can tell.
        with tempfile.TemporaryDirectory() as tmp:
            recorder, _, _ = start_recording(tmp, 2.0)
            try:
                time.sleep(0.8)
                SIMULATOR.process.send_signal(signal.SIGSTOP)
                out, err = recorder.communicate(timeout=30)
            finally:
                SIMULATOR.process.send_signal(signal.SIGCONT)
            self.assertEqual(recorder.returncode, 0, err)
            summary = json.loads(out)
            self.assertGreater(summary["trailing_gap_s"], 0.8)
            self.assertEqual(summary["dropped"], 0)

    def test_record_of_a_stream_too_fast_to_keep_fails_and_says_so(self):
        # Room for 4 states a second over 1.5 s, 7 rows: the 50 Hz stream
        # (75 states) overruns it however busy the machine is.  A fast
        # simulator's real rate depends on how often a busy machine wakes it,
        # so a room sized near it made this test flaky.
        with tempfile.TemporaryDirectory() as tmp:
            csv_path = os.path.join(tmp, "joints.csv")
            result = cli("--json", "record", "--seconds", 1.5, "--max-rate", 4, "--csv", csv_path)
            self.assertEqual(result.returncode, 1, result.stderr)
            summary = json.loads(result.stdout)
            self.assertFalse(summary["ok"])
            self.assertEqual(summary["samples"], 7, "room for the rate asked over the time asked, no more")
            self.assertGreater(summary["dropped"], 0)
            self.assertIn("dropped: the stream is faster than 4 states per second", result.stderr)
            with open(csv_path, newline="") as f:
                self.assertEqual(len(list(csv.reader(f))) - 1, 7)

    def test_record_keeps_the_fields_asked_by_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv_path = os.path.join(tmp, "fields.csv")
            summary = cli_json("record", "--seconds", 0.5, "--fields", "left.tool_position,velocities",
                               "--csv", csv_path)
            with open(csv_path, newline="") as f:
                rows = list(csv.reader(f))
            self.assertEqual(rows[0], ["time_s", "left_tool_x", "left_tool_y", "left_tool_z"]
                             + ["%s_velocity_j%d" % (arm, j) for arm in ("left", "right") for j in range(1, 8)]
                             + ["gap_s"])
            self.assertEqual(len(rows) - 1, summary["samples"])
            self.assertGreater(abs(float(rows[1][3])), 0.01, "the tool's z is missing")
        unknown = cli("record", "--seconds", 0.2, "--fields", "hand", "--csv", os.devnull)
        self.assertEqual(unknown.returncode, 1)
        self.assertIn('unknown state field "hand"', unknown.stderr)

    def test_record_plots_a_programs_recording_with_its_targets_beside(self):
        # As a program's Recording writes it: joint targets held beside the
        # positions, empty before the first, a gap marked on row 3.
        header = (["time_s"] + ["left_j%d" % j for j in range(1, 8)] + ["left_target_j%d" % j for j in range(1, 8)]
                  + ["left_target_joints_sent_s", "gap_s"])
        rows = [[0.0] + [0.0] * 7 + [""] * 8 + [0.0],
                [0.01] + [0.1] * 7 + [0.2] * 7 + [0.005, 0.0],
                [0.02] + [0.2] * 7 + [0.3] * 7 + [0.015, 0.0],
                [0.5] + [0.3] * 7 + [0.3] * 7 + [0.015, 0.48],
                [0.51] + [0.3] * 7 + [0.3] * 7 + [0.015, 0.0]]
        with tempfile.TemporaryDirectory() as tmp:
            csv_path, svg_path = os.path.join(tmp, "run.csv"), os.path.join(tmp, "run.svg")
            with open(csv_path, "w", newline="") as f:
                csv.writer(f).writerows([header] + rows)
            summary = json.loads(subprocess.run([ARGS.cli, "--json", "record", "--from", csv_path, "--svg", svg_path],
                                                capture_output=True, text=True, check=True,
                                                timeout=COMMAND_TIMEOUT_S).stdout)
            self.assertEqual(summary["samples"], 5)
            svg = ET.parse(svg_path).getroot()
            ns = {"s": "http://www.w3.org/2000/svg"}
            actual = svg.findall(".//s:polyline[@class='series']", ns)
            targets = svg.findall(".//s:polyline[@class='target']", ns)
            self.assertEqual(len(actual), 7 * 2)  # seven joints, broken at the gap
            self.assertEqual(len(targets), 7 * 2)
            self.assertTrue(all(t.get("stroke-dasharray") for t in targets))
            self.assertEqual([t.get("stroke") for t in targets], [a.get("stroke") for a in actual])
            # The target's first stretch starts at its first value: no point for the empty cell.
            self.assertEqual(len(targets[0].get("points").split()), 2)
            self.assertEqual([t.text for t in svg.findall(".//s:text[@class='legend-target']", ns)], ["target"])
            bad = os.path.join(tmp, "bad.csv")
            with open(bad, "w") as f:
                f.write("time_s,left_j1\n0.0,x\n")
            result = subprocess.run([ARGS.cli, "record", "--from", bad, "--svg", svg_path], capture_output=True,
                                    text=True, timeout=COMMAND_TIMEOUT_S)
            self.assertEqual(result.returncode, 1)
            self.assertIn('bad.csv:2: "x" is not a number', result.stderr)

    def test_failed_connection_gives_status_1(self):
        result = subprocess.run([ARGS.cli, "--controller", ARGS.unused_address, "info"], capture_output=True,
                                text=True, timeout=COMMAND_TIMEOUT_S)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot connect", result.stderr)
        result = subprocess.run([ARGS.cli, "--controller", ARGS.unused_address, "--json", "state"],
                                capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(result.stdout)["ok"], False)

    def test_a_state_port_that_cannot_be_bound_is_named(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # no address reuse: nobody else may bind
        self.addCleanup(blocker.close)
        try:
            blocker.bind(("127.0.0.1", 8888))
        except OSError as error:
            self.skipTest("the state port is in use: %s" % error)
        why = "the state port 8888 could not be bound: Address already in use"
        with tempfile.TemporaryDirectory() as tmp:
            for args in (["state"], ["state", "--watch", "--seconds", "1"],
                         ["record", "--seconds", "0.5", "--csv", os.path.join(tmp, "j.csv")]):
                with self.subTest(args=args):
                    result = cli("--json", *args)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(why, result.stderr)
                    self.assertEqual(json.loads(result.stdout.splitlines()[-1])["error"], why)


class ControllerRestart(unittest.TestCase):
    """The simulator killed and started again mid-way: the state watchers show
    the gap and carry on by themselves."""

    def restart_during(self, args, seconds, killed_at=0.8, down_s=0.8):
        address = ARGS.unused_address
        sim = Simulator(ARGS.sim, address, rate_hz=100)
        watcher = subprocess.Popen([ARGS.cli, "--controller", address, "--json"] + args + ["--seconds", str(seconds)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(end_process, watcher)
        time.sleep(killed_at)
        sim.process.kill()
        sim.process.wait()
        time.sleep(down_s)
        self.addCleanup(Simulator(ARGS.sim, address, rate_hz=100).stop)
        out, err = watcher.communicate(timeout=30)
        self.assertEqual(watcher.returncode, 0, err)
        return out

    def test_record_shows_the_gap_and_resumes(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = self.restart_during(["record", "--csv", os.path.join(tmp, "joints.csv")], 3.5)
        summary = json.loads(out)
        self.assertGreaterEqual(summary["gaps"], 1)
        self.assertGreater(summary["longest_gap_s"], 0.7, "the restart left no gap")
        self.assertLess(summary["trailing_gap_s"], 0.5, "the recording did not resume after the restart")

    def test_watch_shows_the_gap_and_resumes(self):
        out = self.restart_during(["state", "--watch"], 3.5)
        views = [json.loads(line) for line in out.splitlines()]
        self.assertFalse(views[0]["stale"])
        self.assertGreater(max(v["state_age_s"] for v in views if v["stale"]), 0.7, "the gap was not shown")
        self.assertFalse(views[-1]["stale"], "still stale after the restart")


def refusing_controller(address, reason):
    """The fake controller, refusing every request with `reason` (bytes, sent as they stand) in "error"."""
    reply = b'{"service":"$service","success":false,"error":"' + reason + b'"}'
    escaped = reply.replace(b"\\", b"\\\\").replace(b'"', b'\\"')
    return FakeController(ARGS.fake, address, [b'{"otherwise":"' + escaped + b'"}'])


class ZeroingAndClearingReadTheReply(unittest.TestCase):
    """OK only on a reply that says success; a refusal is reported with the controller's reason."""

    def test_a_refused_zero_or_clear_is_not_ok(self):
        for args, operation in ((["set-zero", "left"], "set-zero left"), (["clear-errors"], "clear-errors")):
            with self.subTest(args):
                controller = refusing_controller(ARGS.unused_address, b"encoders busy")
                try:
                    result = subprocess.run([ARGS.cli, "--controller", ARGS.unused_address] + args,
                                            capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
                finally:
                    controller.close()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("OK", result.stdout)
                self.assertIn("%s failed: refused by the controller: encoders busy" % operation, result.stderr)


class TheFakeControllersSteps(unittest.TestCase):
    """A script test's scripted step fails it when zelto-cli never made that exchange."""

    def test_an_unused_step_fails_the_close(self):
        for services, unused in ((["left_enable_arm"], None),
                                 (["left_enable_arm", "right_enable_arm"], "step 2 (right_enable_arm)")):
            with self.subTest(services):
                controller = FakeController(ARGS.fake, ARGS.unused_address, [
                    {"expect": service, "reply": '{"service":"$service","success":true}'} for service in services])
                try:
                    result = subprocess.run([ARGS.cli, "--controller", ARGS.unused_address, "enable", "left"],
                                            capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
                    self.assertEqual(result.returncode, 0, result.stderr)
                finally:
                    if unused is None:
                        controller.close()
                if unused is not None:
                    with self.assertRaisesRegex(AssertionError, "never used:\n  " + re.escape(unused)):
                        controller.close()


class ReasonsFromAHostileController(unittest.TestCase):
    """What the controller says is shown, but never as terminal controls or bytes that break --json."""

    def test_reason_is_made_printable(self):
        cases = [
            (b"bad \xff\xfe bytes", "bad ?? bytes"),
            (b"\\u001b[2Jcleared", "?[2Jcleared"),
            (b"two\\nlines", "two?lines"),
            (b"caf\xc3\xa9 \xe2\x82\xac", "caf\u00e9 \u20ac"),
        ]
        for sent, shown in cases:
            with self.subTest(sent):
                controller = refusing_controller(ARGS.unused_address, sent)
                try:
                    result = subprocess.run([ARGS.cli, "--controller", ARGS.unused_address, "--json", "enable",
                                             "left"], capture_output=True, timeout=COMMAND_TIMEOUT_S)
                finally:
                    controller.close()
                self.assertEqual(result.returncode, 1, result.stderr)
                failure = json.loads(result.stdout.decode("utf-8"))
                self.assertEqual(failure["error"], "refused by the controller: " + shown)
                self.assertIn(("controller: " + shown + "\n").encode(), result.stderr)


class UsageErrors(unittest.TestCase):
    """Bad arguments give status 2 and say what is wrong; nothing is sent."""

    CASES = [
        ([], "needs a command: info, enable"),
        (["move-joint", "left", 1, 2, 3], "JOINTS"),
        (["move-joint", "middle", 0, 0, 0, 0, 0, 0, 0], "ARM must be 'left', 'right' or 'both'"),
        (["move-joint", "both", 0, 0, 0, 0, 0, 0, 0], "expects 14 values for ARM both, got 7"),
        (["enable", "both"], "ARM must be 'left' or 'right'"),
        (["move-joint", "left", 0, 0, 0, 0, 0, 0, "x"], "JOINTS"),
        (["move-pose", "left", 0.1, 0.2, 0.3, 0.4], "expects 3 values"),
        (["inverse-kinematics", "left", 0.1, 0.2, 0.3, "--reference", 1, 2], "--reference"),
        (["hand", "pava", "position", "left", 1, 2, 3, 4, 5, 300], "VALUES"),
        (["hand", "tesk", "effort", "left", 1, 2, 3], "VALUES"),
        (["hand", "pava", "left"], "'hand pava' needs a command: position, velocity, effort"),
        (["tool-frame"], "'tool-frame' needs a command: list, get, set, select, delete"),
        (["record", "--seconds", 1], "record needs an output"),
        (["record", "--csv", "x.csv"], "--seconds"),
        (["joint-limits", "set", "left", "--upper", 1, 1, 1, 1, 1, 1, 1], "--lower"),
        (["joint-limits", "set", "left", "--upper", *[1] * 7, "--lower", 2, *[-1] * 6], "above its upper limit"),
        (["move-joint", "left", *[0] * 7, "--speed", 0], "--speed"),
        (["move-joint", "left", *[0] * 7, "--speed", 5], "--speed"),
        (["move-linear", "left", 0.3, 0.2, 0.4, "--acceleration", 1.5], "--acceleration"),
        (["move-pose", "left", 0.3, 0.2, 0.4, "--acceleration", -0.5], "--acceleration"),
        (["tool-frame", "set", "left", "name", 1, 2, 3], "POSE"),
        (["state", "--seconds", 2], "--watch"),
        (["frobnicate"], "unknown command 'frobnicate'"),
        (["info", "--bogus"], "--bogus"),
        (["move-joint", "left", *[0] * 8], "JOINTS: expects 7 values for ARM left, got 8"),
        (["forward-kinematics", "left", 1, 2, 3], "JOINTS: expects 7 values, got 3"),
        (["move-linear", "left", *[0] * 7], "POSE: expects 3 or 6 values, got 7"),
        (["inverse-kinematics", "left", 0.3, 0.2, 0.4, "--reference", *[0] * 8],
         "--reference: expects 7 values, got 8"),
        (["hand", "tesk", "position", "left", *[1] * 11], "VALUES: expects 10 values, got 11"),
    ]

    def test_bad_arguments_give_status_2_with_a_message(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                # An address where nothing listens: a usage error must not try to connect.
                result = subprocess.run([ARGS.cli, "--controller", ARGS.unused_address] + [str(a) for a in args],
                                        capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("cannot connect", result.stderr)
                self.assertNotIn("required but received", result.stderr)

    def test_an_address_that_is_none_is_named_as_such(self):
        for how in ("option", "environment"):
            with self.subTest(how):
                extra = ["--controller", "notanaddress"] if how == "option" else []
                env = dict(os.environ, ZELTO_CONTROLLER="notanaddress")
                result = subprocess.run([ARGS.cli] + extra + ["info"], capture_output=True, text=True,
                                        timeout=COMMAND_TIMEOUT_S, env=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("'notanaddress' is not a valid controller address", result.stderr)
                self.assertNotIn("unreachable", result.stderr)

    def test_help_gives_units_and_the_counts_accepted(self):
        def help_of(*path):
            return subprocess.run([ARGS.cli] + list(path) + ["--help"], capture_output=True, text=True,
                                  timeout=COMMAND_TIMEOUT_S).stdout
        for command in ("move-pose", "move-linear", "inverse-kinematics"):
            with self.subTest(command):
                text = help_of(command)
                self.assertIn("POSE(3 or 6x)", text)
                self.assertNotIn("POSE(3x)", text)
                self.assertIn("metres", text)
                self.assertIn("radians", text)
        for path in (["move-joint"], ["forward-kinematics"], ["joint-limits", "set"], ["tool-frame", "set"]):
            with self.subTest(path):
                self.assertIn("radians", help_of(*path))
        self.assertIn("(no unit)", help_of("move-joint"))
        self.assertIn("set_zero", help_of("set-zero"))
        self.assertIn("OK only when the reply says success", help_of("set-zero"))

    def test_every_command_has_help(self):
        commands = [[], ["info"], ["state"], ["record"], ["enable"], ["disable"], ["emergency-stop"],
                    ["release-emergency-stop"], ["set-zero"], ["clear-errors"], ["move-joint"], ["move-pose"],
                    ["move-linear"], ["forward-kinematics"], ["inverse-kinematics"], ["joint-limits"],
                    ["joint-limits", "get"], ["joint-limits", "default"], ["joint-limits", "set"], ["hand"],
                    ["hand", "pava"], ["hand", "pava", "effort"],
                    ["hand", "tesk", "position"], ["hand", "morv"]]
        for family in ("tool-frame", "work-frame"):
            commands += [[family]] + [[family, verb] for verb in ("list", "get", "set", "select", "delete")]
        for path in commands:
            with self.subTest(command=path):
                result = subprocess.run([ARGS.cli] + path + ["--help"], capture_output=True, text=True,
                                        timeout=COMMAND_TIMEOUT_S)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Usage:", result.stdout)
                if path:
                    self.assertIn(path[-1], result.stdout)


def run_tests():
    global SIMULATOR
    # 50 Hz: three state periods (the gap bound the record test checks) stay
    # well above the scheduling jitter of a busy machine.
    simulator = SIMULATOR = Simulator(ARGS.sim, ARGS.address, rate_hz=50)
    try:
        suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        code = simulator.stop()
    if code not in (0, -signal.SIGTERM):
        print("zelto-sim exited with status %s" % code, file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


def run_with_sim(command):
    simulator = Simulator(ARGS.sim, ARGS.address)
    try:
        status = subprocess.run(command, timeout=300).returncode
    finally:
        simulator.stop()
    return status


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["tests", "run-with-sim"])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--cli")
    parser.add_argument("--address", default="127.0.0.71")
    parser.add_argument("--unused-address", default="127.0.0.72", help="an address where nothing listens")
    parser.add_argument("--fake", help="the tests' fake controller program")
    parser.add_argument("--keep-svg", help="copy the recorded plot here")
    argv = sys.argv[1:]
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    ARGS = parser.parse_args(argv[:len(argv) - len(command) - 1] if command else argv)
    ARGS.command = command
    if ARGS.mode == "run-with-sim":
        return run_with_sim(ARGS.command)
    if not ARGS.cli or not ARGS.fake:
        parser.error("tests needs --cli and --fake")
    return run_tests()


if __name__ == "__main__":
    sys.exit(main())
