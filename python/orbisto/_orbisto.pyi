# The compiled module; the package's own functions wrap it.
from collections.abc import Iterable, Iterator
from typing import Any

from ._types import Result

version: str

def lookup(
    address: str,
    service: str = "mmdb",
    *,
    language: str | None = None,
    timeout_ms: int | None = None,
) -> dict[str, Any]: ...
def services() -> list[dict[str, Any]]: ...
def db_info() -> list[dict[str, Any]]: ...

class _Stream(Iterator[Result]):
    def __init__(
        self,
        addresses: Iterable[str],
        chain: list[str],
        concurrency: int | None,
        rate: float | None,
        retries: int | None,
        timeout_ms: int | None,
        language: str | None,
        cache: bool | str,
        ordered: bool,
    ) -> None: ...
    def __iter__(self) -> _Stream: ...
    def __next__(self) -> Result: ...
    def close(self) -> None: ...

def _enrich_columns(
    addresses: Any,
    fields: list[str],
    chain: list[str],
    concurrency: int | None,
    rate: float | None,
    retries: int | None,
    timeout_ms: int | None,
    language: str | None,
    cache: bool | str,
    na: Any,
) -> dict[str, Any]: ...
