"""Location columns for a Dask frame, partition by partition, on any Dask cluster.

    >>> import dask.dataframe as dd, orbisto.dask
    >>> located = orbisto.dask.enrich(dd.read_parquet("flows/"), column="src")

Each worker process opens the offline database once and the operating system shares its
pages between the workers of one machine. For web services, ``rate`` and ``concurrency`` hold
per worker process: a worker runs one partition's lookups at a time, whatever its thread
count, and its rate holds across the partitions it runs. ``global_rate`` divides a
cluster-wide rate between the workers connected when ``enrich`` is called (workers that join
later add their share on top).
"""

from __future__ import annotations

import threading
import importlib
import os
from collections.abc import Sequence
from typing import Any

from . import Database, _cache
from . import pandas as _pandas

__all__ = ["enrich", "worker_count"]

# One batch at a time in a worker process, so a rate holds per process.
_PROCESS_LOCK = threading.Lock()


def worker_count(client: Any = None) -> int:
    """The worker processes connected to ``client`` (default: the current Dask client;
    1 when there is none, as for the threads of this process)."""
    if client is None:
        try:
            # Reached as Any: distributed has no type information.
            client = importlib.import_module("distributed").default_client()
        except (ImportError, ValueError):
            return 1
    return max(1, len(client.scheduler_info()["workers"]))


def _enrich_partition(
    part: Any, column: str, fields: list[str], chain: list[str], prefix: str, options: dict[str, Any]
) -> Any:
    with _PROCESS_LOCK:
        return _pandas.enrich(part, column, fields, chain, prefix, **options)


def enrich(
    ddf: Any,
    column: str = "ip",
    fields: Sequence[str] | str | None = None,
    chain: Sequence[str] | str = ("mmdb",),
    prefix: str = "geo_",
    *,
    concurrency: int | None = None,
    rate: float | None = None,
    global_rate: float | None = None,
    retries: int | None = None,
    cache: bool | str | os.PathLike[str] = False,
    timeout_ms: int | None = None,
    language: str | None = None,
    overwrite: bool = False,
    database: Database | None = None,
    client: Any = None,
) -> Any:
    """Return ``ddf`` with the columns ``orbisto.pandas.enrich`` adds, lazily.

    Args:
        ddf: a ``dask.dataframe.DataFrame``.
        column, fields, chain, prefix: as for ``orbisto.pandas.enrich``.
        concurrency: exchanges in flight per service, per worker process.
        rate: requests per second per service, per worker process.
        global_rate: requests per second per service for the whole cluster, divided
            evenly between the workers of ``client`` (default: the current client); not
            together with ``rate``.
        retries, cache, timeout_ms, language, overwrite, database: as for
            ``orbisto.pandas.enrich`` (each worker opens the database's files itself).

    Runs through ``map_partitions`` with the result's ``meta`` computed from an empty
    partition, so nothing is looked up until the frame is computed.
    """
    if global_rate is not None:
        if rate is not None:
            raise ValueError("give rate (per worker) or global_rate, not both")
        if global_rate <= 0:
            raise ValueError("global_rate must be positive")
        rate = global_rate / worker_count(client)
    chain = [chain] if isinstance(chain, str) else list(chain)
    keys = [fields] if isinstance(fields, str) else list(_pandas.DEFAULT_FIELDS if fields is None else fields)
    options: dict[str, Any] = {
        "concurrency": concurrency,
        "rate": rate,
        "retries": retries,
        "cache": _cache(cache),
        "timeout_ms": timeout_ms,
        "language": language,
        "overwrite": overwrite,
        "database": database,
    }
    meta = _pandas.enrich(ddf._meta, column, keys, chain, prefix, **options)
    return ddf.map_partitions(_enrich_partition, column, keys, chain, prefix, options, meta=meta)
