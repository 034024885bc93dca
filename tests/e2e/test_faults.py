"""What the network or the page may throw at the real binary: a message far too big or one that
must not parse ends only its own connection, slow clients do not hold the servers up, and the
settings file survives the process being killed in the middle of writing it."""

import asyncio
import configparser
import http.client
import json
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import websockets

from harness import STEP_URL, UI_PORT, TarnwickTestCase, run, step

UI_HOST = f"127.0.0.1:{UI_PORT}"
BRIDGE_URL = f"ws://{UI_HOST}/bridge"
PAGE = b"<!doctype html><title>load test page</title>\n"


class Faults(TarnwickTestCase):

    def started(self, **kwargs):
        app = self.tarnwick(**kwargs)
        app.write_config("[kb]\nkey-up-delay-ms = 600000\n")
        app.start()
        app.wait_port(3255)
        return app

    def step_is_pressed(self, app, count, timeout=10):
        """A fresh client's step with `count` reaches the dispatch loop."""
        run(self.send_one(step(count)))
        app.wait_for(lambda t: f" KEY_DOWN({count}) " in t, timeout=timeout)

    @staticmethod
    async def send_one(message):
        async with websockets.connect(STEP_URL, ping_interval=None) as ws:
            await ws.send(message)

    def test_a_bad_message_ends_only_its_own_connection(self):
        app = self.started()
        cases = [
            # Far beyond the step server's cap: refused from the frame header on.
            ("16 MiB text", "x" * (16 << 20)),
            ("16 MiB binary", b"\x00" * (16 << 20)),
            # Not JSON.
            ("not JSON", "{stepCount: 1"),
            # Parses in a lax reader, but its text is no UTF-8 for the page or the log.
            ("lone low surrogate", '{"stepCount": "\\udc00"}'),
            ("lone low surrogate in a name", '{"\\udfff": 1, "stepCount": 2}'),
        ]

        async def offend(message, bystander_count):
            async with websockets.connect(STEP_URL, ping_interval=None) as bystander:
                async with websockets.connect(STEP_URL, ping_interval=None, close_timeout=1) as offender:
                    try:
                        await offender.send(message)
                        await asyncio.wait_for(offender.wait_closed(), 10)
                    except websockets.ConnectionClosed:
                        pass
                    self.assertTrue(offender.closed, "the server left the offending connection open")
                # The other client is still served, on the connection it already had.
                await bystander.send(step(bystander_count))

        for n, (what, message) in enumerate(cases, start=1):
            with self.subTest(what):
                mark = len(app.texts())
                run(offend(message, 100 + n), timeout=60)
                app.wait_for(lambda t: f" KEY_DOWN({100 + n}) " in t, timeout=10, start=mark)
                lines = app.texts()[mark:]
                self.assertEqual(2, sum(t.endswith("   Client connected.") for t in lines), lines)
                self.assertEqual([], [t for t in lines if "KEY_DOWN(" in t and f"({100 + n})" not in t])
                self.assertIsNone(app.proc.poll())
        self.step_is_pressed(app, 999)
        self.assertEqual(0, app.terminate())

    def test_slow_clients_do_not_hold_up_the_page_or_the_steps(self):
        # A page folder of our own, so that the answer does not depend on the page being built.
        workdir = tempfile.mkdtemp(prefix="tarnwick-e2e-cwd-")
        self.addCleanup(shutil.rmtree, workdir, True)
        os.makedirs(os.path.join(workdir, "src", "ui", "build"))
        with open(os.path.join(workdir, "src", "ui", "build", "index.html"), "wb") as f:
            f.write(PAGE)
        app = self.started(cwd=workdir)
        app.wait_port(UI_PORT)

        slow = []
        # Requests that never end: one silent after half its header, one trickling a byte at a
        # time, on each server (the step server's opening handshake is HTTP as well).
        for port in (UI_PORT, 3255):
            silent = socket.create_connection(("127.0.0.1", port))
            silent.sendall(f"GET /index.html HTTP/1.1\r\nHost: {UI_HOST}\r\n".encode())
            trickle = socket.create_connection(("127.0.0.1", port))
            slow += [silent, trickle]
        self.addCleanup(lambda: [s.close() for s in slow])
        header = f"GET /index.html HTTP/1.1\r\nHost: {UI_HOST}\r\nX-Slow: ".encode()
        for i in range(6):
            for trickle in slow[1::2]:
                trickle.send(header[i:i + 1])
            time.sleep(0.2)

        conn = http.client.HTTPConnection("127.0.0.1", UI_PORT, timeout=5)
        conn.request("GET", "/index.html", headers={"Host": UI_HOST})
        response = conn.getresponse()
        self.assertEqual(200, response.status)
        self.assertEqual(PAGE, response.read())
        conn.close()
        self.step_is_pressed(app, 7)
        self.assertEqual(0, app.terminate())

    def test_settings_file_survives_a_kill_in_the_middle_of_writes(self):
        rounds, calls = 3, 3000
        found = []
        for r in range(rounds):
            app = self.started()
            app.wait_port(UI_PORT)
            folder = os.path.dirname(app.config_path)
            values = [1000 + r * calls + i for i in range(calls)]
            acked = run(self.write_until_killed(app, values, kill_after=50 + 150 * r), timeout=60)
            self.assertEqual(-9, app.proc.wait(10))
            self.assertGreater(acked, 0)

            parser = configparser.ConfigParser()
            with open(app.config_path, encoding="utf-8") as f:
                parser.read_file(f)
            value = int(parser["kb"]["key-up-delay-ms"])
            # Writes are done one after another: the file holds the last finished write, which
            # is the last acknowledged one or a later one.
            self.assertIn(value, values[acked - 1:], f"acknowledged {acked} writes")
            leftovers = sorted(set(os.listdir(folder)) - {"config.ini"})
            self.assertTrue(all(name.startswith("config.ini.") for name in leftovers), leftovers)
            self.assertLessEqual(len(leftovers), 1, leftovers)
            found.append((acked, values.index(value) + 1, leftovers))
        print("\n(acknowledged writes, writes in the file, files left besides config.ini) per kill:",
              found)

    @staticmethod
    async def write_until_killed(app, values, kill_after):
        """Sends every call at once, then kills the process with SIGKILL once `kill_after`
        replies have come; returns how many calls were acknowledged before the end."""
        acked = 0
        async with websockets.connect(BRIDGE_URL, origin=f"http://{UI_HOST}",
                                      extra_headers={"Host": UI_HOST}, ping_interval=None,
                                      max_queue=None) as ws:
            for i, value in enumerate(values):
                await ws.send(json.dumps({"call": i, "name": "setKbKeyUpDelayMs", "args": [value]}))
            try:
                async for message in ws:
                    reply = json.loads(message)
                    if "return" not in reply:
                        continue
                    if "error" in reply:
                        raise AssertionError(f"call {reply['return']} failed: {reply['error']}")
                    acked = max(acked, reply["return"] + 1)
                    if acked == kill_after:
                        app.proc.send_signal(signal.SIGKILL)
            except websockets.ConnectionClosed:
                pass
        return acked


if __name__ == "__main__":
    unittest.main()
