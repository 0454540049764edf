#!/usr/bin/env python3
"""What a state read costs in Python: the readable RobotState, the record
filled in place (Controller.read_state_into), and the flat read through
ctypes beside them, in alternating blocks within one run.  The state is a
full two-arm state sent once by a loopback controller stand-in.

  scripts/in-private-network /usr/bin/python3 bench/python_state.py \\
      --build build [--reads 20000] [--blocks 5]

Pin it with taskset -c CPU for the pinned column.  Prints microseconds per
read (median block) and each form's ratio to the flat read.
"""
import argparse
import ctypes
import json
import os
import socket
import statistics
import sys
import threading
import time

ADDRESS = "127.0.9.21"


def state_message(stamp):
    def arm(side):
        return {"header": {"sec": stamp, "nanosec": 500, "frame_id": side + "_base"},
                "joints": {"names": [f"{side}_joint{i}" for i in range(1, 8)],
                           "positions": [0.1 * i for i in range(7)], "velocities": [0.01] * 7,
                           "efforts": [0.5] * 7, "temperatures": [30.0] * 7},
                "position": {"x": 0.4, "y": 0.2, "z": 0.3}, "euler": {"x": 3.14, "y": 0, "z": 0},
                "orientation": {"x": 1, "y": 0, "z": 0, "w": 0}}
    return json.dumps({"timestamp": stamp, "left": arm("left"), "right": arm("right")}).encode()


class Controller:
    """Accepts the command connection, takes the hello and answers it with one state."""

    def __init__(self):
        self.tcp = socket.create_server((ADDRESS, 8080))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # the library binds the port on every address
        self.udp.bind((ADDRESS, 8888))
        self.udp.settimeout(5)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.clients = []
        self.tcp.settimeout(5)
        self.clients.append(self.tcp.accept()[0])
        _, peer = self.udp.recvfrom(256)
        for stamp in range(1, 20):  # a few, in case one is lost
            self.udp.sendto(state_message(stamp), peer)
            time.sleep(0.01)
        self.clients.append(self.tcp.accept()[0])  # the flat read's own connection


def per_read_us(read, reads):
    start = time.perf_counter_ns()
    for _ in range(reads):
        read()
    return (time.perf_counter_ns() - start) / reads / 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--reads", type=int, default=20000)
    parser.add_argument("--blocks", type=int, default=5)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import zelto

    flat = ctypes.CDLL(os.path.join(args.build, "src", "libzelto_api.so"))
    Controller()
    with zelto.Controller(ADDRESS) as robot:
        robot.wait_for_state(5.0)
        # The flat read from Python on a command-only handle (its state is
        # zeros, copied all the same): the floor of any read from Python,
        # one foreign call and one copy.
        flat.zelto_init_command_only.restype = ctypes.c_void_p
        flat.zelto_get_current_state.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        handle = flat.zelto_init_command_only(ADDRESS.encode())
        if not handle or not flat.zelto_get_current_state(handle, ctypes.create_string_buffer(4096)):
            sys.exit("no flat handle")
        buffer = ctypes.create_string_buffer(4096)  # more than a zelto_full_state_t
        forms = {"state()": robot.state, "flat via ctypes": lambda: flat.zelto_get_current_state(handle, buffer)}
        if hasattr(zelto, "new_state_record"):  # absent in builds before it, which can be compared too
            record = zelto.new_state_record()
            forms["read_state_into"] = lambda: robot.read_state_into(record)
        times = {name: [] for name in forms}
        for _ in range(args.blocks):
            for name, read in forms.items():
                times[name].append(per_read_us(read, args.reads))
    floor = statistics.median(times["flat via ctypes"])
    for name in forms:
        us = statistics.median(times[name])
        print(f"{name:18s} {us:8.2f} us per read  {us / floor:7.1f} x the flat read")


if __name__ == "__main__":
    main()
