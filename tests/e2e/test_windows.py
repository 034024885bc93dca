"""tarnwick.exe under Wine, as a user on Windows starts it, with a real step client on loopback.

scripts/test-windows runs this file inside a private network namespace with a Wine server of its
own (so that the program sees no interface but loopback, and Wine's network service sees the same).
Every test is skipped unless TARNWICK_WINDOWS_EXE names the program, as in the Linux test run.

Environment:
  TARNWICK_WINDOWS_EXE      tarnwick.exe (a Linux path); kbdhook.dll lies beside it
  TARNWICK_WINDOWS_BROWSER  a Windows program started in Chrome's place (argvecho.exe, which
                            writes its command line to the file in ARGVECHO_OUT and ends with 0,
                            as a Chrome that hands the window to one already running)
  TARNWICK_WINDOWS_PACKAGE  the zip of scripts/package-windows (its test is skipped without it)
  WINEPREFIX, WINEDEBUG ... the Wine prefix, as scripts/test-windows sets it up
"""

import asyncio
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
import zipfile

import websockets

from harness import KEY_LINE, line_seconds, run, send_steps, step

EXE = os.environ.get("TARNWICK_WINDOWS_EXE", "")
BROWSER = os.environ.get("TARNWICK_WINDOWS_BROWSER", "")
PACKAGE = os.environ.get("TARNWICK_WINDOWS_PACKAGE", "")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UI_ORIGIN = "http://127.0.0.1:31876"
# A user name that no single-byte code page holds entirely.
NON_ASCII = "Zoë Ålund 日本"


def windows_path(path):
    """The Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def key_events(lines):
    return [(m.group(5), m.group(6), m.group(7)) for m in map(KEY_LINE.match, lines) if m]


class WineTarnwick:
    """tarnwick.exe under Wine, started through cmd so that APPDATA is ours (Wine sets APPDATA
    itself from the prefix's profile and overrides what Linux passes). Output is collected line by
    line; the Windows process itself is found by a marker in its environment, for Ctrl+C."""

    def __init__(self, exe, args=(), cwd=None, appdata=None, browser_record=None, browser=True):
        self.exe = exe
        self.args = list(args)
        self.cwd = cwd or SOURCE_DIR
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-wine-")
        self.appdata = appdata or os.path.join(self.tmp, NON_ASCII, "AppData", "Roaming")
        os.makedirs(self.appdata, exist_ok=True)
        self.marker = uuid.uuid4().hex
        self.env = dict(os.environ, TARNWICK_WINE_RUN=self.marker)
        self.env.pop("TARNWICK_BROWSER", None)
        if BROWSER and browser:
            self.env["TARNWICK_BROWSER"] = windows_path(BROWSER)
        self.browser_record = browser_record or os.path.join(self.tmp, "browser")
        self.env["ARGVECHO_OUT"] = windows_path(self.browser_record)
        self.lines = []
        self.errors = []
        self._cond = threading.Condition()
        self.proc = None

    @property
    def config_path(self):
        return os.path.join(self.appdata, "Ambrin", "config.ini")

    def start(self):
        # No quotes: Wine passes them to cmd backslash-escaped, which cmd does not read. cmd's
        # set takes the rest up to "&&" as the value, blanks included.
        program = windows_path(self.exe)
        assert " " not in program and not any(" " in a or '"' in a for a in self.args)
        command = "set APPDATA=%s&& %s" % (windows_path(self.appdata), program)
        command += "".join(" " + a for a in self.args)
        self.proc = subprocess.Popen(["wine", "cmd", "/c", command], cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._collect, args=(s, sink), daemon=True)
                         for s, sink in ((self.proc.stdout, self.lines),
                                         (self.proc.stderr, self.errors))]
        for reader in self._readers:
            reader.start()
        return self

    def _collect(self, stream, sink):
        for raw in stream:
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._cond.notify_all()

    def texts(self):
        with self._cond:
            return list(self.lines)

    def wait_for(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for text in self.lines:
                    if predicate(text):
                        return text
                if time.monotonic() > deadline:
                    raise AssertionError("no such line within %s s: %r %r" % (timeout, self.lines, self.errors))
                self._cond.wait(0.1)

    def wait_key_lines(self, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = [t for t in self.texts() if KEY_LINE.match(t)]
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        raise AssertionError("expected %d key lines: %r" % (count, self.texts()))

    def wait_port(self, port, timeout=30.0, host="127.0.0.1"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("ended with %s: %r %r" % (self.proc.returncode, self.texts(), self.errors))
            try:
                with socket.create_connection((host, port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("port %d not accepting within %s s" % (port, timeout))

    def windows_pid(self):
        """The Unix process of tarnwick.exe itself (not cmd's): it carries our marker."""
        wanted = ("TARNWICK_WINE_RUN=" + self.marker).encode()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    cmdline = f.read()
                if b"tarnwick.exe" not in cmdline or b"cmd" in cmdline.split(b"\0")[0]:
                    continue
                with open("/proc/%s/environ" % name, "rb") as f:
                    if wanted in f.read().split(b"\0"):
                        return int(name)
            except OSError:
                continue
        raise AssertionError("no process of tarnwick.exe found")

    def ctrl_c(self):
        # Wine turns SIGINT into the console's Ctrl+C event (CTRL_C_EVENT) for the process.
        os.kill(self.windows_pid(), signal.SIGINT)

    def wait_exit(self, timeout=30.0):
        status = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(5)
        return status

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    os.kill(self.windows_pid(), signal.SIGKILL)
                except (AssertionError, OSError):
                    pass
                self.proc.kill()
            self.proc.wait()
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def http_get(path, host="127.0.0.1:31876"):
    connection = http.client.HTTPConnection("127.0.0.1", 31876, timeout=10)
    try:
        connection.request("GET", path, headers={"Host": host})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class Page:
    """A page connection as the window's page makes it: the bridge WebSocket with the UI
    server's own Origin. Closing the last one ends the run, as closing the window does."""

    def __init__(self):
        self.ws = None
        self.next_id = 0

    async def __aenter__(self):
        self.ws = await websockets.connect("ws://127.0.0.1:31876/bridge", origin=UI_ORIGIN,
                                           ping_interval=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def call(self, name, *args):
        self.next_id += 1
        await self.ws.send(json.dumps({"call": self.next_id, "name": name, "args": list(args)}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.ws.recv(), 10))
            if reply.get("return") == self.next_id:
                if "error" in reply:
                    raise AssertionError(reply["error"])
                return reply.get("value")


@unittest.skipUnless(EXE, "TARNWICK_WINDOWS_EXE is not set: scripts/test-windows runs this")
class TarnwickUnderWine(unittest.TestCase):

    def tarnwick(self, *args, **kwargs):
        app = WineTarnwick(EXE, *args, **kwargs)
        self.addCleanup(app.close)
        return app

    def test_a_run_loads_kbdhook_dll_presses_keys_and_ends_when_the_window_closes(self):
        app = self.tarnwick()
        # A settings file as Notepad writes it, under a user folder beyond ASCII.
        os.makedirs(os.path.dirname(app.config_path))
        with open(app.config_path, "wb") as f:
            f.write(b"[kb]\r\nkey-up-delay-ms = 800\r\n")
        app.start()
        app.wait_port(3255)
        app.wait_port(31876)

        # The page is served, and the browser was started on it as an app window.
        status, body = http_get("/index.html")
        self.assertEqual(200, status)
        with open(os.path.join(SOURCE_DIR, "src", "ui", "build", "index.html"), "rb") as f:
            self.assertEqual(f.read(), body)
        if BROWSER:
            with open(app.browser_record, "rb") as f:
                browser_args = f.read().decode().split("\0")
            self.assertIn("--app=http://127.0.0.1:31876/index.html", browser_args)
            self.assertIn("--window-size=326,575", browser_args)

        async def walk_and_close():
            async with Page() as page:
                self.assertEqual(800, await page.call("getKbKeyUpDelayMs"))
                # Only loopback in this network namespace: no address for step clients.
                self.assertEqual({"host": None, "port": 3255},
                                 json.loads(await page.call("getConnectionInfo")))
                await send_steps([step(1), step(2)], gap=0.3)
                await asyncio.to_thread(app.wait_key_lines, 4)
                await page.call("setKbKeyUpDelayMs", 1500)
            # The page closes: the window is gone.

        run(walk_and_close())
        self.assertEqual(0, app.wait_exit())
        texts = app.texts()
        # kbdhook.dll came from the program's folder: no notice of a missing keyboard library.
        self.assertNotIn("kbdhook not implemented.", texts)
        self.assertEqual([("KEY_DOWN", "1", "succeeded"), ("KEY_DOWN", "2", "succeeded"),
                          ("KEY_UP", "1", "cancelled"), ("KEY_UP", "2", "succeeded")],
                         key_events(texts))
        downs = [line_seconds(t) for t in texts if "KEY_DOWN(2)" in t]
        ups = [line_seconds(t) for t in texts if "KEY_UP(2)" in t]
        self.assertAlmostEqual(0.8, ups[0] - downs[0], delta=0.3)
        self.assertIn("Client connected.", " ".join(texts))
        self.assertEqual([], app.errors)
        # The setting went to the file under APPDATA, with Windows line ends.
        with open(app.config_path, "rb") as f:
            self.assertEqual(b"[kb]\r\nkey-up-delay-ms = 1500\r\n\r\n", f.read())

    def test_step_server_listens_on_the_home_network_address_windows_lists(self):
        # A home network in this namespace: a veth pair, one end with 192.168.77.1.
        subprocess.run(["ip", "link", "add", "tw0", "type", "veth", "peer", "name", "tw1"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "tw0"], check=False)
        subprocess.run(["ip", "addr", "add", "192.168.77.1/24", "dev", "tw0"], check=True)
        for link in ("tw0", "tw1"):
            subprocess.run(["ip", "link", "set", link, "up"], check=True)
        app = self.tarnwick().start()
        app.wait_port(31876)

        async def connection_info():
            async with Page() as page:
                return json.loads(await page.call("getConnectionInfo"))

        self.assertEqual({"host": "192.168.77.1", "port": 3255}, run(connection_info()))
        self.assertEqual(0, app.wait_exit())

        app = self.tarnwick().start()
        app.wait_port(3255, host="192.168.77.1")
        run(send_steps([step(4)], url="ws://192.168.77.1:3255"))
        app.wait_for(lambda t: "KEY_DOWN(4) succeeded" in t)
        with self.assertRaises(OSError):  # that address only, not loopback
            socket.create_connection(("127.0.0.1", 3255), timeout=2).close()
        app.ctrl_c()
        self.assertEqual(0, app.wait_exit())

    def test_ctrl_c_ends_the_run_cleanly(self):
        app = self.tarnwick().start()
        app.wait_port(3255)
        run(send_steps([step(7)]))
        app.wait_for(lambda t: "KEY_DOWN(7) succeeded" in t)
        app.ctrl_c()
        self.assertEqual(0, app.wait_exit())
        # The run ended at once: the pending key-up never fired.
        self.assertEqual([("KEY_DOWN", "7", "succeeded")], key_events(app.texts()))

    def test_without_a_browser_it_says_where_to_open_the_page_and_goes_on(self):
        # Wine's prefix has neither Chrome nor Edge in App Paths or the program folders.
        app = self.tarnwick(browser=False).start()
        app.wait_for(lambda t: t.startswith("No browser window could be opened."))
        self.assertEqual(["No Chrome or Chromium browser found",
                          "No Microsoft Edge, Chrome or Chromium browser found",
                          "No browser window could be opened. Open "
                          "http://127.0.0.1:31876/index.html in a browser to see tarnwick."],
                         app.texts()[:3])
        app.wait_port(3255)
        run(send_steps([step(3)]))
        app.wait_for(lambda t: "KEY_DOWN(3) succeeded" in t)

        async def open_and_close_the_page():
            async with Page() as page:
                await page.call("getShowWelcome")

        run(open_and_close_the_page())
        self.assertEqual(0, app.wait_exit())

    def test_bad_command_line_after_the_library_has_loaded(self):
        app = self.tarnwick(args=["dbg"]).start()
        self.assertEqual(1, app.wait_exit(), (app.texts(), app.errors))
        self.assertEqual(["Usage: tarnwick [debug|release]."], app.texts())
        self.assertFalse(os.path.exists(os.path.dirname(app.config_path)))

    def test_kbdhook_dll_comes_only_from_the_program_folder(self):
        # The program alone in one folder, a planted kbdhook.dll in the working directory.
        folder = tempfile.mkdtemp(prefix="tarnwick-alone-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "program"))
        os.makedirs(os.path.join(folder, "work"))
        exe = shutil.copy(EXE, os.path.join(folder, "program", "tarnwick.exe"))
        shutil.copy(os.path.join(os.path.dirname(EXE), "kbdhook.dll"), os.path.join(folder, "work"))
        app = WineTarnwick(exe, cwd=os.path.join(folder, "work"))
        self.addCleanup(app.close)
        app.start()
        self.assertNotEqual(0, app.wait_exit())
        self.assertEqual([], app.texts())
        self.assertIn("kbdhook.dll", " ".join(app.errors))
        self.assertIn(windows_path(os.path.join(folder, "program")).lower(),
                      " ".join(app.errors).lower())


@unittest.skipUnless(EXE and PACKAGE, "TARNWICK_WINDOWS_PACKAGE is not set: scripts/test-windows runs this")
class PackageUnderWine(unittest.TestCase):
    """The zip as a user gets it: unpacked anywhere, tarnwick.exe started in that folder."""

    def test_unpacked_package_serves_the_page_takes_a_step_and_ends(self):
        folder = tempfile.mkdtemp(prefix="tarnwick-package-")
        self.addCleanup(shutil.rmtree, folder, True)
        with zipfile.ZipFile(PACKAGE) as archive:
            names = archive.namelist()
            archive.extractall(folder)
        top = os.path.commonpath(names)
        self.assertTrue(top, "everything in one folder")
        for name in ("tarnwick.exe", "kbdhook.dll", "README.txt", "src/ui/build/index.html"):
            self.assertIn(top + "/" + name, names)
        root = os.path.join(folder, top)

        app = WineTarnwick(os.path.join(root, "tarnwick.exe"), cwd=root)
        self.addCleanup(app.close)
        app.start()
        app.wait_port(31876)
        app.wait_port(3255)
        status, body = http_get("/index.html")
        self.assertEqual(200, status)
        with open(os.path.join(root, "src", "ui", "build", "index.html"), "rb") as f:
            self.assertEqual(f.read(), body)
        run(send_steps([step(1)]))
        app.wait_for(lambda t: "KEY_DOWN(1) succeeded" in t)

        async def close_window():
            async with Page() as page:
                await page.call("getShowWelcome")

        run(close_window())
        self.assertEqual(0, app.wait_exit())
        self.assertNotIn("kbdhook not implemented.", app.texts())


if __name__ == "__main__":
    unittest.main()
