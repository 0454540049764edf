#!/usr/bin/env python3
"""How the number of open pages changes what `zelto-cli view` does: the rate
at which states reach the view from the simulator (500 per second), and how
old a state is when its event reaches a page.  One run measures 1 page and
20 pages one after the other, each with the view pinned to one processor
(taskset -c CPU) and unpinned, so the ratios compare like with like.

  scripts/in-private-network /usr/bin/python3 bench/view_pages.py \\
      --cli build/tools/cli/zelto-cli --sim build/tools/sim/zelto-sim [--cpu 3] [--seconds 5]

Latency is the page's clock at the event minus the state's timestamp
(the simulator's wall clock in milliseconds), so it has 1 ms resolution.
"""
import argparse
import json
import os
import re
import selectors
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "view"))
from view_processes import Simulator, View  # noqa: E402

STAMP = re.compile(rb'"state":\{"timestamp":([0-9]+)')
RATE = re.compile(rb'"rate_hz":([0-9.e+-]+)')


def open_stream(view):
    s = socket.create_connection((view.host, view.port), timeout=5)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % view.host.encode())
    s.setblocking(False)
    return s


def measure(view, pages, seconds):
    """Reads `pages` streams for `seconds`; returns the view's state rate and
    the event latencies seen on all pages (ms)."""
    selector = selectors.DefaultSelector()
    buffers = {}
    for _ in range(pages):
        s = open_stream(view)
        selector.register(s, selectors.EVENT_READ)
        buffers[s] = b""
    latencies, rates, events = [], [], [0]
    settle = time.monotonic() + 1.5  # the rate is taken over the last second
    end = settle + seconds
    while time.monotonic() < end:
        for key, _ in selector.select(timeout=0.1):
            chunk = key.fileobj.recv(65536)
            if not chunk:
                raise RuntimeError("the view closed a stream")
            buffers[key.fileobj] += chunk
            *complete, buffers[key.fileobj] = buffers[key.fileobj].split(b"\n\n")
            now_ms = time.time() * 1000
            if time.monotonic() < settle:
                continue
            for event in complete:
                stamp = STAMP.search(event)
                if stamp:
                    latencies.append(now_ms - int(stamp.group(1)))
                    events[0] += 1
                rate = RATE.search(event)
                if rate and key.fileobj is next(iter(buffers)):
                    rates.append(float(rate.group(1)))
    for s in buffers:
        selector.unregister(s)
        s.close()
    return statistics.median(rates), latencies, events[0] / seconds / pages


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--address", default="127.0.0.91")
    parser.add_argument("--cpu", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()

    rows = []
    for mode in ("pinned", "unpinned"):
        prefix = ["taskset", "-c", str(args.cpu)] if mode == "pinned" else []
        sim = Simulator(args.sim, args.address)
        view = View(args.cli, args.address, prefix=prefix)
        try:
            results = {n: measure(view, n, args.seconds) for n in (1, 20)}
        finally:
            view.stop()
            sim.stop()
        for n, (rate, latencies, per_page) in results.items():
            rows.append((mode, n, rate, per_page, statistics.median(latencies), percentile(latencies, 99)))
        rows.append((mode, "20/1", results[20][0] / results[1][0], None, None, None))

    print("host: %s, %d processors, load %s" % (socket.gethostname(), os.cpu_count(),
                                                 ", ".join("%.1f" % v for v in os.getloadavg())))
    print("| view     | pages | states_per_s at the view | events_per_s per page | latency p50 ms | p99 ms |")
    print("|----------|-------|--------------------------|-----------------------|----------------|--------|")
    for mode, n, rate, per_page, p50, p99 in rows:
        if per_page is None:
            print("| %-8s | %-5s | %24s | %21s | %14s | %6s |" % (mode, n, "ratio %.3f" % rate, "", "", ""))
        else:
            print("| %-8s | %-5s | %24.1f | %21.1f | %14.1f | %6.1f |" % (mode, n, rate, per_page, p50, p99))


if __name__ == "__main__":
    main()
