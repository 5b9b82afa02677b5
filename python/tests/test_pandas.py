import pandas as pd
import pytest

import orbisto
import orbisto.pandas

ROWS = ["8.8.8.8", None, "bad", "1.1.1.1", pd.NA, "8.8.8.8", float("nan"), "2001:4860:4860::8888"]
FAILED = [False, True, True, False, True, False, True, False]


@pytest.fixture
def frame():
    return pd.DataFrame({"ip": ROWS, "n": range(len(ROWS))}, index=[f"r{i}" for i in range(len(ROWS))])


def test_enrich_adds_typed_columns_with_na_for_failures(frame):
    before = frame.copy()
    out = orbisto.pandas.enrich(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert list(out.columns) == ["ip", "n"] + [f"geo_{f}" for f in orbisto.pandas.DEFAULT_FIELDS] + ["geo_error"]
    assert out.index.equals(frame.index)
    assert out["geo_city"].dtype == "string" and out["geo_latitude"].dtype == "Float64"
    # The result shares no writable memory with the frame: writing into it leaves the frame.
    out.loc["r0", "ip"] = "changed"
    out.loc["r0", "n"] = -1
    pd.testing.assert_frame_equal(frame, before)
    assert out["geo_error"].isna().tolist() == [not failed for failed in FAILED]
    assert out["geo_latitude"].isna().tolist() == FAILED
    assert out["geo_error"]["r1"] == "no address"
    assert "is not an IP address" in out["geo_error"]["r2"]
    for row, address in zip(out.itertuples(), ROWS):
        if isinstance(address, str) and address != "bad":
            record = orbisto.lookup(address)
            assert (row.geo_country_code, row.geo_city, row.geo_latitude) == (
                record["country_code"],
                record["city"],
                record["latitude"],
            )


@pytest.mark.parametrize("language", [None, "pt-BR"])
def test_every_field_and_error_is_what_lookup_gives(language):
    rows = ["8.8.8.8", "2001:4860:4860::8888", "10.0.0.1", "bad", "8.8.8.8", "1.1.1.1", "::ffff:1.1.1.1",
            "81.2.69.160", "2a03:2880:f10c:83:face:b00c::25de", "8.8.8.8 ", "0.1.2.3", "100::1"]
    keys = [key for key in orbisto.FIELDS if key != "datetime"]  # a moment apart
    out = orbisto.pandas.enrich(pd.DataFrame({"address": rows}), column="address", fields=keys, chain=("mmdb", "mmdb"), prefix="",
                                language=language)
    for row, address in zip(out.to_dict("records"), rows):
        try:
            record = orbisto.lookup(address, language=language)
        except orbisto.Error as error:
            assert row["error"] == error.message
            assert all(row[key] is pd.NA for key in keys)
        else:
            assert row["error"] is pd.NA
            # None in a record is NA in a frame.
            assert {key: row[key] for key in keys} == {
                key: pd.NA if record[key] is None else record[key] for key in keys
            }


@pytest.mark.parametrize("chain", [("mmdb",), "mmdb"])
def test_fields_prefix_and_column(frame, chain):
    frame = frame.rename(columns={"ip": "src"})
    out = orbisto.pandas.enrich(frame, column="src", fields=["isp", "longitude", "datetime"], chain=chain, prefix="")
    assert list(out.columns)[-4:] == ["isp", "longitude", "datetime", "error"]
    assert out["datetime"].notna().tolist() == [not failed for failed in FAILED]
    assert out["datetime"].dtype == "datetime64[ns, UTC]"
    moment = orbisto.lookup("8.8.8.8")["datetime"]
    assert abs((out["datetime"].dropna().iloc[0] - pd.Timestamp(moment)).total_seconds()) < 5


def test_a_single_field_name_and_address_types():
    import ipaddress

    frame = pd.DataFrame({"ip": [b"8.8.8.8", ipaddress.ip_address("1.1.1.1"), "9.9.9.9"]})
    out = orbisto.pandas.enrich(frame, fields="city")
    assert list(out.columns) == ["ip", "geo_city", "geo_error"]
    assert out["geo_error"].isna().all()
    assert out["geo_city"].tolist() == [orbisto.lookup(a)["city"] for a in ("8.8.8.8", "1.1.1.1", "9.9.9.9")]


def test_existing_columns_are_never_overwritten_silently(frame):
    with pytest.raises(ValueError, match="already has the column.*'ip'"):
        orbisto.pandas.enrich(frame, fields=["ip", "city"], prefix="")
    out = orbisto.pandas.enrich(frame, fields=["ip", "city"], prefix="", overwrite=True)
    assert out["city"].notna().sum() == FAILED.count(False)
    again = orbisto.pandas.enrich(orbisto.pandas.enrich(frame), prefix="geo2_")
    assert "geo_city" in again and "geo2_city" in again


def test_web_service_column_goes_through_the_engine(service_env, frame):
    service = service_env(key="s3cr&t key")
    service.answer.body = b'{"country_code": "BR", "city": "S\\u00e3o Paulo", "latitude": -23.5505, "longitude": 1}'
    out = orbisto.pandas.enrich(frame, chain=["ipstack"], retries=0)
    assert out["geo_city"].tolist()[0] == "São Paulo"
    assert out["geo_latitude"].tolist()[0] == -23.5505
    # Each distinct address once ("8.8.8.8" appears twice); "bad" is refused before sending.
    assert sorted(r.path for r in service.requests) == ["/1.1.1.1", "/2001:4860:4860::8888", "/8.8.8.8"]


def test_failed_web_lookups_keep_the_key_out_of_the_error_column(service_env, frame):
    service = service_env(key="s3cr&t key")
    service.answer.status, service.answer.body = 500, b"Internal error"
    out = orbisto.pandas.enrich(frame, chain=["ipstack"], retries=0)
    assert out["geo_error"].notna().all()
    assert not out["geo_error"].str.contains("s3cr").any()


def test_empty_frame_keeps_the_dtypes():
    out = orbisto.pandas.enrich(pd.DataFrame({"ip": pd.Series([], dtype=object)}))
    assert len(out) == 0
    assert out.dtypes["geo_city"] == "string" and out.dtypes["geo_latitude"] == "Float64"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: orbisto.pandas.enrich(f, fields=["town"]), ValueError, "unknown record field 'town'"),
        (lambda f: orbisto.pandas.enrich(f, chain=[]), ValueError, "the chain names no service"),
        (lambda f: orbisto.pandas.enrich(f, column="n"), TypeError, "addresses must be str, not int"),
        (lambda f: orbisto.pandas.enrich(f, concurrency=0), ValueError, "concurrency"),
    ],
)
def test_bad_arguments(frame, call, error, message):
    with pytest.raises(error, match=message):
        call(frame)


def test_enrich_from_several_threads_at_once():
    import threading

    frame = pd.DataFrame({"ip": [f"{1 + n % 200}.{n % 251}.{n % 13}.{n % 254 + 1}" for n in range(20000)]})
    expected = orbisto.pandas.enrich(frame)
    outputs = []
    threads = [threading.Thread(target=lambda: outputs.append(orbisto.pandas.enrich(frame))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(outputs) == 4
    for output in outputs:
        pd.testing.assert_frame_equal(output, expected)


def test_enrich_in_a_forked_child_after_the_parent_used_it():
    import multiprocessing

    frame = pd.DataFrame({"ip": ["8.8.8.8", "1.1.1.1"]})
    expected = orbisto.pandas.enrich(frame)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        pd.testing.assert_frame_equal(pool.apply_async(orbisto.pandas.enrich, (frame,)).get(timeout=60), expected)
