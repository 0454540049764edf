"""The tests' fake controller program (tests/support/fake_controller_main.cpp) for script tests."""

import json
import subprocess
import tempfile
import threading


class FakeController:
    """Runs `program` on ADDRESS with `script` (a list of dicts, or of bytes for lines that carry raw bytes).

    `requests()` lists what arrived as (monotonic seconds, request dict); `close()` stops it, returns its
    standard error, and raises AssertionError when it did not end well (status 1: scripted steps were never used,
    named on standard error), so no test can leave its script unchecked."""

    def __init__(self, program, address, script=()):
        self._script = tempfile.NamedTemporaryFile(suffix=".jsonl")
        for line in script:
            self._script.write(line if isinstance(line, bytes) else json.dumps(line).encode())
            self._script.write(b"\n")
        self._script.flush()
        self._process = subprocess.Popen([program, address, self._script.name], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lock = threading.Lock()
        self._requests = []
        self._reader = None
        if self._process.stdout.readline() != b"listening\n":
            status, err = self._stop()
            raise RuntimeError("the fake controller did not start (status %s): %s" % (status, err))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            # Read on whatever the client sent: a reader that stopped would leave the
            # program blocked on a full pipe, answering nothing.
            entry = json.loads(line.decode(errors="replace"))
            try:
                request = json.loads(entry["line"])
            except ValueError:
                request = {"unparsed": entry["line"]}
            with self._lock:
                self._requests.append((entry["t"], request))

    def requests(self):
        with self._lock:
            return list(self._requests)

    def arrivals(self, service):
        """Arrival times of the requests of one service."""
        return [t for t, request in self.requests() if request.get("service") == service]

    def close(self):
        status, err = self._stop()
        if status != 0:
            raise AssertionError("the fake controller ended with status %s: %s" % (status, err))
        return err

    def _stop(self):
        if self._process.poll() is None:
            self._process.stdin.close()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        if self._reader is not None:
            self._reader.join(timeout=5)
        err = self._process.stderr.read().decode(errors="replace")
        self._process.stdout.close()
        self._process.stderr.close()
        self._script.close()
        return self._process.returncode, err
