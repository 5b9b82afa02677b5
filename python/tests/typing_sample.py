"""A program using every documented call of the package, for mypy --strict (not a test)."""

from __future__ import annotations

import datetime
import ipaddress
import pathlib

import pandas as pd

import orbisto
import orbisto.dask
import orbisto.pandas


def records() -> list[str]:
    record: orbisto.Record = orbisto.lookup("8.8.8.8", "mmdb", language="en", timeout_ms=2000)
    when: datetime.datetime = record["datetime"]
    latitude: float | None = record["latitude"]
    city: str | None = record["city"]
    maybe: orbisto.Record | None = orbisto.get(ipaddress.ip_address("10.0.0.1"))
    out = [str(when), str(latitude), city or "", str(maybe is None), orbisto.__version__, orbisto.version]
    out += [str(row["name"]) for row in orbisto.services()]
    out += [str(row["path"]) for row in orbisto.db_info()]
    out += list(orbisto.FIELDS)
    return out


def errors() -> str:
    try:
        orbisto.lookup(b"192.0.2.1")
    except orbisto.SpecialPurposeAddressError as error:
        return f"{error.network} {error.purpose} {error.kind} {error.service}"
    except orbisto.AddressNotFoundError as error:
        return error.message
    except orbisto.InvalidAddressError as error:
        return str(error)
    except orbisto.LookupTimeoutError as error:
        return str(error.cause)
    except orbisto.HTTPError as error:
        return str(error.status_code)
    except (orbisto.APIError, orbisto.InvalidJSONError, orbisto.NoContentError, orbisto.ParamsNotFoundError) as error:
        return error.url + error.method + error.status_text
    except orbisto.Error as error:
        return repr(error)
    return ""


def batches() -> int:
    stream: orbisto.ResultStream = orbisto.lookup_many(
        ["8.8.8.8", None, ipaddress.IPv6Address("::1")],
        ("mmdb",),
        concurrency=2,
        rate=None,
        retries=0,
        cache=pathlib.Path("cache.sqlite"),
        ordered=False,
        timeout_ms=1000,
        language=None,
    )
    count = 0
    with stream as results:
        for result in results:
            assert isinstance(result, orbisto.Result)
            index: int = result.index
            address: str | None = result.address
            attempts: tuple[orbisto.Attempt, ...] = result.attempts
            if result.ok and result.record is not None:
                count += index + len(address or "") + len(attempts)
            elif result.error is not None:
                count += len(result.error.message)
    stream.close()
    return count


def databases(path: pathlib.Path) -> int:
    with orbisto.Database(city=path, asn=None, zones=None) as db:
        record = db.lookup("8.8.8.8", language="en")
        found: orbisto.Record | None = db.get("8.8.8.8")
        rows = sum(1 for _ in db.lookup_many(["1.1.1.1"], concurrency=1, ordered=True, language=None))
        paths: dict[str, str | None] = db.paths()
        files = db.files()
        closed: bool = db.closed
    pair = orbisto.Database(ipv4="a.mmdb", ipv6="b.mmdb")
    pair.close()
    return rows + len(files) + len(paths) + int(closed) + len(record) + int(found is None)


def frames(db: orbisto.Database) -> pd.DataFrame:
    frame = pd.DataFrame({"ip": ["8.8.8.8"]})
    out = orbisto.pandas.enrich(
        frame,
        "ip",
        fields="city",
        chain="mmdb",
        prefix="geo_",
        concurrency=None,
        rate=None,
        retries=None,
        cache=False,
        timeout_ms=None,
        language=None,
        overwrite=False,
        database=db,
    )
    fields: tuple[str, ...] = orbisto.pandas.DEFAULT_FIELDS
    lazy = orbisto.dask.enrich(
        out,
        fields=list(fields),
        global_rate=10.0,
        database=db,
        overwrite=True,
        client=None,
    )
    workers: int = orbisto.dask.worker_count()
    return out if workers and lazy is not None else frame
