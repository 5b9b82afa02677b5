import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pandas as pd
import pytest

import orbisto
import orbisto.pandas
from conftest import build_python_dir

ADDRESSES = ["8.8.8.8", "bad", "1.1.1.1", "2001:4860:4860::8888", "", "9.9.9.9"] * 50


@pytest.mark.parametrize("ordered", [True, False])
def test_results_cover_the_input(ordered):
    results = list(orbisto.lookup_many(iter(ADDRESSES), ordered=ordered, concurrency=4))
    if ordered:
        assert [r.index for r in results] == list(range(len(ADDRESSES)))
    assert sorted((r.index, r.address) for r in results) == list(enumerate(ADDRESSES))
    for result in results:
        assert (result.record is None) == (result.address in ("bad", ""))
        assert (result.error is None) == result.ok
        assert not result.attempts or result.attempts[-1].succeeded == result.ok
    by_address = {r.address: r for r in results}
    assert by_address["8.8.8.8"].record == {**orbisto.lookup("8.8.8.8"), "datetime": by_address["8.8.8.8"].record["datetime"]}
    assert isinstance(by_address["bad"].error, orbisto.APIError)


def test_fallback_to_the_next_service(service_env):
    service = service_env(key="k3y")
    service.answer.status, service.answer.body = 500, b"Internal error"
    [result] = orbisto.lookup_many(["8.8.8.8"], chain=["ipstack", "mmdb"], retries=0)
    assert result.record["provider"] == "#MMDB"
    assert [(a.service, a.succeeded, a.status_code) for a in result.attempts] == [
        ("#IPSTACK", False, 500),
        ("#MMDB", True, None),
    ]
    assert len(service.requests) == 1


def _failing_source(good: int, error: BaseException):
    for n in range(good):
        yield f"8.8.{n // 256 % 256}.{n % 256}"
    raise error


@pytest.mark.parametrize("good", [0, 1, 1000, 5000])
@pytest.mark.parametrize("ordered", [True, False])
def test_a_source_that_raises_gets_every_result_first(good, ordered):
    seen = []
    with pytest.raises(ZeroDivisionError, match="boom") as caught:
        for result in orbisto.lookup_many(_failing_source(good, ZeroDivisionError("boom")), ordered=ordered):
            seen.append(result.index)
    assert sorted(seen) == list(range(good))
    # The source's own traceback, not the iterator's.
    assert "_failing_source" in "".join(__import__("traceback").format_tb(caught.value.__traceback__))


def test_an_item_of_another_type_raises_after_the_results_before_it():
    seen = []
    with pytest.raises(TypeError, match="not int"):
        for result in orbisto.lookup_many(iter(["8.8.8.8", "1.1.1.1", 42, "9.9.9.9"])):
            seen.append(result.address)
    assert seen == ["8.8.8.8", "1.1.1.1"]


def test_missing_items_are_failed_results_and_address_types_are_taken():
    import ipaddress

    items = ["8.8.8.8", None, float("nan"), b"1.1.1.1", ipaddress.ip_address("9.9.9.9"), "bad"]
    results = list(orbisto.lookup_many(items))
    assert [r.index for r in results] == list(range(len(items)))
    assert [r.ok for r in results] == [True, False, False, True, True, False]
    for missing in results[1:3]:
        assert missing.address is None
        assert type(missing.error) is orbisto.InvalidAddressError and str(missing.error) == "no address"
        assert missing.error.service == "#MMDB"
    assert results[3].record["ip"] == "1.1.1.1" and results[4].record["ip"] == "9.9.9.9"
    assert isinstance(results[5].error, orbisto.InvalidAddressError)


@pytest.mark.parametrize("addresses", ["8.8.8.8", b"8.8.8.8"])
def test_a_single_text_is_not_an_iterable_of_addresses(addresses):
    with pytest.raises(TypeError, match="not a single"):
        orbisto.lookup_many(addresses)


def test_the_stream_is_a_context_manager():
    with orbisto.lookup_many(f"8.8.8.{n}" for n in range(10**6)) as stream:
        assert isinstance(stream, orbisto.ResultStream)
        assert next(stream).index == 0
    assert list(stream) == []


@pytest.mark.parametrize(
    "options, message",
    [
        ({"chain": []}, "the chain names no service"),
        ({"chain": ["nosuch"]}, "unknown service 'nosuch'"),
        ({"concurrency": 0}, "oncurrency"),
        ({"rate": -1.0}, "rate"),
    ],
)
def test_bad_options(options, message):
    with pytest.raises(ValueError, match=message):
        next(orbisto.lookup_many(["8.8.8.8"], **options))


def test_the_source_is_read_only_a_window_ahead():
    taken = []

    def source():
        for n in range(10**9):
            taken.append(n)
            yield f"8.8.{n // 256 % 256}.{n % 256}"

    stream = orbisto.lookup_many(source())
    for expected in range(20000):
        assert next(stream).index == expected
        assert len(taken) - expected < 8192
    stream.close()
    assert list(stream) == []


def test_a_long_generator_runs_in_bounded_memory(tmp_path):
    # A child process under an address-space ceiling 256 MiB above what one small batch
    # needs: 400 000 results (about a GiB) kept anywhere would break it.
    script = textwrap.dedent(
        """
        import resource, orbisto
        def source(count):
            for n in range(count):
                yield f"{1 + n % 200}.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"
        sum(1 for _ in orbisto.lookup_many(source(20000)))
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize")) * 1024
        ceiling = size + 256 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
        done = sum(1 for r in orbisto.lookup_many(source(400_000)))
        print(done)
        """
    )
    env = {**os.environ, "PYTHONPATH": build_python_dir()}
    child = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) == 400_000


def _drain(results):
    for _result in results:
        pass


INTERRUPTED = [
    ("lookup_many", lambda: _drain(orbisto.lookup_many((f"8.8.8.{n}" for n in range(200)), chain=["ipdig"], concurrency=4))),
    ("lookup", lambda: orbisto.lookup("8.8.8.8", "ipdig", timeout_ms=20000)),
    ("enrich", lambda: orbisto.pandas.enrich(pd.DataFrame({"ip": [f"8.8.8.{n}" for n in range(50)]}), chain=["ipdig"])),
]


@pytest.mark.parametrize("name, call", INTERRUPTED, ids=[name for name, _ in INTERRUPTED])
def test_keyboard_interrupt_cancels_the_lookups(service_env, name, call):
    service = service_env("IPDIG")
    service.answer.stall = 30.0
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        call()
    # Exchanges that would have stalled for 30 s ended with the call.
    assert time.monotonic() - started < 5
    assert 1 <= len(service.requests) <= 8


def test_several_threads_each_with_its_own_batch():
    counts = []

    def work():
        counts.append(sum(1 for r in orbisto.lookup_many(ADDRESSES) if r.ok))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert counts == [len(ADDRESSES) * 4 // 6] * 4


@pytest.mark.parametrize("form", ["absolute", "pathlib", "relative"])
def test_a_cache_file_answers_the_second_time(service_env, tmp_path, monkeypatch, recwarn, form):
    import pathlib

    service = service_env(key="k3y")
    service.answer.body = b'{"country_code": "BR", "city": "Recife"}'
    monkeypatch.chdir(tmp_path)
    cache = {"absolute": str(tmp_path / "cache.sqlite"), "pathlib": pathlib.Path(tmp_path / "cache.sqlite"),
             "relative": "cache.sqlite"}[form]
    for from_cache in (False, True):
        [result] = orbisto.lookup_many(["8.8.8.8"], chain=["ipstack"], cache=cache)
        assert result.record["city"] == "Recife"
        assert [a.from_cache for a in result.attempts] == [from_cache]
    assert len(service.requests) == 1
    assert "k3y" not in (tmp_path / "cache.sqlite").read_bytes().decode("latin-1")
    assert [str(w.message) for w in recwarn] == []


def test_an_offline_chain_opens_no_cache(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("mine")
    [result] = orbisto.lookup_many(["8.8.8.8"], cache=notes)
    assert result.ok
    assert notes.read_text() == "mine" and sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]


def test_a_rate_holds_across_calls(service_env):
    # Four calls back to back, each starting afresh, share one pace: 10 per second in all.
    service = service_env(key="k3y")
    service.answer.body = b'{"country_code": "BR"}'
    started = time.monotonic()
    for call in range(4):
        addresses = [f"8.8.{call}.{n}" for n in range(6)]
        assert all(r.ok for r in orbisto.lookup_many(addresses, chain="ipstack", rate=10.0))
    elapsed = time.monotonic() - started
    # 24 starts at 10/s span at least 2.3 s; each call's own pace alone would allow 2.0 s.
    assert len(service.requests) == 24
    assert elapsed >= 2.3 * 0.97, elapsed
