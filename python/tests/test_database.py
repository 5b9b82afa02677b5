import pathlib
import pickle
import threading

import pandas as pd
import pytest

import orbisto
import orbisto.pandas


def installed(role: str) -> str:
    return next(row["path"] for row in orbisto.db_info() if role in row["role"])


@pytest.fixture
def pair():
    return pathlib.Path(installed("IPv4")), pathlib.Path(installed("IPv6"))


def test_a_database_of_named_files_answers_as_the_default(pair):
    ipv4, ipv6 = pair
    with orbisto.Database(ipv4=ipv4, ipv6=ipv6) as db:
        for address in ("8.8.8.8", "2001:4860:4860::8888", b"1.1.1.1"):
            record, expected = db.lookup(address), orbisto.lookup(address)
            assert {**record, "datetime": None, "isp": None} == {**expected, "datetime": None, "isp": None}
            assert record["isp"] is None  # no owner file named
        assert db.get("10.0.0.1") is None and db.get("192.0.2.1") is None
        with pytest.raises(orbisto.InvalidAddressError):
            db.get("bad")
        assert [r.ok for r in db.lookup_many(["8.8.8.8", None, "bad"])] == [True, False, False]
        assert db.paths()["ipv4"] == str(ipv4) and db.paths()["asn"] is None
        assert [row["usable"] for row in db.files()][:2] == [True, True]
    assert db.closed
    with pytest.raises(ValueError, match="closed"):
        db.lookup("8.8.8.8")
    with pytest.raises(ValueError, match="closed"):
        db.lookup_many(["8.8.8.8"])


@pytest.mark.parametrize(
    "paths, error, message",
    [
        ({"city": "/nonexistent/city.mmdb"}, orbisto.Error, "does not exist"),
        ({"ipv4": "/nonexistent/a.mmdb"}, ValueError, "go together"),
        ({"city": __file__}, orbisto.Error, "cannot be used"),
    ],
)
def test_a_bad_file_raises_at_open(paths, error, message):
    with pytest.raises(error, match=message):
        orbisto.Database(**paths)


def test_enrich_and_threads_through_a_database(pair):
    ipv4, ipv6 = pair
    db = orbisto.Database(ipv4=str(ipv4), ipv6=str(ipv6))
    frame = pd.DataFrame({"ip": ["8.8.8.8", "2001:4860:4860::8888", None] * 100})
    out = orbisto.pandas.enrich(frame, fields=["city", "isp"], database=db)
    assert out["geo_isp"].isna().all()
    assert out["geo_city"].tolist()[:2] == [orbisto.lookup("8.8.8.8")["city"], orbisto.lookup("2001:4860:4860::8888")["city"]]
    failures = []

    def work():
        for _ in range(200):
            if db.lookup("8.8.8.8")["country_code"] != "US":
                failures.append(1)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    copy = pickle.loads(pickle.dumps(db))
    assert copy.paths() == db.paths() and copy.lookup("1.1.1.1")["city"] == db.lookup("1.1.1.1")["city"]


def test_an_answer_without_a_position_has_none_not_zero(service_env):
    service = service_env(key="k3y")
    service.answer.body = b'{"country_code": "BR", "city": "Recife"}'
    record = orbisto.lookup("8.8.8.8", "ipstack")
    assert (record["latitude"], record["longitude"]) == (None, None)
    [result] = orbisto.lookup_many(["8.8.8.8"], chain="ipstack")
    assert (result.record["latitude"], result.record["longitude"]) == (None, None)
    out = orbisto.pandas.enrich(pd.DataFrame({"ip": ["8.8.8.8"]}), chain="ipstack")
    assert out["geo_latitude"].isna().all() and out["geo_longitude"].isna().all()
    assert out["geo_city"].tolist() == ["Recife"] and out["geo_error"].isna().all()
