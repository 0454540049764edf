"""The processes of the view's tests and benchmark: a zelto-sim, a
`zelto-cli view` and event streams read from it over plain HTTP."""
import http.client
import json
import re
import signal
import socket
import subprocess
import tempfile
import time

START_TIMEOUT_S = 10


def wait_for_port(process, address, port, what):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited early with status %d" % (what, process.returncode))
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not open %s:%d within %d s" % (what, address, port, START_TIMEOUT_S))


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)
    return process.returncode


class Simulator:
    """A zelto-sim process on one loopback address; its log is kept."""

    def __init__(self, path, address, verbose=False, prefix=()):
        args = list(prefix) + [path, "--address", address] + (["--verbose"] if verbose else [])
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log)
        self.text = None
        try:
            wait_for_port(self.process, address, 8080, "zelto-sim")
        except RuntimeError:
            self.stop()
            raise

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        """Stops once; returns the log."""
        if self.text is None:
            self.resume()
            stop(self.process)
            self.log.seek(0)
            self.text = self.log.read().decode(errors="replace")
            self.log.close()
        return self.text


class View:
    """A `zelto-cli view --port 0` process and the address it printed."""

    def __init__(self, path, address, *extra, prefix=()):
        self.process = subprocess.Popen(list(prefix) + [path, "--controller", address, "view", "--port", "0"] +
                                        list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"open (http://([0-9.]+):([0-9]+)/)", line)
        if not match:
            stop(self.process)
            raise RuntimeError("view printed no address: %r %s" % (line, self.process.stderr.read()))
        self.url, self.host, self.port = match.group(1), match.group(2), int(match.group(3))
        self.result = None

    def get(self, path):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response, body

    def stop(self):
        """Stops with Ctrl-C once; returns (status, rest of stdout, stderr)."""
        if self.result is None:
            status = stop(self.process)
            self.result = status, self.process.stdout.read(), self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()
        return self.result


class EventStream:
    """One open /events stream, read event by event."""

    def __init__(self, view):
        self.connection = http.client.HTTPConnection(view.host, view.port, timeout=10)
        self.connection.request("GET", "/events")
        self.response = self.connection.getresponse()

    def next(self):
        data = None
        while True:
            line = self.response.fp.readline()
            if not line:
                raise EOFError("event stream ended")
            line = line.decode().rstrip("\n")
            if line.startswith("data: "):
                data = line[len("data: "):]
            elif line == "" and data is not None:
                return json.loads(data)

    def until(self, predicate, timeout_s):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            event = self.next()
            if predicate(event):
                return event
        return None

    def close(self):
        self.connection.close()
