"""What lookup_many yields."""

from __future__ import annotations

from typing import Any, NamedTuple

from ._errors import LookupError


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


class Result(NamedTuple):
    """One address's outcome: ``record`` on success, ``error`` otherwise."""

    index: int
    """The address's position in the input, from 0."""
    address: str
    record: dict[str, Any] | None
    error: LookupError | None
    attempts: tuple[Attempt, ...]

    @property
    def ok(self) -> bool:
        return self.record is not None
