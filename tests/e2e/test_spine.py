"""From step message to key timing, with the real binary and a real step client."""

import asyncio
import base64
import os
import signal
import socket
import time
import unittest

from harness import (KEY_LINE, STEP_URL, TarnwickTestCase, line_seconds, run, send_steps, step)


def key_events(lines):
    """(event, count, outcome, seconds) of each key event line."""
    events = []
    for text in lines:
        match = KEY_LINE.match(text)
        if match:
            events.append((match.group(5), match.group(6), match.group(7), line_seconds(text)))
    return events


class StepsBecomeKeyEvents(TarnwickTestCase):

    def started(self, *args, **kwargs):
        app = self.tarnwick(*args, **kwargs).start()
        app.wait_port(3255)
        return app

    def test_notice_comes_first(self):
        app = self.started()
        self.assertEqual("kbdhook not implemented.", app.texts()[0])
        self.assertEqual(0, app.terminate())
        self.assertEqual(1, app.texts().count("kbdhook not implemented."))

    def test_three_steps_keep_the_key_down_until_one_delay_after_the_last(self):
        app = self.started()
        run(send_steps([step(1), step(2), step(3)], gap=0.5))
        lines = app.wait_key_lines(6, timeout=10)
        events = key_events(lines)
        self.assertEqual([
            ("KEY_DOWN", "1", "succeeded"), ("KEY_DOWN", "2", "succeeded"),
            ("KEY_DOWN", "3", "succeeded"), ("KEY_UP", "1", "cancelled"),
            ("KEY_UP", "2", "cancelled"), ("KEY_UP", "3", "succeeded"),
        ], [e[:3] for e in events])
        t0 = events[0][3]
        expected = [0.0, 0.5, 1.0, 2.0, 2.5, 3.0]
        for (event, count, _, seconds), want in zip(events, expected):
            with self.subTest(event=event, count=count):
                self.assertAlmostEqual(want, seconds - t0, delta=0.35)
        # Each key-up is due one delay after its own key-down.
        for down, up in zip(events[:3], events[3:]):
            self.assertAlmostEqual(2.0, up[3] - down[3], delta=0.15)
        self.assertEqual(0, app.terminate())

    def test_virtual_step_presses_nothing(self):
        app = self.started()
        run(send_steps([step(1), step(2, "true"), step(3)], gap=0.5))
        events = key_events(app.wait_key_lines(4, timeout=10))
        self.assertEqual([
            ("KEY_DOWN", "1", "succeeded"), ("KEY_DOWN", "3", "succeeded"),
            ("KEY_UP", "1", "cancelled"), ("KEY_UP", "3", "succeeded"),
        ], [e[:3] for e in events])
        time.sleep(0.5)
        self.assertEqual(4, len(app.key_lines()))
        self.assertEqual(0, app.terminate())

    def test_truthiness_of_is_virtual(self):
        app = self.started()
        # Only the real ones press: 0, null, "" and [] are real; "no", 1 and {"a": 1} are virtual.
        messages = [step(10, "0"), step(11, "null"), step(12, '""'), step(13, "[]"),
                    step(14, '"no"'), step(15, "1"), step(16, '{"a": 1}'), step(17, "false")]
        run(send_steps(messages))
        lines = app.wait_key_lines(5, timeout=10)
        downs = [e[1] for e in key_events(lines) if e[0] == "KEY_DOWN"]
        time.sleep(0.3)
        downs = [e[1] for e in key_events(app.key_lines()) if e[0] == "KEY_DOWN"]
        self.assertEqual(["10", "11", "12", "13", "17"], downs)
        self.assertEqual(0, app.terminate())

    def test_message_that_is_not_json_ends_only_that_connection(self):
        app = self.started()

        async def client():
            async with websockets_connect() as ws:
                await ws.send(step(1))
                await ws.send("not json")
                await asyncio.wait_for(ws.wait_closed(), 5)
                return ws.close_code

        close_code = run(client())
        self.assertIsNotNone(close_code)
        app.wait_for_text("Client disconnected.")
        texts = [t.split("   ", 1)[1] for t in app.texts() if "   " in t]
        connected = texts.index("Client connected.")
        self.assertEqual("Client disconnected.", texts[connected + 2])
        self.assertNotIn(texts[connected + 1], ("Client connected.", "Client disconnected."))
        # The server goes on: another client is served.
        run(send_steps([step(2)]))
        app.wait_for(lambda t: "KEY_DOWN(2) succeeded" in t)
        self.assertEqual(0, app.terminate())

    def test_message_without_step_count_is_ignored(self):
        app = self.started()
        run(send_steps(['{"steps": 5}', "[1, 2]", "7", step(8)]))
        app.wait_for(lambda t: "KEY_DOWN(8) succeeded" in t)
        self.assertEqual(1, len(app.key_lines()))
        self.assertEqual(3, sum("stepCount" in t for t in app.texts()))
        self.assertEqual(0, app.terminate())

    def test_silent_client_is_dropped_after_its_ping_goes_unanswered(self):
        app = self.started()
        raw = socket.create_connection(("127.0.0.1", 3255))
        self.addCleanup(raw.close)
        key = base64.b64encode(os.urandom(16)).decode()
        raw.sendall((f"GET /anything HTTP/1.1\r\nHost: 127.0.0.1:3255\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                     f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.assertIn(b"101", raw.recv(4096))
        connected = app.wait_for_text("Client connected.")
        # Never read again, never pong: ping after 3 s, counted lost 3 s later.
        disconnected = app.wait_for_text("Client disconnected.", timeout=12)
        self.assertLess(disconnected.seen - connected.seen, 9)
        texts = app.texts()
        error = texts[texts.index(disconnected.text) - 1]
        self.assertRegex(error, r"^\d\d-\d\d-\d\d\.\d{6}   \S")
        self.assertNotIn("Client", error)
        self.assertEqual(0, app.terminate())

    def test_pending_key_up_never_fires_after_the_end(self):
        app = self.started()
        run(send_steps([step(1)]))
        app.wait_for(lambda t: "KEY_DOWN(1)" in t)
        self.assertEqual(0, app.terminate())
        self.assertEqual(["KEY_DOWN"], [e[0] for e in key_events(app.texts())])

    def test_ctrl_c_ends_the_run_cleanly(self):
        app = self.started()
        app.proc.send_signal(signal.SIGINT)
        self.assertEqual(0, app.wait_exit())

    def test_port_taken_is_reported_and_the_program_goes_on(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # earlier tests' TIME_WAIT
        blocker.bind(("0.0.0.0", 3255))
        blocker.listen()
        self.addCleanup(blocker.close)
        app = self.tarnwick().start()
        app.wait_for(lambda t: t.strip() != "", stream="stderr")
        app.wait_port(31876)
        time.sleep(0.3)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(0, app.terminate())


class CommandLine(TarnwickTestCase):

    def test_bad_command_lines(self):
        for args in ([""], ["--debug"], ["dbg"], ["debug", "release"]):
            with self.subTest(args=args):
                app = self.tarnwick(args)
                app.start()
                self.assertEqual(1, app.wait_exit())
                self.assertEqual(["kbdhook not implemented.", "Usage: tarnwick [debug|release]."],
                                 app.texts())
                self.assertFalse(os.path.exists(os.path.join(app.appdata, "Ambrin")))


def websockets_connect():
    import websockets
    return websockets.connect(STEP_URL, ping_interval=None)


if __name__ == "__main__":
    unittest.main()
