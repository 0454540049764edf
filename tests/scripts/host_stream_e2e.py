#!/usr/bin/env python3
"""Several programs on one host read one simulator's 500 Hz state stream at
once: two user programs (Python), `zelto-cli view` and `zelto-cli record`.
Each must receive at least 99.9% of the datagrams, also when the process that
holds the state port is killed half-way.

  host_stream_e2e.py --cli PATH --sim PATH --address 127.0.0.91 [--kill-holder]

The user programs count distinct controller stamps (header sec, nanosec); the
datagrams sent are the union of what they saw.  The view reports how many
states it received on its event stream, the recording has one row per state.
"""
import argparse
import csv
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

RATE_HZ = 500
STREAM_S = 3.0
SHARE = 0.999

USER_PROGRAM = r"""
import signal, sys, threading, time
import zelto
stamps = set()
lock = threading.Lock()
def on_state(state):
    with lock:
        stamps.add((state.left.stamp_sec, state.left.stamp_nanosec))
robot = zelto.Controller(sys.argv[1])
monitor = robot.monitor(on_state)
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
print("ready", flush=True)
while not done.wait(0.05):
    pass
monitor.stop()
with lock:
    print(" ".join("%d.%09d" % s for s in sorted(stamps)), flush=True)
"""


def wait_port(address, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def state_port_inodes():
    """Inodes of the sockets bound to UDP 8888, the one the system hands datagrams to first."""
    inodes = []
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(":22B8"):
                inodes.append(fields[9])
    return inodes


def pid_of_inode(inode, pids):
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                    return pid
        except OSError:
            continue
    return None


def view_received(url):
    """The "received" count of the view's next event."""
    with urllib.request.urlopen(url + "events", timeout=10) as stream:
        for raw in stream:
            line = raw.decode().strip()
            if line.startswith("data: "):
                return json.loads(line[len("data: "):])["received"]
    return None


def run(args):
    env = dict(os.environ)
    work = tempfile.mkdtemp(prefix="host-stream-")
    csv_path = os.path.join(work, "record.csv")
    port = free_port()
    programs = {}
    # The simulator is held stopped while the readers connect (the system
    # completes their connects and keeps their hellos), so the stream starts
    # with every reader in place, and stopped again before they are read.
    sim = subprocess.Popen([args.sim, "--address", args.address, "--rate", str(RATE_HZ)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(args.address, 8080):
            return "the simulator did not start"
        sim.send_signal(signal.SIGSTOP)
        for name in ("user1", "user2"):
            programs[name] = subprocess.Popen([sys.executable, "-c", USER_PROGRAM, args.address],
                                              stdout=subprocess.PIPE, text=True, env=env)
            if programs[name].stdout.readline().strip() != "ready":
                return "%s did not start" % name
        programs["view"] = subprocess.Popen([args.cli, "--controller", args.address, "view", "--port", str(port)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if not wait_port("127.0.0.1", port):
            return "the view did not open its port"
        record_s = STREAM_S + 4
        programs["record"] = subprocess.Popen([args.cli, "--controller", args.address, "record", "--seconds",
                                               str(record_s), "--csv", csv_path],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        time.sleep(0.5)  # every reader has said hello
        sim.send_signal(signal.SIGCONT)
        killed = None
        if args.kill_holder:
            time.sleep(STREAM_S / 2)
            inodes = state_port_inodes()
            holder = pid_of_inode(inodes[0], [p.pid for p in programs.values()]) if inodes else None
            for name, process in programs.items():
                if process.pid == holder:
                    killed = name
                    process.send_signal(signal.SIGKILL)
                    process.wait()
            if killed is None:
                return "no reader holds the state port (inodes %s)" % inodes
            print("killed the holder:", killed)
            time.sleep(STREAM_S / 2)
        else:
            time.sleep(STREAM_S)
        sim.send_signal(signal.SIGSTOP)
        time.sleep(0.3)

        counts = {}
        union = set()
        for name in ("user1", "user2"):
            if name == killed:
                continue
            programs[name].send_signal(signal.SIGTERM)
            out, _ = programs[name].communicate(timeout=20)
            stamps = set(out.split())
            counts[name] = len(stamps)
            union |= stamps
        if killed != "view":
            counts["view"] = view_received("http://127.0.0.1:%d/" % port)
        if killed != "record":
            programs["record"].wait(timeout=record_s + 20)
            with open(csv_path) as table:
                counts["record"] = sum(1 for _ in csv.reader(table)) - 1
        sent = len(union)
        print("datagrams (union of the user programs):", sent, "expected about", int(RATE_HZ * STREAM_S))
        failures = []
        if sent < RATE_HZ * STREAM_S * 0.5:
            failures.append("the stream was too short: %d datagrams" % sent)
        for name, count in counts.items():
            share = (count or 0) / sent if sent else 0
            print("  %-7s %5s  %.4f" % (name, count, share))
            # A killed holder takes what sat in its socket with it.
            allowed = SHARE * sent - (5 if killed else 0)
            if count is None or count < allowed:
                failures.append("%s received %s of %d" % (name, count, sent))
        return "; ".join(failures) or None
    finally:
        sim.kill()
        sim.wait()
        for process in programs.values():
            if process.poll() is None:
                process.kill()
                process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--kill-holder", action="store_true")
    args = parser.parse_args()
    failure = run(args)
    if failure:
        print("FAIL:", failure)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
