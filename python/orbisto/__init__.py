"""Where an IP address is located: Orbisto's lookups from Python.

    >>> import orbisto
    >>> orbisto.lookup("8.8.8.8")["country_code"]
    'US'

``lookup`` asks one service for one address; ``lookup_many`` runs any number of addresses
through a chain of services on the library's batch engine; ``orbisto.pandas.enrich`` and
``orbisto.dask.enrich`` add location columns to a frame. The offline database ("mmdb") needs
no network and no key; each web service reads its key from ``ORBISTO_<NAME>_KEY``.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from . import _orbisto
from ._errors import (
    APIError,
    HTTPError,
    InvalidJSONError,
    LookupError,
    LookupTimeoutError,
    NoContentError,
    ParamsNotFoundError,
)
from ._types import Attempt, Result

__all__ = [
    "APIError",
    "Attempt",
    "FIELDS",
    "HTTPError",
    "InvalidJSONError",
    "LookupError",
    "LookupTimeoutError",
    "NoContentError",
    "ParamsNotFoundError",
    "Result",
    "db_info",
    "lookup",
    "lookup_many",
    "services",
    "version",
]

version: str = _orbisto.version
"""The library's version."""

FIELDS: tuple[str, ...] = (
    "ip",
    "provider",
    "datetime",
    "hostname",
    "country_code",
    "country_code3",
    "country_name",
    "country_flag",
    "state",
    "city",
    "zip_code",
    "latitude",
    "longitude",
    "timezone_name",
    "timezone_offset",
    "isp",
)
"""The record's sixteen keys, in the order of its JSON text."""


def lookup(
    address: str,
    service: str = "mmdb",
    *,
    language: str | None = None,
    timeout_ms: int | None = None,
) -> dict[str, Any]:
    """Look up one address with one service.

    Args:
        address: the IPv4 or IPv6 address, as text.
        service: the service's name or ID, in any letter case: "mmdb" (the offline
            database, the default), "ipinfo", "#IPSTACK", ... (see ``services()``).
        language: the answer's language, for services that take one.
        timeout_ms: the exchange's time-out in milliseconds (default 10000).

    Returns:
        The record: a dict with the sixteen keys of ``FIELDS``. "latitude" and
        "longitude" are floats, "datetime" an aware ``datetime.datetime``, the rest str
        (empty when the service does not fill them).

    Raises:
        LookupError: a subclass by failure kind (``HTTPError``, ``LookupTimeoutError``,
            ``APIError``, ``InvalidJSONError``, ``NoContentError``), carrying ``kind``,
            ``service``, ``status_code``, ``cause`` and ``url`` (key masked).
        ValueError: an unknown service or a time-out that is not positive.

    The GIL is released while the lookup runs; Ctrl-C ends a web lookup at once.
    """
    return _orbisto.lookup(address, service, language=language, timeout_ms=timeout_ms)


def lookup_many(
    addresses: Iterable[str],
    chain: Sequence[str] | str = ("mmdb",),
    *,
    concurrency: int | None = None,
    rate: float | None = None,
    retries: int | None = None,
    cache: bool | str = False,
    ordered: bool = True,
    timeout_ms: int | None = None,
    language: str | None = None,
) -> Iterator[Result]:
    """Look up many addresses on the batch engine; an iterator of ``Result``.

    Args:
        addresses: any iterable of str, a generator included: it is read as the results
            are taken, so memory stays bounded however long it is.
        chain: services tried in order for each address until one answers.
        concurrency: exchanges in flight per service (default 8; for the offline
            database, the threads it uses, default one per hardware thread).
        rate: requests per second per service (default: no limit).
        retries: further attempts on 429, 503, time-outs and resets (default 2).
        cache: True for the default cache file, a path for another; failures and the
            offline database are never cached.
        ordered: results in the input's order (default) or as they complete.
        timeout_ms: each exchange's time-out in milliseconds (default 10000).
        language: the answers' language, for services that take one.

    Each ``Result`` has ``index``, ``address``, ``record`` (a dict, as ``lookup`` gives)
    or ``error`` (a ``LookupError``, not raised), and ``attempts``.

    The engine runs with the GIL released. Ctrl-C (KeyboardInterrupt) while iterating
    cancels the batch within 100 ms; so does ``close()`` or dropping the iterator.
    """
    if isinstance(chain, str):
        chain = (chain,)
    return _orbisto._Stream(
        addresses,
        list(chain),
        concurrency,
        rate,
        retries,
        timeout_ms,
        language,
        cache,
        ordered,
    )


def services() -> list[dict[str, Any]]:
    """Every service the library knows, in its order.

    Each is a dict: "name" (what ``lookup`` takes), "id", "caption", "offline",
    "needs_key", "key_placement", "key_setting" (the variable holding its key),
    "default_url", "default_language", "attribution".
    """
    return _orbisto.services()


def db_info() -> list[dict[str, Any]]:
    """The offline database's files: "role", "setting", "path", "usable", "type",
    "build_date" (UTC, yyyy-mm-dd) and "problem" (why it cannot be used, or None)."""
    return _orbisto.db_info()
