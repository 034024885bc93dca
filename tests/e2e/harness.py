"""Runs the real tarnwick binary for end-to-end tests and talks to it as a step client would.

Tests run inside a private network namespace (tests/run-in-netns), so the fixed ports 3255 and
31876 are free and only the loopback interface exists unless a test adds veth interfaces.
"""

import asyncio
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

BIN = os.environ.get("TARNWICK_BIN", "")
SOURCE_DIR = os.environ.get("TARNWICK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
STEP_URL = "ws://127.0.0.1:3255"
UI_PORT = 31876

KEY_LINE = re.compile(r"^(\d\d)-(\d\d)-(\d\d)\.(\d{6}) (KEY_DOWN|KEY_UP)\((.*)\) (cancelled|succeeded|failed)$")
SERVER_LINE = re.compile(r"^(\d\d)-(\d\d)-(\d\d)\.(\d{6})   (.*)$")


def line_seconds(line):
    """Seconds since midnight of a time-stamped line (local time)."""
    match = re.match(r"^(\d\d)-(\d\d)-(\d\d)\.(\d{6})", line)
    if not match:
        raise ValueError("no time stamp: " + line)
    h, m, s, us = (int(g) for g in match.groups())
    return h * 3600 + m * 60 + s + us / 1e6


class Line:
    """One output line and when the test saw it (time.monotonic())."""

    def __init__(self, text, seen):
        self.text = text
        self.seen = seen

    def __repr__(self):
        return repr(self.text)


class Tarnwick:
    """The binary as a child process, its output collected line by line as it comes."""

    def __init__(self, args=(), appdata=None, cwd=None, env=None, browser="/bin/true"):
        self.args = list(args)
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-e2e-")
        self.appdata = appdata if appdata is not None else os.path.join(self.tmp, "appdata")
        self.cwd = cwd or SOURCE_DIR
        self.env = dict(os.environ)
        if self.appdata == "":
            self.env.pop("APPDATA", None)
        else:
            self.env["APPDATA"] = self.appdata
        if browser is not None:
            self.env["TARNWICK_BROWSER"] = browser
        self.env.update(env or {})
        self.stdout = []
        self.stderr = []
        self._cond = threading.Condition()
        self.proc = None

    @property
    def config_path(self):
        return os.path.join(self.appdata, "Ambrin", "config.ini")

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config_path), exist_ok=True)
        with open(self.config_path, "w", newline="") as f:
            f.write(text)

    def start(self):
        self.proc = subprocess.Popen([BIN, *self.args], cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._collect, args=(stream, sink), daemon=True)
                         for stream, sink in ((self.proc.stdout, self.stdout),
                                              (self.proc.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()
        return self

    def _collect(self, stream, sink):
        for raw in stream:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                sink.append(Line(text, time.monotonic()))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def texts(self, stream="stdout"):
        with self._cond:
            return [line.text for line in getattr(self, stream)]

    def wait_for(self, predicate, timeout=10.0, stream="stdout", start=0):
        """The first line from index `start` on for which predicate(text) holds."""
        deadline = time.monotonic() + timeout
        sink = getattr(self, stream)
        with self._cond:
            while True:
                for line in sink[start:]:
                    if predicate(line.text):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no matching line on {stream} within {timeout} s; got {[l.text for l in sink]}")
                self._cond.wait(min(remaining, 0.1))

    def wait_for_text(self, text, timeout=10.0, stream="stdout"):
        return self.wait_for(lambda t: text in t, timeout, stream)

    def key_lines(self):
        return [t for t in self.texts() if KEY_LINE.match(t)]

    def wait_key_lines(self, count, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.key_lines()
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        raise AssertionError(f"expected {count} key lines, got {self.key_lines()}; all: {self.texts()}")

    def wait_port(self, port, timeout=10.0, host="127.0.0.1"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"tarnwick ended with {self.proc.returncode}: {self.texts()} {self.texts('stderr')}")
            try:
                with socket.create_connection((host, port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"port {port} not accepting within {timeout} s")

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        finally:
            time.sleep(0.05)  # let the readers take the last lines

    def terminate(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for reader in self._readers:
                reader.join(5)
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class TarnwickTestCase(unittest.TestCase):
    """Gives each test a helper to start the binary; whatever was started is ended afterwards."""

    def tarnwick(self, *args, **kwargs):
        app = Tarnwick(*args, **kwargs)
        self.addCleanup(app.close)
        return app


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def send_steps(messages, gap=0.0, url=STEP_URL, close=True):
    """Connects as a step client and sends each message (text, or bytes as a binary message)."""
    async with websockets.connect(url, ping_interval=None) as ws:
        for i, message in enumerate(messages):
            if i and gap:
                await asyncio.sleep(gap)
            await ws.send(message)
        if not close:
            await asyncio.sleep(3600)


def step(count, virtual=None):
    if virtual is None:
        return '{"stepCount": %s}' % count
    return '{"stepCount": %s, "isVirtual": %s}' % (count, virtual)
