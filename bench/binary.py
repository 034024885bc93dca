"""Measures the real tarnwick binary: start-up time, step latency, key-up precision, idle CPU and
resident memory. Runs inside a private network namespace (bench/run starts it through
tests/run-in-netns) with TARNWICK_BIN naming the binary; prints one JSON object.

    latency        time from a step message sent to its KEY_DOWN line's time stamp
    keyup          KEY_UP time stamp minus (KEY_DOWN time stamp + key-up delay)
    idle CPU       user + system time of the process over IDLE_SECONDS, as % of one core
    RSS            VmRSS idle, after STEPS steps (and their key-up tasks) and the peak (VmHWM)
"""

import asyncio
import datetime
import json
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import websockets  # noqa: E402

KEY_UP_DELAY_MS = 250
LATENCY_STEPS = int(os.environ.get("BENCH_LATENCY_STEPS", "300"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "30"))
STEPS = int(os.environ.get("BENCH_STEPS", "100000"))
STARTS = 5


PROBE = """
import json, time
late = []
try:
    while True:
        began = time.monotonic()
        time.sleep(0.005)
        late.append(time.monotonic() - began - 0.005)
except KeyboardInterrupt:
    print(json.dumps(late))
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def local_seconds(epoch):
    t = datetime.datetime.fromtimestamp(epoch)
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6


def since(later, earlier):
    """Seconds from one time of day to a later one, across midnight."""
    return (later - earlier) % 86400


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def start_app():
    app = harness.Tarnwick()
    app.write_config(f"[kb]\nkey-up-delay-ms = {KEY_UP_DELAY_MS}\n")
    return app


def startup_seconds():
    """Median time from spawning the binary until port 3255 accepts a connection."""
    times = []
    for _ in range(STARTS):
        app = start_app()
        try:
            began = time.monotonic()
            app.start()
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", 3255), timeout=0.5):
                        break
                except OSError:
                    if app.proc.poll() is not None:
                        raise RuntimeError("tarnwick ended: " + " | ".join(app.texts("stderr")))
                    time.sleep(0.001)
            times.append(time.monotonic() - began)
            app.terminate()
        finally:
            app.close()
    return statistics.median(times)


async def send_timed(count):
    """Sends `count` steps at random moments (so they meet the dispatch loop's sleep at every
    phase); returns the local time of day at which each was sent, by step count."""
    sent = {}
    rng = random.Random(3255)
    async with websockets.connect(harness.STEP_URL, ping_interval=None) as ws:
        for i in range(1, count + 1):
            await asyncio.sleep(rng.uniform(0.02, 0.16))
            sent[i] = local_seconds(time.time())
            await ws.send(harness.step(i))
        await asyncio.sleep(0.3)
    return sent


async def send_flood(count, first):
    async with websockets.connect(harness.STEP_URL, ping_interval=None) as ws:
        for i in range(first, first + count):
            await ws.send(harness.step(i))
            if i % 256 == 0:
                # Lets the client's reader answer the server's pings while it floods.
                await asyncio.sleep(0)


def key_times(app):
    """{step count: time of day} for the KEY_DOWN and the KEY_UP lines."""
    down, up = {}, {}
    for text in app.texts():
        match = harness.KEY_LINE.match(text)
        if match:
            (down if match.group(5) == "KEY_DOWN" else up)[int(match.group(6))] = harness.line_seconds(text)
    return down, up


def main():
    result = {"startup_s": startup_seconds()}

    app = start_app()
    try:
        app.start()
        app.wait_port(3255)
        pid = app.proc.pid

        # Idle: no client and no page; only the dispatch loop's ticks.
        time.sleep(2)
        ticks = cpu_ticks(pid)
        began = time.monotonic()
        time.sleep(IDLE_SECONDS)
        elapsed = time.monotonic() - began
        result["idle_cpu_percent"] = 100 * (cpu_ticks(pid) - ticks) / os.sysconf("SC_CLK_TCK") / elapsed
        result["idle_rss_kib"] = status_kib(pid, "VmRSS")
        result["idle_rss_anon_kib"] = status_kib(pid, "RssAnon")

        # Latency and key-up precision, with a probe beside them that sleeps 5 ms at a time and
        # notes how late it wakes: the machine's own scheduling delay, for comparison.
        probe = subprocess.Popen([sys.executable, "-c", PROBE], stdout=subprocess.PIPE, text=True)
        sent = harness.run(send_timed(LATENCY_STEPS), timeout=LATENCY_STEPS)
        probe.send_signal(signal.SIGINT)
        late = json.loads(probe.communicate(timeout=10)[0])
        result["wakeup_p50_ms"] = 1000 * percentile(late, 50)
        result["wakeup_p99_ms"] = 1000 * percentile(late, 99)
        app.wait_for(lambda t: f"KEY_UP({LATENCY_STEPS})" in t, timeout=10)
        down, up = key_times(app)
        latency = [since(down[i], sent[i]) for i in sent]
        keyup = [since(up[i], down[i]) - KEY_UP_DELAY_MS / 1000 for i in sent]
        result["latency_p50_ms"] = 1000 * percentile(latency, 50)
        result["latency_p99_ms"] = 1000 * percentile(latency, 99)
        result["latency_max_ms"] = 1000 * max(latency)
        result["keyup_p50_ms"] = 1000 * percentile(keyup, 50)
        result["keyup_p99_ms"] = 1000 * percentile(keyup, 99)
        result["keyup_min_ms"] = 1000 * min(keyup)

        # Many steps: every one pressed, every key-up task fired; then the memory.
        first = 1_000_000
        began = time.monotonic()
        mark = len(app.texts())
        harness.run(send_flood(STEPS, first), timeout=600)
        last = first + STEPS - 1
        app.wait_for(lambda t: f"KEY_UP({last})" in t, timeout=600, start=mark)
        result["steps_seconds"] = time.monotonic() - began
        time.sleep(1)
        result["steps"] = STEPS
        result["steps_rss_kib"] = status_kib(pid, "VmRSS")
        result["peak_rss_kib"] = status_kib(pid, "VmHWM")
        down, up = key_times(app)
        missing = [i for i in range(first, last + 1) if i not in down or i not in up]
        if missing:
            raise RuntimeError(f"{len(missing)} of {STEPS} steps lack a key line, first {missing[0]}")
        app.terminate()
    finally:
        app.close()
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
