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
               ("latitude", "longitude", "datetime", "hostname", "zip_code"))
    # What the answer lacks is None, not "".
    assert record["hostname"] is None and record["zip_code"] is None


@pytest.mark.parametrize(
    "address, country",
    [("8.8.8.8", "US"), ("2001:4860:4860::8888", "CA"), ("1.1.1.1", "AU")],
)
def test_offline_addresses(address, country):
    assert orbisto.lookup(address, "MMDB")["country_code"] == country


@pytest.mark.parametrize("address", ["not an address", "", "999.1.1.1", "8.8.8.8 ", b"bad", None])
@pytest.mark.parametrize("service", ["mmdb", "ipstack"])
def test_what_is_not_an_address_is_a_value_error_and_never_sent(service_env, address, service):
    fake = service_env(key=KEY)
    with pytest.raises(ValueError) as caught:
        orbisto.lookup(address, service)
    assert type(caught.value) is orbisto.InvalidAddressError
    assert isinstance(caught.value, orbisto.Error)
    assert caught.value.service == ("#MMDB" if service == "mmdb" else "#IPSTACK")
    assert caught.value.kind == "api"
    assert fake.requests == []


@pytest.mark.parametrize(
    "address, network, purpose",
    [
        ("10.1.2.3", "10.0.0.0/8", "private-use address"),
        ("::1", "::1/128", "loopback address"),
        ("192.0.2.1", "192.0.2.0/24", "documentation address (TEST-NET-1)"),
    ],
)
def test_special_purpose_addresses_name_their_range(address, network, purpose):
    with pytest.raises(orbisto.SpecialPurposeAddressError) as caught:
        orbisto.lookup(address)
    assert (caught.value.network, caught.value.purpose) == (network, purpose)
    assert isinstance(caught.value, orbisto.AddressNotFoundError)
    assert not isinstance(caught.value, ValueError)
    assert orbisto.get(address) is None


def test_get_is_none_only_for_an_address_without_a_record():
    got = orbisto.get("8.8.8.8")
    assert got == {**orbisto.lookup("8.8.8.8"), "datetime": got["datetime"]}
    with pytest.raises(orbisto.InvalidAddressError):
        orbisto.get("bad")


def test_address_types():
    import ipaddress

    expected = orbisto.lookup("8.8.8.8")["city"]
    for address in (b"8.8.8.8", ipaddress.ip_address("8.8.8.8"), ipaddress.IPv6Address("2001:4860:4860::8888")):
        assert orbisto.lookup(address)["city"]
    assert orbisto.lookup(b"8.8.8.8")["city"] == expected
    with pytest.raises(TypeError, match="not int"):
        orbisto.lookup(42)


def test_error_names_shadow_no_built_in():
    import builtins

    assert "LookupError" not in orbisto.__all__
    assert orbisto.LookupError is orbisto.Error  # the old name, kept
    assert orbisto.LookupError is not builtins.LookupError
    assert not set(orbisto.__all__) & set(dir(builtins))
    for name in orbisto.__all__:
        getattr(orbisto, name)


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
    assert orbisto.version.count(".") == 2 and orbisto.__version__ == orbisto.version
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
    for word in ("Args:", "Returns:", "Raises:", "LookupTimeoutError", "InvalidAddressError"):
        assert word in doc


def test_a_key_echoed_in_an_answer_is_masked(service_env):
    service = service_env(key="SECRETKEY123456789")
    service.answer.body = json.dumps(
        {"country_code": "US", "city": "c SECRETKEY123456789", "region_name": "access_key=SECRETKEY123456789"}
    ).encode()
    import pandas as pd

    import orbisto.pandas  # noqa: F401 - enrich below

    record = orbisto.lookup("8.8.8.8", "ipstack")
    [result] = orbisto.lookup_many(["8.8.8.8"], chain="ipstack")
    frame = orbisto.pandas.enrich(pd.DataFrame({"ip": ["8.8.8.8"]}), fields=["city", "state"], chain="ipstack")
    for text in (repr(record), repr(result), frame.to_csv()):
        assert "SECRETKEY123456789" not in text
    assert record["city"] == "c ***"
