"""The settings file as the real binary reads it: at start, and at every real step."""

import os
import stat
import time
import unittest

from harness import (KEY_LINE, SERVER_LINE, TarnwickTestCase, line_seconds, run, send_steps,
                     step)

NOT_A_BOOLEAN = ", which is not a boolean (true/false, yes/no, on/off, 1/0)."
NOT_WHOLE = ", which is not a whole number."


class StoredSettings(TarnwickTestCase):

    def with_recording_browser(self, **kwargs):
        """A tarnwick whose browser only notes that it was asked to open the window."""
        app = self.tarnwick(browser=None, **kwargs)
        self.browser_marker = os.path.join(app.tmp, "browser-started")
        script = os.path.join(app.tmp, "browser")
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\n' % self.browser_marker)
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        app.env["TARNWICK_BROWSER"] = script
        return app

    def setting_message(self, app, option, text, kind):
        return 'The setting "%s" in section [kb] of %s is "%s"%s' % (
            option, app.config_path, text, kind)

    def test_block_key_that_is_no_boolean_ends_the_run_before_the_window(self):
        app = self.with_recording_browser()
        app.write_config("[kb]\nblock-key = maybe\n")
        app.start()
        self.assertEqual(1, app.wait_exit())
        self.assertEqual(["kbdhook not implemented.",
                          self.setting_message(app, "block-key", "maybe", NOT_A_BOOLEAN)],
                         app.texts())
        self.assertEqual([], app.texts("stderr"))
        self.assertTrue(os.path.isdir(os.path.dirname(app.config_path)))
        with open(app.config_path, newline="") as f:
            self.assertEqual("[kb]\nblock-key = maybe\n", f.read())
        self.assertFalse(os.path.exists(self.browser_marker), "no window was asked for")

    def test_start_makes_the_settings_folder_and_writes_no_file(self):
        app = self.with_recording_browser()
        folder = os.path.dirname(app.config_path)
        self.assertFalse(os.path.exists(folder))
        app.start()
        app.wait_port(3255)
        self.assertTrue(os.path.isdir(folder))
        self.assertEqual([], os.listdir(folder))
        self.assertTrue(os.path.exists(self.browser_marker), "the window was asked for")
        self.assertEqual(0, app.terminate())
        self.assertEqual([], os.listdir(folder))

    def test_key_up_delay_that_is_no_number_ends_the_run_at_the_first_real_step(self):
        app = self.tarnwick()
        app.write_config("[kb]\nkey-up-delay-ms = abc\n")
        app.start()
        app.wait_port(3255)
        time.sleep(0.5)
        self.assertIsNone(app.proc.poll(), "runs until a real step needs the delay")
        run(send_steps([step(1, "true")]))  # a virtual step needs no delay
        time.sleep(0.5)
        self.assertIsNone(app.proc.poll())
        run(send_steps([step(7)]))
        self.assertEqual(1, app.wait_exit())
        # The step client's own lines aside, three lines: the notice, the key-down, the error.
        lines = [t for t in app.texts() if not SERVER_LINE.match(t)]
        self.assertEqual(3, len(lines), app.texts())
        self.assertEqual("kbdhook not implemented.", lines[0])
        match = KEY_LINE.match(lines[1])
        self.assertIsNotNone(match, lines)
        self.assertEqual(("KEY_DOWN", "7", "succeeded"), match.group(5, 6, 7))
        self.assertEqual(self.setting_message(app, "key-up-delay-ms", "abc", NOT_WHOLE),
                         lines[2])

    def test_stored_delay_times_the_key_up_and_is_read_at_every_step(self):
        app = self.tarnwick()
        app.write_config("[kb]\nkey-up-delay-ms = 1500\n")
        app.start()
        app.wait_port(3255)
        run(send_steps([step(1)]))
        first = app.wait_key_lines(2, timeout=10)
        # The file changes while tarnwick runs: the next step reads the new delay.
        app.write_config("[kb]\r\nKey-Up-Delay-Ms = 400\r\n")
        run(send_steps([step(2)]))
        lines = app.wait_key_lines(4, timeout=10)
        events = [KEY_LINE.match(t).group(5, 6, 7) for t in lines]
        self.assertEqual([("KEY_DOWN", "1", "succeeded"), ("KEY_UP", "1", "succeeded"),
                          ("KEY_DOWN", "2", "succeeded"), ("KEY_UP", "2", "succeeded")], events)
        self.assertEqual(first, lines[:2])
        self.assertAlmostEqual(1.5, line_seconds(lines[1]) - line_seconds(lines[0]), delta=0.3)
        self.assertAlmostEqual(0.4, line_seconds(lines[3]) - line_seconds(lines[2]), delta=0.3)
        self.assertEqual(0, app.terminate())
        # Reading never writes: the file is as the other program left it.
        with open(app.config_path, newline="") as f:
            self.assertEqual("[kb]\r\nKey-Up-Delay-Ms = 400\r\n", f.read())


if __name__ == "__main__":
    unittest.main()
