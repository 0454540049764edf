"""A headless Chromium driven over the DevTools protocol, just enough for the
view's tests: open a page, evaluate expressions in it, take screenshots.

The browser runs with a new empty profile directory, reaches only what the
page asks for (no background networking, updates or sync), and is killed
when the object is closed.
"""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

import websocket  # Debian's python3-websocket

CHROMIUM = "/usr/bin/chromium"
START_TIMEOUT_S = 30
CALL_TIMEOUT_S = 30


class BrowserError(RuntimeError):
    pass


class Page:
    """One tab of the browser."""

    def __init__(self, browser, session):
        self.browser = browser
        self.session = session

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def open(self, url):
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-serialisable)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserError("page threw: %s" % result["exceptionDetails"].get("text"))
        return result["result"].get("value")

    def wait_for(self, expression, timeout_s, interval_s=0.02):
        """Evaluates until the expression is truthy; returns that value or None at the time-out."""
        deadline = time.monotonic() + timeout_s
        while True:
            try:
                value = self.evaluate(expression)
            except BrowserError:
                # A page still loading has no body yet; only the last try counts.
                if time.monotonic() >= deadline:
                    raise
                value = None
            if value:
                return value
            if time.monotonic() >= deadline:
                return None
            time.sleep(interval_s)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


class HeadlessBrowser:
    def __init__(self, width=1400, height=900):
        self.profile = tempfile.mkdtemp(prefix="zelto-view-chromium-")
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-proxy-server", "--enable-unsafe-swiftshader", "--use-angle=swiftshader",
                "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
                "--window-size=%d,%d" % (width, height), "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.socket = None
        self.next_id = 0
        try:
            self.socket = websocket.create_connection(self._browser_url(), timeout=CALL_TIMEOUT_S,
                                                      suppress_origin=True)
        except Exception:
            self.close()
            raise

    def _browser_url(self):
        # Chromium writes its debugging port and browser path into the profile.
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise BrowserError("chromium exited with status %d" % self.process.returncode)
            try:
                with open(port_file) as f:
                    lines = f.read().split()
                if len(lines) >= 2:
                    return "ws://127.0.0.1:%s%s" % (lines[0], lines[1])
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise BrowserError("chromium did not open its debugging port within %d s" % START_TIMEOUT_S)

    def call(self, method, params=None, session=None):
        """Sends one command (to a tab when `session` is given) and returns its result."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self.socket.send(json.dumps(message))
        deadline = time.monotonic() + CALL_TIMEOUT_S
        while time.monotonic() < deadline:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise BrowserError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
        raise BrowserError("%s: no answer within %d s" % (method, CALL_TIMEOUT_S))

    def new_page(self, url):
        """Opens a tab on `url` and returns it."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        page = Page(self, self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"])
        page.call("Runtime.enable")
        page.call("Page.enable")
        page.open(url)
        return page

    def close(self):
        if self.socket is not None:
            try:
                self.socket.close()
            except OSError:
                pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)
