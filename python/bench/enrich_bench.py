"""Rates of orbisto.pandas.enrich on a 1 M-row frame, against Python's own maxminddb reader
filling the same five fields in a loop, and how long Ctrl-C takes to end a lookup_many.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/enrich_bench.py [rows]

Rates per core are rows per second of the process's CPU time, so a busy machine lowers both
sides alike; the ratio is the figure to compare.
"""

from __future__ import annotations

import http.server
import json
import os
import random
import signal
import sys
import threading
import time

import maxminddb
import numpy as np
import pandas as pd

import orbisto
import orbisto.pandas

FIELDS = ["country_code", "country_name", "city", "latitude", "longitude"]


def addresses(rows: int) -> np.ndarray:
    rng = random.Random(21)
    # Public unicast IPv4 only: what a frame of sign-ins or flows holds.
    out = []
    while len(out) < rows:
        first = rng.randint(1, 223)
        if first in (10, 127):
            continue
        out.append(f"{first}.{rng.randint(0, 255)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}")
    return np.array(out, dtype=object)


def measure(work):
    cpu, wall = time.process_time(), time.perf_counter()
    result = work()
    return result, time.process_time() - cpu, time.perf_counter() - wall


def orbisto_rate(frame: pd.DataFrame, concurrency: int | None) -> tuple[float, float, float]:
    _, cpu, wall = measure(lambda: orbisto.pandas.enrich(frame, fields=FIELDS, concurrency=concurrency))
    return len(frame) / cpu, len(frame) / wall, cpu / wall


def maxminddb_rate(frame: pd.DataFrame) -> float:
    ipv4 = next(row["path"] for row in orbisto.db_info() if "IPv4" in row["role"])
    with open("/usr/share/iso-codes/json/iso_3166-1.json", encoding="utf-8") as file:
        names = {row["alpha_2"]: row["name"] for row in json.load(file)["3166-1"]}
    reader = maxminddb.open_database(ipv4, maxminddb.MODE_MMAP_EXT)

    def loop():
        columns = {name: [] for name in FIELDS}
        for address in frame["ip"]:
            record = reader.get(address)
            if record is None:
                for name in FIELDS:
                    columns[name].append(pd.NA)
                continue
            code = record.get("country_code", "")
            columns["country_code"].append(code)
            columns["country_name"].append(names.get(code, ""))
            columns["city"].append(record.get("city", ""))
            columns["latitude"].append(record.get("latitude", 0.0))
            columns["longitude"].append(record.get("longitude", 0.0))
        return frame.assign(**{"geo_" + name: values for name, values in columns.items()})

    _, cpu, _ = measure(loop)
    return len(frame) / cpu


class Stall(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        time.sleep(5)

    def log_message(self, *_args):
        pass


def cancel_latency_ms(rounds: int = 5) -> float:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stall)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["ORBISTO_IPDIG_URL"] = f"http://127.0.0.1:{server.server_address[1]}"
    worst = 0.0
    for _ in range(rounds):
        sent = []

        def interrupt():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(0.3, interrupt)
        timer.start()
        try:
            for _result in orbisto.lookup_many(
                (f"8.8.{i // 250}.{i % 250}" for i in range(1000)), chain=["ipdig"], retries=0
            ):
                pass
        except KeyboardInterrupt:
            worst = max(worst, (time.perf_counter() - sent[0]) * 1000)
        else:
            timer.cancel()
            raise RuntimeError("the batch ended before the interrupt")
    server.shutdown()
    return worst


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    frame = pd.DataFrame({"ip": addresses(rows)})
    orbisto.pandas.enrich(frame.head(10000))  # the database mapped, the pages warm
    print(f"rows: {rows}, hardware threads: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}")
    one_cpu, one_wall, _ = orbisto_rate(frame, 1)
    print(f"orbisto.pandas.enrich, one lookup thread: {one_cpu / 1e6:.3f} M rows/s per core "
          f"({one_wall / 1e6:.3f} M rows/s)")
    all_cpu, all_wall, cores = orbisto_rate(frame, None)
    print(f"orbisto.pandas.enrich, every core: {all_wall / 1e6:.3f} M rows/s on {cores:.1f} cores "
          f"({all_cpu / 1e6:.3f} M rows/s per core)")
    reader = maxminddb_rate(frame)
    print(f"maxminddb reader in a Python loop: {reader / 1e6:.3f} M rows/s per core")
    print(f"ratio (orbisto per core, one thread / maxminddb): {one_cpu / reader:.2f}")
    print(f"Ctrl-C during lookup_many, worst of 5: {cancel_latency_ms():.1f} ms")


if __name__ == "__main__":
    main()
