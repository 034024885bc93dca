"""Runs every measurement and prints the benchmark table (bench/run calls this after building).

    /usr/bin/python3 bench/report.py --build BUILD_DIR
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"

# (clients, messages per client) for our server and for the reference, which is far slower.
INGEST_RUNS = [(1, 500_000, 100_000), (100, 5_120, 1_000)]
REPEATS = 3


def ingest(build, clients, per_client, port=None):
    command = [os.path.join(build, "bench", "bench_ingest")]
    if port is not None:
        command += ["--port", str(port)]
    command += [str(clients), str(per_client)]
    out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=300).stdout
    line = next(l for l in out.splitlines() if l.startswith("ingest "))
    fields = dict(part.split("=") for part in line.split()[1:])
    return float(fields["rate"])


def reference_ingest(build, clients, per_client):
    """The same load against Debian's python3-websockets with json.loads per message."""
    total = clients * (max(2048, per_client // 2048 * 2048))
    server = subprocess.Popen([PYTHON, os.path.join(HERE, "reference_server.py"), str(total)],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        return ingest(build, clients, per_client, port)
    finally:
        server.wait(timeout=60)


def binary_figures(build):
    env = dict(os.environ, TARNWICK_BIN=os.path.join(build, "src", "tarnwick"),
               TARNWICK_SOURCE_DIR=ROOT, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([os.path.join(ROOT, "tests", "run-in-netns"), PYTHON,
                           os.path.join(HERE, "binary.py")],
                          capture_output=True, text=True, env=env, timeout=900)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit("bench: measuring the binary failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


def cpu_model():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    build = parser.parse_args().build

    rows = []  # (measure, result, target, met)
    load_before = os.getloadavg()[0]

    for clients, per_client, reference_per_client in INGEST_RUNS:
        # Interleaved, so that both servers meet the same machine; the median of each.
        ours, theirs = [], []
        for _ in range(REPEATS):
            ours.append(ingest(build, clients, per_client))
            theirs.append(reference_ingest(build, clients, reference_per_client))
        ours, theirs = statistics.median(ours), statistics.median(theirs)
        label = f"{clients} client" + ("s" if clients > 1 else "")
        target = "≥ 500,000/s" if clients == 1 else ""
        rows.append((f"ingest, {label} (messages/s, median of {REPEATS})", f"{ours:,.0f}", target,
                     None if not target else ours >= 500_000))
        rows.append((f"  reference (python3-websockets + json.loads), {label}", f"{theirs:,.0f}",
                     "", None))
        rows.append((f"  ratio, {label}", f"{ours / theirs:.1f}x", "≥ 10x", ours / theirs >= 10))

    b = binary_figures(build)
    rows += [
        ("latency step → KEY_DOWN, p50 (ms)", f"{b['latency_p50_ms']:.1f}", "~50", None),
        ("latency step → KEY_DOWN, p99 (ms)", f"{b['latency_p99_ms']:.1f}", "≤ 105",
         b["latency_p99_ms"] <= 105),
        ("key-up precision, p50 (ms late)", f"{b['keyup_p50_ms']:.2f}", "", None),
        ("key-up precision, p99 (ms late)", f"{b['keyup_p99_ms']:.2f}", "≤ 2",
         b["keyup_p99_ms"] <= 2),
        ("  for comparison: a sleeping probe process wakes late by, p50 / p99 (ms)",
         f"{b['wakeup_p50_ms']:.2f} / {b['wakeup_p99_ms']:.2f}", "", None),
        ("idle CPU over 30 s (% of one core)", f"{b['idle_cpu_percent']:.2f}", "≤ 0.3",
         b["idle_cpu_percent"] <= 0.3),
        ("resident memory idle (MiB)", f"{b['idle_rss_kib'] / 1024:.1f}", "≤ 10",
         b["idle_rss_kib"] <= 10 * 1024),
        ("  of which private (RssAnon; the rest is shared library code)",
         f"{b['idle_rss_anon_kib'] / 1024:.1f}", "", None),
        (f"resident memory after {b['steps']:,} steps (MiB)", f"{b['steps_rss_kib'] / 1024:.1f}",
         "", None),
        ("  peak resident memory (MiB)", f"{b['peak_rss_kib'] / 1024:.1f}", "", None),
        (f"  time for {b['steps']:,} steps, one client (s)", f"{b['steps_seconds']:.1f}", "", None),
        ("start-up until port 3255 accepts (ms)", f"{1000 * b['startup_s']:.0f}", "", None),
    ]

    print(f"tarnwick benchmarks on {cpu_model()}, {os.cpu_count()} cores, "
          f"{platform.system()} {platform.release()}; load average {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after")
    width = max(len(r[0]) for r in rows)
    print(f"| {'measure'.ljust(width)} | {'result':>12} | {'target':<12} | met |")
    print(f"|{'-' * (width + 2)}|{'-' * 14}|{'-' * 14}|-----|")
    for measure, result, target, met in rows:
        mark = "" if met is None else ("yes" if met else "NO")
        print(f"| {measure.ljust(width)} | {result:>12} | {target:<12} | {mark:<3} |")


if __name__ == "__main__":
    sys.exit(main())
