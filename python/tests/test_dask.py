import os
import signal
import subprocess
import time

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

import orbisto.dask  # noqa: E402
import orbisto.pandas  # noqa: E402
from conftest import build_python_dir, wait_until  # noqa: E402


def frame_of(rows: int, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    octets = [pd.Series(rng.integers(low, 256, rows)).astype(str) for low in (1, 0, 0, 0)]
    ip = octets[0] + "." + octets[1] + "." + octets[2] + "." + octets[3]
    ip.iloc[::1000] = "not an address"
    return pd.DataFrame({"ip": ip, "n": np.arange(rows)})


def test_partitions_match_the_single_process_path():
    frame = frame_of(20_000)
    ddf = dd.from_pandas(frame, npartitions=7)
    located = orbisto.dask.enrich(ddf, fields=["country_code", "city", "latitude"])
    pd.testing.assert_frame_equal(located._meta, orbisto.pandas.enrich(frame.head(0), fields=["country_code", "city", "latitude"]))
    pd.testing.assert_frame_equal(
        located.compute(scheduler="threads"),
        orbisto.pandas.enrich(frame, fields=["country_code", "city", "latitude"]),
    )


class FakeClient:
    def __init__(self, workers: int) -> None:
        self.workers = workers

    def scheduler_info(self):
        return {"workers": {f"tcp://127.0.0.1:{n}": {} for n in range(self.workers)}}


def test_a_global_rate_is_divided_between_the_workers(monkeypatch):
    seen = {}
    real = orbisto.pandas.enrich

    def spy(frame, *args, **options):
        seen.update(options)
        return real(frame, *args, **options)

    monkeypatch.setattr(orbisto.pandas, "enrich", spy)
    orbisto.dask.enrich(dd.from_pandas(frame_of(10), npartitions=1), global_rate=12.0, client=FakeClient(4))
    assert seen["rate"] == 3.0
    with pytest.raises(ValueError, match="not both"):
        orbisto.dask.enrich(dd.from_pandas(frame_of(10), npartitions=1), rate=1.0, global_rate=2.0, client=FakeClient(1))


@pytest.fixture
def paced_service(monkeypatch, fake_service):
    """IPStack pointed at the fake service before the cluster starts, so its workers see it."""
    monkeypatch.setenv("ORBISTO_IPSTACK_URL", fake_service.url)
    monkeypatch.setenv("ORBISTO_IPSTACK_KEY", "k3y")
    fake_service.answer.body = b'{"country_code": "BR", "city": "Recife"}'
    return fake_service


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two workers, each its own process, on loopback."""
    env = {**os.environ, "PYTHONPATH": build_python_dir()}
    scheduler_file = str(tmp_path / "scheduler.json")
    processes, logs = [], []

    def start(name, *command):
        logs.append(open(tmp_path / f"{name}.log", "w"))
        processes.append(subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=logs[-1]))

    try:
        start("scheduler", "dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
              "--scheduler-file", scheduler_file)
        wait_until(lambda: os.path.exists(scheduler_file), timeout=120)
        for n in range(2):
            # No nanny: killing the worker's process loses the worker for good.
            start(f"worker{n}", "dask-worker", "--scheduler-file", scheduler_file, "--host", "127.0.0.1",
                  "--nthreads", "2", "--no-nanny", "--memory-limit", "0", "--no-dashboard", "--name", f"w{n}")
        from distributed import Client

        # Generous: on a loaded machine a worker takes a while to import its libraries.
        with Client(scheduler_file=scheduler_file, timeout=120) as client:
            client.wait_for_workers(2, timeout=300)
            yield client
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for log in logs:
            log.close()


@pytest.mark.cluster
def test_a_cluster_enriches_a_million_addresses_and_survives_a_lost_worker(cluster):
    from distributed import futures_of

    frame = frame_of(1_000_000)
    expected = orbisto.pandas.enrich(frame)
    located = cluster.persist(orbisto.dask.enrich(dd.from_pandas(frame, npartitions=100)))
    futures = futures_of(located)
    wait_until(lambda: sum(f.done() for f in futures) >= 3, timeout=120)

    # Kill a worker that is busy, while partitions remain.
    pids = cluster.run(os.getpid)
    busy = [address for address, keys in cluster.processing().items() if keys]
    victim = busy[0] if busy else next(iter(pids))
    assert sum(f.done() for f in futures) < len(futures)
    os.kill(pids[victim], signal.SIGKILL)

    result = located.compute()
    pd.testing.assert_frame_equal(result, expected)
    assert result.index.is_unique and len(result) == len(frame)
    assert len(cluster.scheduler_info()["workers"]) == 1

    # The surviving worker mapped each database file once, however many partitions it ran.
    def mappings():
        with open("/proc/self/maps") as maps:
            return sorted(line.split()[-1] for line in maps if line.rstrip().endswith(".mmdb"))

    [mapped] = cluster.run(mappings).values()
    assert mapped and len(mapped) == len(set(mapped))


@pytest.mark.cluster
def test_a_global_rate_holds_across_many_small_partitions(paced_service, cluster):
    # 80 partitions of 3 addresses on two workers: each partition is a call of its own, and
    # the rate must hold across them, not per call.
    frame = pd.DataFrame({"ip": [f"8.8.{n // 250}.{n % 250 + 1}" for n in range(240)]})
    located = orbisto.dask.enrich(dd.from_pandas(frame, npartitions=80), fields=["city"], chain="ipstack",
                                  global_rate=20.0, client=cluster)
    result = located.compute()
    assert result["geo_city"].eq("Recife").all()
    times = sorted(request.time for request in paced_service.requests)
    assert len(times) == 240
    rate = (len(times) - 1) / (times[-1] - times[0])
    busiest = max(sum(1 for t in times if start <= t < start + 1.0) for start in times)
    print(f"global_rate 20: {rate:.2f} requests/s overall, {busiest} in the busiest second")
    assert 18.0 <= rate <= 22.0
    assert busiest <= 22


def test_a_database_travels_to_other_processes_by_its_paths():
    ipv4, ipv6 = (next(row["path"] for row in orbisto.db_info() if role in row["role"]) for role in ("IPv4", "IPv6"))
    db = orbisto.Database(ipv4=ipv4, ipv6=ipv6)
    frame = frame_of(2000)
    located = orbisto.dask.enrich(dd.from_pandas(frame, npartitions=4), fields=["city", "isp"], database=db)
    result = located.compute(scheduler="processes", num_workers=2)
    pd.testing.assert_frame_equal(result, orbisto.pandas.enrich(frame, fields=["city", "isp"], database=db))
    assert result["geo_isp"].isna().all()  # no owner file named
