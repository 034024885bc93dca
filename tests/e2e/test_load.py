"""Many step clients at once against the real binary: nothing lost, nothing doubled, each
client's steps in its own order, and the memory they took given back once they have left."""

import asyncio
import os
import random
import time
import unittest

import websockets

from harness import KEY_LINE, STEP_URL, TarnwickTestCase, run, step

CLIENTS = 500
STEPS_PER_CLIENT = 100


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no " + field)


def sanitized(pid):
    """Whether the process runs under AddressSanitizer, whose quarantine and shadow memory make
    its resident size say nothing about the program's own use."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libclang_rt.asan" in line for line in f)


async def crowd(clients, steps, first=1):
    """Connects every client first, then all send at once, each its own rising step counts
    (client c, from `first` on, sends c*1000 + i), with short random pauses so that their
    messages interleave."""
    connections = await asyncio.gather(*(
        websockets.connect(STEP_URL, ping_interval=None, open_timeout=30)
        for _ in range(clients)))

    async def walk(c, ws):
        rng = random.Random(c)
        for i in range(steps):
            await ws.send(step(c * 1000 + i))
            if rng.random() < 0.2:
                await asyncio.sleep(rng.uniform(0, 0.01))
        await ws.close()

    await asyncio.gather(*(walk(c, ws) for c, ws in enumerate(connections, start=first)))


class ManyClients(TarnwickTestCase):

    def crowd_round(self, app, first_client):
        """One crowd of clients; checks that every step was pressed once, in order per client,
        and released as it should be. Returns the seconds it took, once every key-up has fired."""
        mark = len(app.texts())
        began = time.monotonic()
        run(crowd(CLIENTS, STEPS_PER_CLIENT, first_client), timeout=90)
        total = CLIENTS * STEPS_PER_CLIENT
        deadline = time.monotonic() + 45
        while True:
            texts = app.texts()[mark:]
            downs = [t for t in texts if " KEY_DOWN(" in t]
            ups = [t for t in texts if " KEY_UP(" in t]
            left = sum(1 for t in texts if t.endswith("   Client disconnected."))
            if len(downs) >= total and left >= CLIENTS and len(ups) >= total:
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        elapsed = time.monotonic() - began

        counts = []
        for text in downs:
            match = KEY_LINE.match(text)
            self.assertIsNotNone(match, text)
            self.assertEqual("succeeded", match.group(7), text)
            counts.append(int(match.group(6)))
        self.assertEqual(total, len(counts), "key-down lines")
        self.assertEqual(CLIENTS, sum(1 for t in texts if t.endswith("   Client connected.")))
        self.assertEqual(CLIENTS, left, "disconnected lines")
        per_client = {}
        for count in counts:
            per_client.setdefault(count // 1000, []).append(count % 1000)
        self.assertEqual(set(range(first_client, first_client + CLIENTS)), set(per_client))
        for c, steps in per_client.items():
            with self.subTest(client=c):
                self.assertEqual(list(range(STEPS_PER_CLIENT)), steps)

        # One key-up per step, each for a step that was pressed; the last step's releases the key.
        up_counts = [int(KEY_LINE.match(t).group(6)) for t in ups]
        self.assertEqual(sorted(counts), sorted(up_counts), "key-up lines")
        self.assertTrue(ups[-1].endswith(f" KEY_UP({counts[-1]}) succeeded"), ups[-1])
        return elapsed

    def test_every_step_of_every_client_is_pressed_once_in_order(self):
        app = self.tarnwick()
        # A short key-up delay: every key-up task has fired soon after the last step, and few are
        # pending at any time, so that the memory shows what the connections leave behind.
        app.write_config("[kb]\nkey-up-delay-ms = 100\n")
        app.start()
        app.wait_port(3255)
        time.sleep(1)
        pid = app.proc.pid
        idle_kib = status_kib(pid, "VmRSS")

        # Two crowds, one after the other: what the first took and did not give back must be
        # reused by the second, not added to (the allocator keeps freed memory, so the first
        # crowd's peak may stay resident; a leak of connections or steps grows with each crowd).
        after_kib = []
        for first_client in (1, 1 + CLIENTS):
            elapsed = self.crowd_round(app, first_client)
            time.sleep(1)
            after_kib.append(status_kib(pid, "VmRSS"))
            print(f"\n{CLIENTS * STEPS_PER_CLIENT} steps from {CLIENTS} clients in {elapsed:.1f} s "
                  f"(until the last key-up); VmRSS idle {idle_kib} KiB, after {after_kib[-1]} KiB, "
                  f"peak {status_kib(pid, 'VmHWM')} KiB", end="")
        print()
        if sanitized(pid):
            print("AddressSanitizer build: resident memory not checked")
        else:
            self.assertLess(after_kib[0], 2 * idle_kib + 20 * 1024)
            self.assertLess(after_kib[1], after_kib[0] + 8 * 1024)
        self.assertEqual(0, app.terminate(timeout=30))


if __name__ == "__main__":
    unittest.main()
