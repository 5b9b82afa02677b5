"""How many cores a large orbisto.pandas.enrich keeps busy, and where its time goes.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/enrich_cores.py [rows, default 10 M]

Samples the process's CPU time every 100 ms while enrich runs: the cores busy in each
sample (min / median / max over the run), the whole call's wall time and rows per second.
"""

from __future__ import annotations

import os
import statistics
import sys
import threading
import time

import numpy as np
import pandas as pd

import orbisto.pandas

FIELDS = ["country_code", "country_name", "city", "latitude", "longitude"]


def addresses(rows: int) -> np.ndarray:
    rng = np.random.default_rng(21)
    first = rng.integers(1, 224, rows)
    first[(first == 10) | (first == 127)] = 11
    parts = [first] + [rng.integers(0, 256, rows) for _ in range(2)] + [rng.integers(1, 255, rows)]
    text = pd.Series(parts[0]).astype(str)
    for part in parts[1:]:
        text = text + "." + pd.Series(part).astype(str)
    return text.to_numpy(dtype=object)


def machine_busy() -> tuple[float, float]:
    """Busy and total CPU seconds of the whole machine so far (/proc/stat)."""
    with open("/proc/stat") as stat:
        fields = [float(v) for v in stat.readline().split()[1:]]
    tick = os.sysconf("SC_CLK_TCK")
    idle = fields[3] + fields[4]
    return (sum(fields) - idle) / tick, sum(fields) / tick


def cpu_seconds() -> float:
    times = os.times()
    return times.user + times.system


def main() -> None:
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10_000_000
    frame = pd.DataFrame({"ip": addresses(rows)})
    orbisto.pandas.enrich(frame.head(10000), fields=FIELDS)
    samples: list[float] = []
    done = threading.Event()

    def sample() -> None:
        last_cpu, last_wall = cpu_seconds(), time.perf_counter()
        while not done.wait(0.1):
            cpu, wall = cpu_seconds(), time.perf_counter()
            samples.append((cpu - last_cpu) / (wall - last_wall))
            last_cpu, last_wall = cpu, wall

    sampler = threading.Thread(target=sample)
    machine_start = machine_busy()
    start_cpu, start = cpu_seconds(), time.perf_counter()
    sampler.start()
    orbisto.pandas.enrich(frame, fields=FIELDS)
    wall = time.perf_counter() - start
    done.set()
    sampler.join()
    cpu = cpu_seconds() - start_cpu
    machine_end = machine_busy()
    others = (machine_end[0] - machine_start[0] - cpu) / wall
    print(f"rows: {rows}, hardware threads: {os.cpu_count()}, load average before: {os.getloadavg()[0]:.1f}")
    print(f"enrich: {wall:.2f} s wall, {rows / wall / 1e6:.2f} M rows/s, {cpu / wall:.1f} cores on average")
    print(f"the rest of the machine meanwhile: {others:.1f} of {os.cpu_count()} cores busy")
    if samples:
        print(f"cores busy per 100 ms: min {min(samples):.1f}, median {statistics.median(samples):.1f}, "
              f"max {max(samples):.1f} ({len(samples)} samples)")


if __name__ == "__main__":
    main()
