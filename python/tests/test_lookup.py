import datetime
import json
import threading

import pytest

import orbisto

KEY = "s3cr&t key"
ENCODED_KEY = "s3cr%26t%20key"

IPSTACK_ANSWER = json.dumps(
    {
        "ip": "8.8.8.8",
        "hostname": "dns.google",
        "country_code": "US",
        "country_name": "United States",
        "region_name": "California",
        "city": "Mountain View",
        "zip": "94043",
        "latitude": 37.4056,
        "longitude": -122.0775,
        "location": {"country_flag": "https://flags/us.svg"},
    }
).encode()


def test_offline_record_has_the_sixteen_keys_typed():
    record = orbisto.lookup("8.8.8.8")
    assert tuple(record) == orbisto.FIELDS
    assert record["country_code"] == "US"
    assert record["provider"] == "#MMDB"
    assert isinstance(record["latitude"], float) and isinstance(record["longitude"], float)
    assert isinstance(record["datetime"], datetime.datetime)
    assert record["datetime"].tzinfo is not None
    assert all(isinstance(record[key], str) for key in orbisto.FIELDS if key not in
               ("latitude", "longitude", "datetime"))


@pytest.mark.parametrize(
    "address, country",
    [("8.8.8.8", "US"), ("2001:4860:4860::8888", "CA"), ("1.1.1.1", "AU")],
)
def test_offline_addresses(address, country):
    assert orbisto.lookup(address, "MMDB")["country_code"] == country


@pytest.mark.parametrize("address", ["not an address", "", "999.1.1.1", "8.8.8.8 "])
def test_offline_refuses_what_is_not_an_address(address):
    with pytest.raises(orbisto.LookupError) as caught:
        orbisto.lookup(address)
    assert caught.value.service == "#MMDB"
    assert caught.value.kind == "api"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: orbisto.lookup("8.8.8.8", "nosuch"), "unknown service 'nosuch'"),
        (lambda: orbisto.lookup("8.8.8.8", timeout_ms=0), "timeout_ms must be positive"),
    ],
)
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_web_service_success_and_wire_form(service_env):
    service = service_env(key=KEY)
    service.answer.body = IPSTACK_ANSWER
    record = orbisto.lookup("8.8.8.8", "ipstack", language="pt-BR", timeout_ms=2000)
    assert record["provider"] == "#IPSTACK"
    assert (record["city"], record["zip_code"], record["latitude"]) == ("Mountain View", "94043", 37.4056)
    [request] = service.requests
    assert request.method == "GET" and request.path == "/8.8.8.8"
    assert request.query == f"access_key={ENCODED_KEY}&language=pt-BR&output=json&hostname=1"


FAILURES = [
    # answer, class, kind, status_code, cause
    ({"status": 500, "body": b"Internal error"}, orbisto.APIError, "api", 500, None),
    ({"status": 401, "body": b'{"error": "bad key"}'}, orbisto.APIError, "api", 401, None),
    ({"body": b""}, orbisto.NoContentError, "no_content", 200, None),
    ({"body": b"<html>"}, orbisto.InvalidJSONError, "json_invalid", 200, None),
    (
        {"body": b'{"success": false, "error": {"code": 101, "info": "bad key"}}'},
        orbisto.APIError,
        "api",
        200,
        None,
    ),
    ({"stall": 3.0, "body": b"{}"}, orbisto.LookupTimeoutError, "http", None, "receive-stall"),
]


@pytest.mark.parametrize("answer, cls, kind, status, cause", FAILURES)
def test_failure_kinds(service_env, answer, cls, kind, status, cause):
    service = service_env(key=KEY)
    for name, value in answer.items():
        setattr(service.answer, name, value)
    with pytest.raises(cls) as caught:
        orbisto.lookup("8.8.8.8", "ipstack", timeout_ms=300)
    error = caught.value
    assert (error.kind, error.service, error.status_code, error.cause) == (kind, "#IPSTACK", status, cause)
    assert error.url.startswith(service.url + "/8.8.8.8?access_key=***&")
    for text in (str(error), repr(error), error.url):
        assert KEY not in text and ENCODED_KEY not in text


def test_refused_connection_keeps_its_cause(monkeypatch, closed_port_url):
    monkeypatch.setenv("ORBISTO_IPINFO_URL", closed_port_url)
    with pytest.raises(orbisto.HTTPError) as caught:
        orbisto.lookup("8.8.8.8", "#IPINFO")
    assert caught.value.cause == "connection-refused"
    assert caught.value.status_code is None


def test_errors_survive_pickling(service_env):
    import pickle

    service = service_env(key=KEY)
    service.answer.status, service.answer.body = 503, b"Busy"
    with pytest.raises(orbisto.APIError) as caught:
        orbisto.lookup("8.8.8.8", "ipstack", timeout_ms=2000)
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is orbisto.APIError
    assert (copy.status_code, copy.url, str(copy)) == (503, caught.value.url, str(caught.value))


def test_lookups_from_many_threads():
    addresses = ["8.8.8.8", "1.1.1.1", "2001:4860:4860::8888"] * 200
    expected = [orbisto.lookup(a)["city"] for a in addresses[:3]]
    failures = []

    def work():
        for index, address in enumerate(addresses):
            if orbisto.lookup(address)["city"] != expected[index % 3]:
                failures.append(address)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_services_version_and_database():
    services = {row["name"]: row for row in orbisto.services()}
    assert len(services) == 13
    assert services["MMDB"]["offline"] and not services["MMDB"]["needs_key"]
    assert services["IPStack"]["key_setting"] == "ORBISTO_IPSTACK_KEY"
    assert orbisto.version.count(".") == 2
    files = orbisto.db_info()
    assert files and all(row["usable"] for row in files)
    assert all(set(row) == {"role", "setting", "path", "usable", "type", "build_date", "problem"} for row in files)


def test_no_key_in_any_repr(service_env):
    service = service_env(key=KEY)
    service.answer.status, service.answer.body = 500, b"Internal error"
    [result] = list(orbisto.lookup_many(["8.8.8.8"], chain=["ipstack"], retries=0))
    for text in (repr(result), repr(result.error), str(result.error), repr(orbisto.services())):
        assert KEY not in text and ENCODED_KEY not in text


def test_help_reads_well():
    doc = orbisto.lookup.__doc__
    for word in ("Args:", "Returns:", "Raises:", "LookupTimeoutError"):
        assert word in doc
