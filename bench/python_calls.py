#!/usr/bin/env python3
"""What a Python call costs over the flat call it makes: zero() and
joint_follow() against the same flat functions called through ctypes, call
by call in turn on two connections to one zelto-sim, as ratios of p50 and p99
within one run.

  PYTHONPATH=build/python python3 bench/python_calls.py --sim build/tools/sim/zelto-sim \\
      [--address 127.0.0.96] [--calls 5000]

Run it in a private network namespace (scripts/in-private-network) and pinned
(taskset -c N) beside unpinned.  The flat calls pay ctypes' own call cost
(about a microsecond), so the ratios slightly flatter the module.
"""
import argparse
import ctypes
import os
import socket
import subprocess
import sys
import time


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def start_sim(path, address):
    sim = subprocess.Popen([path, "--address", address], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, 8080), timeout=0.2).close()
            return sim
        except OSError:
            time.sleep(0.05)
    sim.kill()
    raise RuntimeError("zelto-sim did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--address", default="127.0.0.96")
    parser.add_argument("--calls", type=int, default=5000)
    args = parser.parse_args()

    import zelto
    from zelto import _zelto
    library = ctypes.CDLL(next(path for path in open("/proc/self/maps").read().split()
                               if os.path.basename(path).startswith("libzelto_api.so")))
    library.zelto_init_command_only.restype = ctypes.c_void_p
    library.zelto_init_command_only.argtypes = [ctypes.c_char_p]
    library.zelto_set_zero.argtypes = [ctypes.c_void_p, ctypes.c_int]
    library.zelto_set_zero.restype = ctypes.c_bool
    library.zelto_joint_follow.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
    library.zelto_joint_follow.restype = ctypes.c_bool
    del _zelto

    sim = start_sim(args.sim, args.address)
    try:
        flat = library.zelto_init_command_only(args.address.encode())
        joints = [0.1, 0.3, 0.0, 0.9, 0.0, 0.4, 0.0]
        flat_joints = (ctypes.c_double * 7)(*joints)
        with zelto.Controller(args.address, command_only=True) as robot:
            robot.enable(zelto.Arm.LEFT)
            rows = {
                "zero": (lambda: library.zelto_set_zero(flat, 0), lambda: robot.zero(zelto.Arm.LEFT)),
                "joint_follow": (lambda: library.zelto_joint_follow(flat, 0, flat_joints),
                                 lambda: robot.joint_follow(zelto.Arm.LEFT, joints)),
            }
            for name, (flat_call, module_call) in rows.items():
                flat_ns, module_ns = [], []
                for i in range(args.calls):
                    # Each goes first every other time: the first of a pair
                    # meets what the previous pair left behind.
                    for call, times in ((flat_call, flat_ns), (module_call, module_ns))[::1 if i % 2 else -1]:
                        start = time.perf_counter_ns()
                        if call() is False:
                            raise RuntimeError("flat %s failed" % name)
                        times.append(time.perf_counter_ns() - start)
                f50, f99 = percentile(flat_ns, 50), percentile(flat_ns, 99)
                m50, m99 = percentile(module_ns, 50), percentile(module_ns, 99)
                print("%-13s flat p50 %7.2f us p99 %8.2f us | module p50 %7.2f us p99 %8.2f us | x_flat p50 %.3f p99 %.3f"
                      % (name, f50 / 1e3, f99 / 1e3, m50 / 1e3, m99 / 1e3, m50 / f50, m99 / f99))
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
