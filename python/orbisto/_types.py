"""What the lookups return: the record, and what lookup_many yields."""

from __future__ import annotations

import datetime as _datetime
from typing import NamedTuple, TypedDict

from ._errors import Error


class Record(TypedDict):
    """One location record: the sixteen keys of ``orbisto.FIELDS``, in that order.

    A text the answer lacks is None, and so are both coordinates of an answer that has
    no position; "datetime" is the moment of the lookup, an aware ``datetime``.
    """

    ip: str
    provider: str
    datetime: _datetime.datetime
    hostname: str | None
    country_code: str | None
    country_code3: str | None
    country_name: str | None
    country_flag: str | None
    state: str | None
    city: str | None
    zip_code: str | None
    latitude: float | None
    longitude: float | None
    timezone_name: str | None
    timezone_offset: str | None
    isp: str | None


class Attempt(NamedTuple):
    """One exchange (or cache hit) made for an address."""

    service: str
    """The service's ID ("#IPINFO")."""
    succeeded: bool
    from_cache: bool
    kind: str | None
    """The failure kind when it failed ("http", "api", ...)."""
    cause: str | None
    """Why the exchange did not complete, when it did not."""
    status_code: int | None
    elapsed_ms: float


class Result:
    """One address's outcome: ``record`` on success, ``error`` otherwise."""

    __slots__ = ("index", "address", "record", "error", "attempts")

    index: int
    """The address's position in the input, from 0."""
    address: str | None
    """The address as given (None for a missing one)."""
    record: Record | None
    error: Error | None
    attempts: tuple[Attempt, ...]

    def __init__(
        self,
        index: int,
        address: str | None,
        record: Record | None,
        error: Error | None,
        attempts: tuple[Attempt, ...],
    ) -> None:
        self.index = index
        self.address = address
        self.record = record
        self.error = error
        self.attempts = attempts

    @property
    def ok(self) -> bool:
        return self.record is not None

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Result):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"Result({fields})"

    def __reduce__(self) -> tuple[type[Result], tuple[object, ...]]:
        return (Result, tuple(getattr(self, name) for name in self.__slots__))
