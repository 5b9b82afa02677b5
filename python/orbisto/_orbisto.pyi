# The compiled module; the package's own functions wrap it.
from collections.abc import Iterable
from types import TracebackType
from typing import Any

from . import Address
from ._types import Record, Result

version: str

def lookup(
    address: Address,
    service: str = "mmdb",
    *,
    language: str | None = None,
    timeout_ms: int | None = None,
) -> Record: ...
def get(
    address: Address,
    service: str = "mmdb",
    *,
    language: str | None = None,
    timeout_ms: int | None = None,
) -> Record | None: ...
def services() -> list[dict[str, Any]]: ...
def db_info() -> list[dict[str, Any]]: ...

class ResultStream:
    """The results of ``lookup_many``, as they come; an iterator and a context manager."""

    def __init__(
        self,
        addresses: Iterable[Address | None],
        chain: list[str],
        concurrency: int | None,
        rate: float | None,
        retries: int | None,
        timeout_ms: int | None,
        language: str | None,
        cache: bool | str | None,
        ordered: bool,
        database: Any = None,
    ) -> None: ...
    def __iter__(self) -> ResultStream: ...
    def __next__(self) -> Result: ...
    def close(self) -> None: ...
    def __enter__(self) -> ResultStream: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> bool: ...

def _enrich_columns(
    addresses: Any,
    fields: list[str],
    chain: list[str],
    concurrency: int | None,
    rate: float | None,
    retries: int | None,
    timeout_ms: int | None,
    language: str | None,
    cache: bool | str | None,
    na: Any,
    database: Any = None,
) -> dict[str, Any]: ...

class _Database:
    closed: bool
    def __init__(self, city: Any, asn: Any, zones: Any, ipv4: Any, ipv6: Any) -> None: ...
    def lookup(self, address: Address, language: str | None = None) -> Record: ...
    def get(self, address: Address, language: str | None = None) -> Record | None: ...
    def files(self) -> list[dict[str, Any]]: ...
    def paths(self) -> dict[str, str | None]: ...
    def close(self) -> None: ...
