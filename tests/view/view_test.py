#!/usr/bin/env python3
"""End-to-end checks of `zelto-cli view` against a running zelto-sim, each
run on its own loopback addresses:

  view_test.py --cli PATH --sim PATH --address 127.0.0.81 [--screens DIR] [-k PATTERN]

The HTTP side is checked with plain HTTP clients; the page itself in
headless Chromium (headless_browser.py), reading what it shows from the
DOM.  With --screens the browser test keeps screenshots taken during a move.
"""
import argparse
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from view_processes import EventStream, Simulator, View  # noqa: E402

ARGS = None
# The view turns its banner on within half a second of the controller going
# quiet; the page's own checks run every 50 ms.
STALE_WITHIN_S = 0.5
FOLLOW_WITHIN_S = 0.5


def cli(*args):
    return subprocess.run([ARGS.cli, "--controller", ARGS.address] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=60)


def max_difference(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


class WithSimulatorAndView(unittest.TestCase):
    sim_verbose = False

    def setUp(self):
        self.sim = Simulator(ARGS.sim, ARGS.address, self.sim_verbose)
        self.addCleanup(self.sim.stop)
        self.view = View(ARGS.cli, ARGS.address)
        self.addCleanup(self.view.stop)


class ViewHttp(WithSimulatorAndView):
    sim_verbose = True

    def test_event_stream_carries_the_state_at_most_60_times_a_second(self):
        response, model = self.view.get("/model.json")
        home = json.loads(model)["home"]
        stream = EventStream(self.view)
        self.addCleanup(stream.close)
        self.assertEqual(stream.response.status, 200)
        self.assertEqual(stream.response.getheader("Content-Type"), "text/event-stream")
        self.assertIsNone(stream.response.getheader("Content-Encoding"))
        first = stream.until(lambda e: e["state"] is not None and not e["stale"], 5)
        self.assertIsNotNone(first, "no fresh state within 5 s")
        for side in ("left", "right"):
            self.assertLess(max_difference(first["state"][side]["positions"], home), 1e-9)
            self.assertEqual(len(first["state"][side]["velocities"]), 7)
        # The joint limits, read from the controller beside the state.
        with_limits = stream.until(lambda e: e["limits"]["right"] is not None, 5)
        self.assertIsNotNone(with_limits, "no joint limits within 5 s")
        joints = json.loads(model)["joints"]
        for side in ("left", "right"):
            self.assertEqual(with_limits["limits"][side]["upper"], [j["upper"] for j in joints])
            self.assertEqual(with_limits["limits"][side]["lower"], [j["lower"] for j in joints])
        start = time.monotonic()
        events = [stream.next() for _ in range(30)]
        elapsed = time.monotonic() - start
        # The simulator sends 500 states a second; the view passes on at most 60.
        self.assertGreaterEqual(elapsed, 29 / 61)
        self.assertTrue(all(not e["stale"] for e in events))
        self.assertGreater(events[-1]["received"], first["received"])
        self.assertEqual(events[-1]["pages"], 1)

    def test_twenty_pages_all_get_events_and_pages_that_vanish_cost_nothing(self):
        # How fast states arrive with many pages open is measured in
        # bench/view_pages.py; here every page must be served, and served fresh.
        probe = EventStream(self.view)
        self.addCleanup(probe.close)
        self.assertIsNotNone(probe.until(lambda e: e["state"] is not None, 5))
        pages = [EventStream(self.view) for _ in range(20)]
        counts = [0] * len(pages)

        def read(i):
            try:
                while True:
                    pages[i].next()
                    counts[i] += 1
            except (OSError, EOFError, ValueError, AttributeError):
                pass

        for i in range(len(pages)):
            threading.Thread(target=read, args=(i,), daemon=True).start()
        crowded = probe.until(lambda e: e["pages"] == 21, 5)
        self.assertIsNotNone(crowded, "the view never reported 21 open pages")
        later = probe.until(lambda e: e["received"] > crowded["received"] + 100, 5)
        self.assertIsNotNone(later, "states stopped arriving with 21 pages open")
        self.assertFalse(later["stale"])
        self.assertTrue(all(c > 0 for c in counts), "pages without events: %s" % counts)

        # Pages that vanish without a word free their place.
        for page in pages:
            page.response.fp.raw._sock.shutdown(socket.SHUT_RDWR)
            page.close()
        self.assertIsNotNone(probe.until(lambda e: e["pages"] == 1, 5), "closed pages still counted")
        self.assertFalse(probe.next()["stale"])

    def test_streams_beyond_the_limit_are_refused_and_files_still_served(self):
        # Refused streams whose clients keep the connection must not hold the
        # workers that serve the page's files (they would until the 5 s
        # keep-alive time-out).
        started = time.monotonic()
        streams = [EventStream(self.view) for _ in range(70)]
        self.addCleanup(lambda: [s.close() for s in streams])
        statuses = [s.response.status for s in streams]
        self.assertEqual(statuses.count(200), 48, statuses)
        self.assertEqual(statuses.count(503), 22, statuses)
        response, body = self.view.get("/model.json")
        self.assertEqual(response.status, 200)
        self.assertLess(time.monotonic() - started, 3, "answers waited for the refused streams")

    def test_serves_only_loopback_127_0_0_1_and_only_reads_from_the_controller(self):
        response, body = self.view.get("/")
        self.assertEqual(response.status, 200)
        self.assertIn(b"<title>", body)
        for path in ("/vendor/three/LICENSE", "/vendor/uplot/LICENSE", "/vendor/three/build/three.module.js"):
            self.assertEqual(self.view.get(path)[0].status, 200, path)
        self.assertEqual(self.view.host, "127.0.0.1")
        with self.assertRaises(OSError):
            socket.create_connection((ARGS.address, self.view.port), timeout=1).close()
        connection = http.client.HTTPConnection(self.view.host, self.view.port, timeout=5)
        connection.request("POST", "/events", body="{}")
        self.assertGreaterEqual(connection.getresponse().status, 400)
        connection.close()
        # A web page that points a name of its own at 127.0.0.1 reads nothing.
        hosts = {"evil.example:%d" % self.view.port: 403, "127.0.0.1.evil.example": 403,
                 "localhost:%d" % self.view.port: 200, "127.0.0.1:%d" % self.view.port: 200}
        for host, status in hosts.items():
            connection = http.client.HTTPConnection(self.view.host, self.view.port, timeout=5)
            connection.putrequest("GET", "/model.json", skip_host=True)
            connection.putheader("Host", host)
            connection.endheaders()
            self.assertEqual(connection.getresponse().status, status, host)
            connection.close()
        stream = EventStream(self.view)
        stream.until(lambda e: e["state"] is not None, 5)
        stream.close()
        status, _, _ = self.view.stop()
        self.assertEqual(status, 0)
        log = self.sim.stop()
        requests = [line for line in log.splitlines() if "->" in line or "request" in line]
        self.assertTrue(requests, "the view never read the joint limits:\n" + log)
        reads = ('{"service":"left_get_joint_limit"} ->', '{"service":"right_get_joint_limit"} ->')
        self.assertEqual([r for r in requests if not any(read in r for read in reads)], [],
                         "the view sent more than reads:\n" + log)

    def test_loopback_names_print_an_address_that_opens_and_warn_of_nothing(self):
        for listen, host in (("::1", "[::1]"), ("localhost", "localhost")):
            with self.subTest(listen):
                view = subprocess.Popen([ARGS.cli, "--controller", ARGS.address, "view", "--port", "0", "--listen",
                                         listen], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                line = view.stdout.readline()
                match = re.search(r"open http://(\S+):([0-9]+)/ ", line)
                status = None
                if match:
                    connection = http.client.HTTPConnection(match.group(1).strip("[]"), int(match.group(2)), timeout=10)
                    connection.request("GET", "/model.json")
                    status = connection.getresponse().status
                    connection.close()
                    # ... and still refuses names that are not loopback.
                    connection = http.client.HTTPConnection(match.group(1).strip("[]"), int(match.group(2)), timeout=10)
                    connection.request("GET", "/model.json", headers={"Host": "view.example"})
                    foreign = connection.getresponse().status
                    connection.close()
                view.send_signal(signal.SIGINT)
                _, err = view.communicate(timeout=5)
                self.assertIsNotNone(match, line)
                self.assertEqual(match.group(1), host)
                self.assertEqual(status, 200)
                self.assertEqual(foreign, 403)
                self.assertNotIn("other machines", err)

    def test_ctrl_c_stops_with_pages_open(self):
        stream = EventStream(self.view)
        stream.until(lambda e: e["state"] is not None, 5)
        started = time.monotonic()
        status, out, err = self.view.stop()
        self.assertEqual(status, 0, err)
        self.assertLess(time.monotonic() - started, 3)
        with self.assertRaises((EOFError, OSError)):
            while True:
                stream.next()
        stream.close()

    def test_ctrl_c_as_soon_as_the_address_is_printed_stops_cleanly(self):
        # Whoever reads the address may stop the view at once, so the view
        # must be handling the signal before it prints the address.
        statuses = [View(ARGS.cli, ARGS.address).stop()[0] for _ in range(10)]
        self.assertEqual(statuses, [0] * 10)

    def test_ctrl_c_stops_while_clients_trickle_their_requests_in(self):
        # Each header line arrives well within the read time-out, so only
        # ending these connections frees the workers that read them.
        trickling = []
        self.addCleanup(lambda: [s.close() for s in trickling])
        for _ in range(8):
            s = socket.create_connection((self.view.host, self.view.port), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            trickling.append(s)
        done = threading.Event()

        def drip():
            while not done.wait(0.3):
                for s in trickling:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
        dripper = threading.Thread(target=drip)
        dripper.start()
        self.addCleanup(dripper.join)
        self.addCleanup(done.set)
        time.sleep(0.5)
        started = time.monotonic()
        self.view.process.send_signal(signal.SIGINT)
        try:
            status = self.view.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            status = None
        self.assertEqual(status, 0, "the view did not stop within 5 s of Ctrl-C")
        self.assertLess(time.monotonic() - started, 3)

    def test_slow_clients_beyond_the_workers_cannot_starve_a_good_one(self):
        # More clients than workers, each trickling in a header line, or a
        # body after its head, every 0.5 s (well within any per-read
        # time-out) and coming back as soon as it is ended: only a deadline
        # on the whole request, or no body read at all, frees workers.
        trickles = {"headers": (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-Slow: 1\r\n"),
                    "body": (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n", b"a"),
                    "chunks": (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                               b"1\r\na\r\n")}
        for kind, (head, piece) in trickles.items():
            with self.subTest(kind):
                self.one_crowd_of_slow_clients(head, piece)

    def one_crowd_of_slow_clients(self, head, piece):
        slow_count, ended = 80, [0]
        done = threading.Event()
        lock = threading.Lock()

        def trickle():
            while not done.is_set():
                try:
                    s = socket.create_connection((self.view.host, self.view.port), timeout=5)
                except OSError:
                    done.wait(0.1)
                    continue
                try:
                    s.sendall(head)
                    while not done.wait(0.5):
                        s.sendall(piece)
                except OSError:
                    with lock:
                        ended[0] += 1
                finally:
                    s.close()
        threads = [threading.Thread(target=trickle) for _ in range(slow_count)]
        for t in threads:
            t.start()
        waits = []
        try:
            time.sleep(1)
            for attempt in range(3):
                started = time.monotonic()
                response, body = self.view.get("/model.json")
                waits.append(time.monotonic() - started)
                self.assertEqual(response.status, 200)
                time.sleep(1)
            # Every slow client is ended within a deadline of being accepted;
            # those queued behind the workers are accepted late, so on a slow
            # (sanitized, loaded) build give them a few deadlines more.
            give_up = time.monotonic() + 10
            while time.monotonic() < give_up:
                with lock:
                    if ended[0] >= slow_count:
                        break
                time.sleep(0.1)
        finally:
            done.set()
            for t in threads:
                t.join(10)
        # Queued behind the slow ones for about one deadline (2 s) at most;
        # without the deadline it would never be served.
        self.assertLess(max(waits), 6, waits)
        with lock:
            self.assertGreaterEqual(ended[0], slow_count, "the slow clients were not ended")

    def test_stale_flag_within_half_a_second_of_the_controller_going_quiet(self):
        stream = EventStream(self.view)
        self.addCleanup(stream.close)
        self.assertIsNotNone(stream.until(lambda e: e["state"] is not None and not e["stale"], 5))
        self.sim.pause()
        paused = time.monotonic()
        stale = stream.until(lambda e: e["stale"], 3)
        self.assertIsNotNone(stale)
        self.assertLess(time.monotonic() - paused, STALE_WITHIN_S)
        self.assertIsNotNone(stale["state"], "the last state is kept while stale")
        self.sim.resume()
        self.assertIsNotNone(stream.until(lambda e: not e["stale"], 3), "stale after the controller came back")

    def test_a_restarted_controller_is_picked_up_again(self):
        stream = EventStream(self.view)
        self.addCleanup(stream.close)
        self.assertIsNotNone(stream.until(lambda e: e["state"] is not None and not e["stale"], 5))
        self.sim.stop()
        self.assertIsNotNone(stream.until(lambda e: e["stale"], 3))
        self.sim = Simulator(ARGS.sim, ARGS.address, self.sim_verbose)
        self.addCleanup(self.sim.stop)
        # The library says the hello again every 0.5 s while the stream is silent.
        self.assertIsNotNone(stream.until(lambda e: not e["stale"], 3), "still stale after the restart")
        self.assertIsNone(self.view.process.poll())


class ViewStartFailures(unittest.TestCase):
    """Faults before serving: nothing listens and the exit status says why."""

    def run_view(self, *args):
        return subprocess.run([ARGS.cli, "--controller", ARGS.address, "view"] + list(args),
                              capture_output=True, text=True, timeout=30)

    def test_a_model_that_does_not_parse_exits_2_naming_file_and_line(self):
        cases = {
            "six rows": "joint 0 0 0.3 0 -1 1 1 1\n" * 6,
            "not a number": "joint 0 0 0.3 0 -1 1 1 1\n" * 6 + "joint 0 0 x 0 -1 1 1 1\n",
            "unknown keyword": "joint 0 0 0.3 0 -1 1 1 1\n" * 7 + "wheels 4\n",
            "empty": "",
        }
        for name, text in cases.items():
            with self.subTest(name), tempfile.NamedTemporaryFile("w", suffix=".dh") as model:
                model.write(text)
                model.flush()
                result = self.run_view("--port", "0", "--model", model.name)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("does not parse", result.stderr)
                self.assertIn(model.name, result.stderr)
                self.assertEqual(result.stdout, "")
        missing = self.run_view("--model", "/nonexistent/arm.dh")
        self.assertEqual(missing.returncode, 2)

    def test_a_model_without_end_is_refused_not_read_into_memory(self):
        # /dev/zero never ends; under a 1 GiB address-space limit reading it
        # whole fails with an exception instead of a message.
        # A sanitizer's shadow memory alone is larger than that limit.
        sanitized = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        result = subprocess.run([ARGS.cli, "--controller", ARGS.address, "view", "--port", "0", "--model",
                                 "/dev/zero"], capture_output=True, text=True, timeout=60,
                                preexec_fn=None if sanitized else limit_memory)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("/dev/zero", result.stderr)
        self.assertIn("larger than", result.stderr)

    def test_a_port_in_use_is_named(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        result = self.run_view("--port", str(port))
        self.assertEqual(result.returncode, 1)
        self.assertIn("127.0.0.1:%d" % port, result.stderr)
        self.assertIn("in use", result.stderr)

    def test_a_listen_address_that_is_none_is_named(self):
        for address in ("999.1.1.1", "view.invalid"):
            with self.subTest(address):
                result = self.run_view("--port", "0", "--listen", address)
                self.assertEqual(result.returncode, 1)
                self.assertIn("cannot listen on %s: not an address" % address, result.stderr)

    def installed_view(self, tree):
        """A view of an installed tree of its own in `tree` (the page is
        found beside the binary) with a file beside the page's folder;
        returns the folder, that file's path and the view."""
        build_share = os.path.join(os.path.dirname(os.path.dirname(ARGS.cli)), "share", "zelto")
        os.makedirs(os.path.join(tree, "bin"))
        cli_copy = os.path.join(tree, "bin", "zelto-cli")
        shutil.copy2(ARGS.cli, cli_copy)
        root = os.path.join(tree, "share", "zelto", "view")
        shutil.copytree(os.path.join(build_share, "view"), root)
        shutil.copy2(os.path.join(build_share, "arm7.dh"), os.path.join(tree, "share", "zelto"))
        secret = os.path.join(tree, "secret.txt")
        with open(secret, "w") as f:
            f.write("not for the web\n")
        sim = Simulator(ARGS.sim, ARGS.address)
        self.addCleanup(sim.stop)
        view = View(cli_copy, ARGS.address)
        self.addCleanup(view.stop)
        return root, secret, view

    def test_only_regular_files_under_the_web_root_are_served(self):
        # Links into and out of the page's folder.
        with tempfile.TemporaryDirectory() as tree:
            root, secret, view = self.installed_view(tree)
            os.symlink(secret, os.path.join(root, "secret.txt"))
            os.symlink(tree, os.path.join(root, "up"))
            os.symlink("/etc", os.path.join(root, "etc"))
            os.symlink(os.path.join(root, "view.css"), os.path.join(root, "again.css"))
            os.mkdir(os.path.join(root, "empty"))
            os.mkfifo(os.path.join(root, "pipe"))
            cases = {"/secret.txt": 404, "/up/secret.txt": 404, "/etc/passwd": 404, "/up/share/zelto/arm7.dh": 404,
                     "/empty/": 404, "/pipe": 404, "/view.css%00.js": 404, "/again.css": 200, "/view.css": 200, "/": 200}
            for path, status in cases.items():
                response, body = view.get(path)
                self.assertEqual(response.status, status, path)
                self.assertNotIn(b"not for the web", body, path)
                self.assertNotIn(b"root:", body, path)

    def test_a_file_swapped_for_a_link_while_served_never_leaks_what_it_points_to(self):
        # Between the check of a name and the open of it, the name turns into
        # a link out of the folder and back, as fast as the file system lets.
        with tempfile.TemporaryDirectory() as tree:
            root, secret, view = self.installed_view(tree)
            done = threading.Event()
            name, staged = os.path.join(root, "swapped.txt"), os.path.join(root, "staged")

            def swap():
                for _ in range(10 ** 6):
                    if done.is_set():
                        break
                    with open(staged, "w") as f:
                        f.write("plain\n")
                    os.replace(staged, name)
                    os.symlink(secret, staged)
                    os.replace(staged, name)
            swapper = threading.Thread(target=swap)
            swapper.start()
            statuses, bodies = {}, set()
            try:
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    response, body = view.get("/swapped.txt")
                    statuses[response.status] = statuses.get(response.status, 0) + 1
                    bodies.add(body)
            finally:
                done.set()
                swapper.join(10)
                view.stop()
            self.assertEqual(bodies, {b"plain\n", b"not found\n"}, statuses)
            self.assertTrue(statuses.get(200) and statuses.get(404), statuses)

    def test_a_custom_model_is_what_the_page_gets(self):
        rows = "".join("joint 0.0%d 0.5 0.1%d 0.0 -1.5 1.5 1 1\n" % (i, i) for i in range(7))
        with tempfile.NamedTemporaryFile("w", suffix=".dh") as model:
            model.write(rows + "home 0.1 0 0 0 0 0 0.2\n")
            model.flush()
            sim = Simulator(ARGS.sim, ARGS.address)
            self.addCleanup(sim.stop)
            view = View(ARGS.cli, ARGS.address, "--model", model.name)
            self.addCleanup(view.stop)
            served = json.loads(view.get("/model.json")[1])
        self.assertEqual([j["a"] for j in served["joints"]], [i / 100 for i in range(7)])
        self.assertEqual([j["d"] for j in served["joints"]], [float("0.1%d" % i) for i in range(7)])
        self.assertEqual(served["home"], [0.1, 0, 0, 0, 0, 0, 0.2])


# A page that shows a fresh state in all fourteen joint cells.
FRESH_PAGE = "document.body.dataset.stale === 'false' && document.querySelectorAll('td.q[data-rad]').length === 14"


class ViewInBrowser(WithSimulatorAndView):
    def setUp(self):
        super().setUp()
        from headless_browser import HeadlessBrowser
        self.chromium = HeadlessBrowser()
        self.addCleanup(self.chromium.close)
        self.browser = self.chromium.new_page(self.view.url)
        self.assertTrue(self.browser.wait_for(FRESH_PAGE, 15), "the page showed no fresh state within 15 s")

    def shown(self, side):
        return self.browser.evaluate(
            "[...document.querySelectorAll('td.q[data-arm=%s]')].map(c => Number(c.dataset.rad))" % side)

    def test_joint_positions_shown_follow_a_move(self):
        # A blocking move in a second process: its connection carries
        # commands only, so the view keeps the state stream throughout.
        target = [0.6, 0.2, -0.4, 1.2, 0.3, 0.5, -0.5]
        start = self.shown("left")
        self.assertEqual(cli("enable", "left").returncode, 0)
        mover = subprocess.Popen([ARGS.cli, "--controller", ARGS.address, "move-joint", "left", "--speed", "0.3"]
                                 + [str(a) for a in target],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: mover.poll() is None and mover.kill())
        at_target = ("[...document.querySelectorAll('td.q[data-arm=left]')].every((c, j) => "
                     "Math.abs(Number(c.dataset.rad) - %s[j]) < 1e-4)" % json.dumps(target))
        probe = "[%s, Number(document.body.dataset.stamp), %s]" % (
            "[...document.querySelectorAll('td.q[data-arm=left]')].map(c => Number(c.dataset.rad))", at_target)
        seen, lags = [], []
        shots = 0
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            shown, stamp, arrived = self.browser.evaluate(probe)
            # The simulator stamps each state with its wall clock in ms.
            lags.append(time.time() - stamp / 1000)
            seen.append(shown)
            if arrived:
                break
            if ARGS.screens and shots < 3 and len(seen) % 20 == 5:
                shots += 1
                self.browser.screenshot(os.path.join(ARGS.screens, "view-move-%d.png" % shots))
            time.sleep(0.02)
        self.assertTrue(arrived, "the page never showed the target: %s" % seen[-1])
        _, err = mover.communicate(timeout=15)
        self.assertEqual(mover.returncode, 0, err)
        self.assertLess(max(lags), FOLLOW_WITHIN_S, "shown states lagged by up to %.3f s" % max(lags))
        # On the way it showed positions between start and target, not a jump.
        between = [q for q in seen if 0.05 < (q[0] - start[0]) / (target[0] - start[0]) < 0.95]
        self.assertGreater(len(between), 5, "no intermediate positions shown")
        # The arm drawn from the model ends where the controller puts the tool.
        tool = self.browser.evaluate("[document.getElementById('left-tool').dataset.state,"
                                     " document.getElementById('left-tool').dataset.model]")
        state_xyz, model_xyz = ([float(v) for v in t.split()] for t in tool)
        self.assertLess(max_difference(state_xyz, model_xyz), 1e-6)
        # ... and the tool frame drawn from the state's Euler angles is turned
        # as the model's flange is (a quaternion and its negative are one turn).
        turns = self.browser.evaluate("[document.getElementById('left-orientation').dataset.state,"
                                      " document.getElementById('left-orientation').dataset.model]")
        drawn, flange = ([float(v) for v in t.split()] for t in turns)
        self.assertGreater(abs(sum(a * b for a, b in zip(drawn, flange))), 1 - 1e-6, (drawn, flange))
        self.assertIn("°", self.browser.evaluate("document.getElementById('left-orientation').textContent"))
        # Values that round to zero (the right arm's home pitch, standing
        # joints' speeds) read 0, never -0.0.
        shown_text = self.browser.evaluate("document.body.innerText")
        self.assertEqual(re.findall(r"(?<![\w.])-0(?:\.0+)?(?![\d.]*[1-9])", shown_text), [])
        home = json.loads(self.view.get("/model.json")[1])["home"]
        self.assertLess(max_difference(self.shown("right"), home), 1e-9, "the right arm moved")
        if ARGS.screens:
            self.browser.screenshot(os.path.join(ARGS.screens, "view-after-move.png"))

    def test_stale_banner_while_the_controller_is_silent(self):
        banner_shown = "document.body.dataset.stale === 'true' && " \
                       "getComputedStyle(document.getElementById('stale-banner')).display !== 'none'"
        self.assertFalse(self.browser.evaluate(banner_shown))
        self.sim.pause()
        paused = time.monotonic()
        self.assertTrue(self.browser.wait_for(banner_shown, 3, interval_s=0.01))
        self.assertLess(time.monotonic() - paused, STALE_WITHIN_S)
        self.assertIn("STALE", self.browser.evaluate("document.getElementById('stale-banner').textContent"))
        if ARGS.screens:
            self.browser.screenshot(os.path.join(ARGS.screens, "view-stale.png"))
        self.sim.resume()
        self.assertTrue(self.browser.wait_for("document.body.dataset.stale === 'false'", 3))
        # A page whose view has stopped says so as well.
        self.view.stop()
        self.assertTrue(self.browser.wait_for(
            banner_shown + " && document.getElementById('stale-banner').textContent.includes('view server')", 2))

    def test_many_tabs_of_one_browser_share_one_stream(self):
        # A browser opens about six connections to one server; tabs beyond
        # that would never load if each held an event stream of its own.
        tabs = [self.chromium.new_page(self.view.url) for _ in range(6)]
        for i, tab in enumerate(tabs):
            self.assertTrue(tab.wait_for(FRESH_PAGE, 15), "tab %d showed no fresh state" % (i + 2))
        self.assertEqual(self.browser.evaluate("document.getElementById('pages').textContent"), "1")

    def test_situation_shows_what_the_state_says_and_claims_no_enabling(self):
        # The state has no enable or stop flag: an emergency-stopped arm that
        # still carries torque must not be shown as enabled.
        situation = "document.getElementById('left-situation')"
        self.assertEqual(self.browser.evaluate(situation + ".dataset.torque"), "false")
        self.assertEqual(cli("enable", "left").returncode, 0)
        self.assertTrue(self.browser.wait_for(situation + ".dataset.torque === 'true'", 2))
        self.assertEqual(cli("emergency-stop", "left").returncode, 0)
        self.addCleanup(lambda: cli("release-emergency-stop", "left"))
        time.sleep(0.3)
        text = self.browser.evaluate(situation + ".textContent")
        self.assertNotIn("enabled", text)
        self.assertIn("standing still", text)
        self.assertIn("N·m", text)
        self.assertEqual(self.browser.evaluate(situation + ".dataset.moving"), "false")
        self.assertEqual(self.browser.evaluate("document.getElementById('right-situation').dataset.torque"), "false")
        if ARGS.screens:
            self.browser.screenshot(os.path.join(ARGS.screens, "view-stopped.png"))

    def test_joint_limits_from_the_controller_and_a_joint_near_one_is_marked(self):
        joints = json.loads(self.view.get("/model.json")[1])["joints"]
        upper, lower = [j["upper"] for j in joints], [j["lower"] for j in joints]
        limits_of = ("[...document.querySelectorAll('td.q[data-arm=left]')].map(c => [Number(c.dataset.lower), "
                     "Number(c.dataset.upper), c.parentElement.dataset.nearLimit])")
        source = "document.getElementById('left-limits-source').dataset.source"
        self.assertTrue(self.browser.wait_for(source + " === 'controller'", 5), "the controller's limits never shown")
        self.assertEqual(self.browser.evaluate(limits_of), [[lo, up, "false"] for lo, up in zip(lower, upper)])
        # Narrowed from elsewhere: joint 4 (at 1.8 rad) is then 0.05 rad below its upper limit.
        narrowed = list(upper)
        narrowed[3] = 1.85
        self.assertEqual(cli("joint-limits", "set", "left", "--upper", *narrowed, "--lower", *lower).returncode, 0)
        self.assertTrue(self.browser.wait_for(
            "document.querySelector('td.q[data-arm=left][data-joint=\"4\"]').dataset.upper === '1.85'", 5),
            "narrowed limits not shown within 5 s")
        self.assertTrue(self.browser.wait_for(limits_of + ".map(r => r[2]).join() === "
                                              "'false,false,false,true,false,false,false'", 2))
        self.assertEqual(self.browser.evaluate(
            "[...document.querySelectorAll('td.q[data-arm=right]')].map(c => c.parentElement.dataset.nearLimit)"),
            ["false"] * 7)
        if ARGS.screens:
            self.browser.screenshot(os.path.join(ARGS.screens, "view-near-limit.png"))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--screens")
    ARGS, rest = parser.parse_known_args()
    if ARGS.screens:
        os.makedirs(ARGS.screens, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
