"""Where an IP address is located: Orbisto's lookups from Python.

    >>> import orbisto
    >>> orbisto.lookup("8.8.8.8")["country_code"]
    'US'

``lookup`` asks one service for one address (``get`` is the same, but None for an address
that has no record); ``lookup_many`` runs any number of addresses through a chain of
services on the library's batch engine; ``orbisto.pandas.enrich`` and
``orbisto.dask.enrich`` add location columns to a frame. The offline database ("mmdb")
needs no network and no key; each web service reads its key from ``ORBISTO_<NAME>_KEY``.
An address is a str, bytes or an ``ipaddress`` address; None (or NaN, ``pd.NA``) in a
collection of addresses is a failed row.
"""

from __future__ import annotations

import ipaddress
import os
from collections.abc import Iterable, Sequence
from typing import Any, Union

from . import _orbisto
from ._errors import (
    AddressNotFoundError,
    APIError,
    Error,
    HTTPError,
    InvalidAddressError,
    InvalidJSONError,
    LookupTimeoutError,
    NoContentError,
    ParamsNotFoundError,
    SpecialPurposeAddressError,
)
from ._errors import LookupError  # noqa: A004 - the old name, kept outside __all__
from ._orbisto import ResultStream
from ._types import Attempt, Record, Result

__all__ = [
    "APIError",
    "Address",
    "AddressNotFoundError",
    "Attempt",
    "Database",
    "Error",
    "FIELDS",
    "HTTPError",
    "InvalidAddressError",
    "InvalidJSONError",
    "LookupTimeoutError",
    "NoContentError",
    "ParamsNotFoundError",
    "Record",
    "Result",
    "ResultStream",
    "SpecialPurposeAddressError",
    "__version__",
    "db_info",
    "get",
    "lookup",
    "lookup_many",
    "services",
    "version",
]

__version__: str = _orbisto.version
"""The package's version, which is the library's."""
version: str = __version__
"""The library's version (the same as ``__version__``)."""

Address = Union[str, bytes, ipaddress.IPv4Address, ipaddress.IPv6Address]
"""What names an address: its text, as str or bytes, or an ``ipaddress`` address."""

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
    address: Address,
    service: str = "mmdb",
    *,
    language: str | None = None,
    timeout_ms: int | None = None,
) -> Record:
    """Look up one address with one service.

    Args:
        address: the IPv4 or IPv6 address: str, bytes or an ``ipaddress`` address.
        service: the service's name or ID, in any letter case: "mmdb" (the offline
            database, the default), "ipinfo", "#IPSTACK", ... (see ``services()``).
        language: the answer's language, for services that take one.
        timeout_ms: the exchange's time-out in milliseconds (default 10000).

    Returns:
        The record: a dict with the sixteen keys of ``FIELDS`` (see ``Record``). A text
        the answer lacks is None, and so are the coordinates of an answer without a
        position; "latitude" and "longitude" are floats otherwise, "datetime" an aware
        ``datetime.datetime``.

    Raises:
        InvalidAddressError: the text is not one address (also a ``ValueError``); nothing
            is sent.
        AddressNotFoundError: the address has no record; ``SpecialPurposeAddressError``
            (a subclass) for a private, loopback, documentation... address, with its
            ``network`` and ``purpose``; nothing is sent for those.
        Error: the base of every failure: ``HTTPError`` (``LookupTimeoutError``),
            ``APIError``, ``InvalidJSONError``, ``NoContentError``, carrying ``kind``,
            ``service``, ``status_code``, ``cause`` and ``url`` (key masked).
        ValueError: an unknown service or a time-out that is not positive.
        TypeError: an address of another type.
        RuntimeError: the interpreter is shutting down.

    The GIL is released while the lookup runs; Ctrl-C ends a web lookup at once.
    """
    return _orbisto.lookup(address, service, language=language, timeout_ms=timeout_ms)


def get(
    address: Address,
    service: str = "mmdb",
    *,
    language: str | None = None,
    timeout_ms: int | None = None,
) -> Record | None:
    """As ``lookup``, but None for an address that has no record (where ``lookup`` raises
    ``AddressNotFoundError``), as ``maxminddb.Reader.get`` does."""
    return _orbisto.get(address, service, language=language, timeout_ms=timeout_ms)


def _chain(chain: Sequence[str] | str) -> list[str]:
    return [chain] if isinstance(chain, str) else list(chain)


def _cache(cache: bool | str | os.PathLike[str] | None) -> bool | str | None:
    if cache is None or isinstance(cache, bool):
        return cache
    # Relative to where the caller is now, as any path a Python user hands over.
    return os.path.abspath(os.path.expanduser(os.fspath(cache)))


def _addresses(addresses: object) -> None:
    if isinstance(addresses, (str, bytes, bytearray)):
        raise TypeError(
            "addresses must be an iterable of addresses, not a single "
            f"{type(addresses).__name__}; pass [address] for one"
        )


def lookup_many(
    addresses: Iterable[Address | None],
    chain: Sequence[str] | str = ("mmdb",),
    *,
    concurrency: int | None = None,
    rate: float | None = None,
    retries: int | None = None,
    cache: bool | str | os.PathLike[str] = False,
    ordered: bool = True,
    timeout_ms: int | None = None,
    language: str | None = None,
) -> ResultStream:
    """Look up many addresses on the batch engine; an iterator of ``Result``.

    Args:
        addresses: any iterable of addresses, a generator included: it is read as the
            results are taken, so memory stays bounded however long it is. None (or
            NaN) is a failed result ("no address"). A single str is refused.
        chain: services tried in order for each address until one answers.
        concurrency: exchanges in flight per service (default 8; for the offline
            database, the threads it uses, default one per hardware thread).
        rate: requests per second per service, held across every call of the process
            (default: no limit).
        retries: further attempts on 429, 503, time-outs and resets (default 2).
        cache: True for the default cache file, a path for another; failures and the
            offline database are never cached.
        ordered: results in the input's order (default) or as they complete.
        timeout_ms: each exchange's time-out in milliseconds (default 10000).
        language: the answers' language, for services that take one.

    Each ``Result`` has ``index``, ``address``, ``record`` (a dict, as ``lookup`` gives)
    or ``error`` (an ``Error``, not raised), and ``attempts``. When the source raises,
    the results of what it gave before come first, then its exception.

    The engine runs with the GIL released. Ctrl-C (KeyboardInterrupt) while iterating
    cancels the batch within 100 ms; so does ``close()``, leaving a ``with`` block, or
    dropping the iterator. One thread at a time may take results (another raises
    ``RuntimeError``).
    """
    _addresses(addresses)
    return _orbisto.ResultStream(
        addresses,
        _chain(chain),
        concurrency,
        rate,
        retries,
        timeout_ms,
        language,
        _cache(cache),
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


class Database:
    """The offline database, opened from files a program names, as ``maxminddb.Reader`` is:

        >>> with orbisto.Database(city="dbip-city.mmdb", asn="asn.mmdb") as db:
        ...     db.lookup("8.8.8.8")["city"]

    Args:
        city: a city (or country) database serving IPv4 and IPv6; or give ``ipv4`` and
            ``ipv6``, one file each. None of the three: what ``ORBISTO_MMDB_FILE`` names,
            else the installed data.
        asn: a network owner database for "isp" (None: "isp" stays None, unless the
            installed data is used).
        zones: a zone table for records whose data names no time zone (None: the installed
            one, when there is one).

    Every path may be str or ``os.PathLike``. A file that cannot serve raises ``Error`` here,
    not at the first lookup. Safe to share between threads; a file replaced by rename is
    read by the next lookups. ``enrich(frame, database=db)`` and the Dask enrich take it
    (Dask workers open the same paths).
    """

    def __init__(
        self,
        city: str | os.PathLike[str] | None = None,
        asn: str | os.PathLike[str] | None = None,
        zones: str | os.PathLike[str] | None = None,
        *,
        ipv4: str | os.PathLike[str] | None = None,
        ipv6: str | os.PathLike[str] | None = None,
    ) -> None:
        self._args = (city, asn, zones, ipv4, ipv6)
        self._database = _orbisto._Database(city, asn, zones, ipv4, ipv6)

    def lookup(self, address: Address, *, language: str | None = None) -> Record:
        """The record of an address; raises as ``orbisto.lookup`` does."""
        return self._database.lookup(address, language)

    def get(self, address: Address, *, language: str | None = None) -> Record | None:
        """The record of an address, or None when it has none."""
        return self._database.get(address, language)

    def lookup_many(
        self,
        addresses: Iterable[Address | None],
        *,
        concurrency: int | None = None,
        ordered: bool = True,
        language: str | None = None,
    ) -> ResultStream:
        """As ``orbisto.lookup_many`` with this database as the only service."""
        _addresses(addresses)
        self._database.paths()  # refuses a closed database now
        return _orbisto.ResultStream(
            addresses, ["mmdb"], concurrency, None, None, None, language, False, ordered, self
        )

    def files(self) -> list[dict[str, Any]]:
        """Its files, as ``db_info`` lists them."""
        return self._database.files()

    def paths(self) -> dict[str, str | None]:
        """The paths it reads: "city" (or "ipv4" and "ipv6"), "asn", "zones"."""
        return self._database.paths()

    @property
    def closed(self) -> bool:
        return bool(self._database.closed)

    def close(self) -> None:
        """Lets go of the files; lookups already running finish. Further calls raise
        ``ValueError``."""
        self._database.close()

    def __enter__(self) -> Database:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # A process it is sent to (a Dask worker) opens the same files.
        city, asn, zones, ipv4, ipv6 = self._args
        return (_reopen, (city, asn, zones, ipv4, ipv6))

    def __repr__(self) -> str:
        state = "closed" if self.closed else repr(self.paths())
        return f"orbisto.Database({state})"


def _reopen(city: Any, asn: Any, zones: Any, ipv4: Any, ipv6: Any) -> Database:
    return Database(city, asn, zones, ipv4=ipv4, ipv6=ipv6)
