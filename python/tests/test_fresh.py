"""What only a fresh interpreter shows: the first lookups of a process made from many threads
at once, one iterator shared by threads, fork while other threads look up, and threads still
looking up when the interpreter exits. Each runs as a child process, with a time limit."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import build_python_dir

PRELUDE = """
import os, sys, threading, time
import orbisto
"""


def run(
    script: str, timeout: float = 60, env: dict[str, str] | None = None, prelude: str = PRELUDE
) -> subprocess.CompletedProcess[str]:
    child_env = {**os.environ, "PYTHONPATH": build_python_dir(), **(env or {})}
    try:
        return subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(script)],
            env=child_env, capture_output=True, text=True, timeout=timeout,
        )
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"hung: {expired.stderr!r}") from None


def test_first_lookups_from_many_threads_at_once():
    child = run(
        """
        import pandas as pd, orbisto.pandas
        assert "datetime" not in sys.modules or True
        frame = pd.DataFrame({"ip": ["8.8.8.8", "1.1.1.1"] * 100})
        start = threading.Barrier(12)
        failures = []
        def work(kind):
            start.wait()
            try:
                for _ in range(5):
                    if kind == 0:
                        assert orbisto.lookup("8.8.8.8")["country_code"] == "US"
                    elif kind == 1:
                        assert sum(r.ok for r in orbisto.lookup_many(["8.8.8.8", "bad"])) == 1
                    else:
                        assert orbisto.pandas.enrich(frame)["geo_city"].notna().all()
            except BaseException as error:
                failures.append(repr(error))
        threads = [threading.Thread(target=work, args=(n % 3,)) for n in range(12)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        print(failures)
        """,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "[]"


def test_one_iterator_taken_from_two_threads_raises_in_one():
    child = run(
        """
        stream = orbisto.lookup_many(f"{1 + n % 200}.{n >> 8 & 255}.{n & 255}.1" for n in range(200000))
        seen, clashes, other = [], [], []
        def work():
            while True:
                try:
                    result = next(stream)
                except StopIteration:
                    return
                except RuntimeError as error:
                    clashes.append(str(error))
                    continue
                except BaseException as error:
                    other.append(repr(error))
                    return
                seen.append(result.index)
        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        assert other == [], other
        assert sorted(seen) == list(range(200000)), len(seen)
        assert all("already running in another thread" in text for text in clashes)
        print(len(clashes) > 0)
        """,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "True"


def test_fork_while_other_threads_look_up():
    child = run(
        """
        import pandas as pd, orbisto.pandas
        frame = pd.DataFrame({"ip": [f"{1 + n % 200}.{n % 251}.{n % 13}.1" for n in range(2000)]})
        expected = orbisto.pandas.enrich(frame.head(50))
        stop = threading.Event()
        def work(kind):
            while not stop.is_set():
                if kind == 0:
                    orbisto.lookup("2001:4860:4860::8888")
                elif kind == 1:
                    for _ in orbisto.lookup_many(["8.8.8.8", "1.1.1.1"] * 50): pass
                else:
                    orbisto.pandas.enrich(frame, fields=["city", "timezone_offset"])
        threads = [threading.Thread(target=work, args=(n % 3,), daemon=True) for n in range(6)]
        for thread in threads: thread.start()
        hung, failed = 0, []
        for _ in range(200):
            pid = os.fork()
            if pid == 0:
                ok = orbisto.lookup("8.8.8.8")["timezone_name"] == "America/Los_Angeles"
                ok = ok and orbisto.pandas.enrich(frame.head(50)).equals(expected)
                ok = ok and sum(r.ok for r in orbisto.lookup_many(["1.1.1.1"] * 10)) == 10
                os._exit(0 if ok else 3)
            deadline = time.monotonic() + 20
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    if os.waitstatus_to_exitcode(status) != 0:
                        failed.append(status)
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9); os.waitpid(pid, 0); hung += 1
                    break
                time.sleep(0.005)
        stop.set()
        for thread in threads: thread.join()
        print(hung, failed)
        """,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "0 []"


@pytest.mark.parametrize("web", [False, True])
def test_threads_still_looking_up_when_the_interpreter_exits(fake_service, web):
    fake_service.answer.stall = 30.0 if web else 0.0
    child = run(
        """
        import pandas as pd, orbisto.pandas
        web = os.environ["WEB"] == "1"
        chain = "ipdig" if web else "mmdb"
        frame = pd.DataFrame({"ip": ["8.8.8.8", "1.1.1.1"] * 5000})
        def one():
            while True: orbisto.lookup("8.8.8.8", chain)
        def many():
            while True:
                for _ in orbisto.lookup_many(["8.8.8.8"] * 2000, chain=chain): pass
        def held():
            stream = orbisto.lookup_many(("8.8.8.8" for _ in range(10**7)), chain=chain)
            next(stream)
            time.sleep(60)
        def frames():
            while True: orbisto.pandas.enrich(frame, chain=chain)
        for work in (one, one, many, many, held, frames, frames):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.5)
        """,
        env={"WEB": "1" if web else "0", "ORBISTO_IPDIG_URL": fake_service.url},
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert "terminate called" not in child.stderr and "Fatal Python error" not in child.stderr


def test_no_call_starts_once_the_interpreter_is_shutting_down():
    child = run(
        """
        import atexit
        def late():
            try:
                orbisto.lookup("8.8.8.8")
            except RuntimeError as error:
                print(error)
        atexit.register(late)  # registered first, so it runs after the module's own handler
        import orbisto
        """,
        prelude="",
    )
    assert child.returncode == 0, child.stderr
    assert "shutting down" in child.stdout
