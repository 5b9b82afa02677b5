"""Location columns for a Dask frame, partition by partition, on any Dask cluster.

    >>> import dask.dataframe as dd, orbisto.dask
    >>> located = orbisto.dask.enrich(dd.read_parquet("flows/"), column="src")

Each worker process opens the offline database once and the operating system shares its
pages between the workers of one machine. For web services, ``rate`` and ``concurrency`` hold
per worker process: a worker runs one partition's lookups at a time, whatever its thread
count. ``global_rate`` divides a cluster-wide rate between the workers connected when
``enrich`` is called (workers that join later add their share on top).
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import Any

from . import pandas as _pandas

__all__ = ["enrich", "worker_count"]

# One batch at a time in a worker process, so a rate holds per process.
_PROCESS_LOCK = threading.Lock()


def worker_count(client: Any = None) -> int:
    """The workers connected to ``client`` (default: the current Dask client)."""
    if client is None:
        from distributed import default_client

        client = default_client()
    return max(1, len(client.scheduler_info()["workers"]))


def _enrich_partition(part, column, fields, chain, prefix, options):
    with _PROCESS_LOCK:
        return _pandas.enrich(part, column, fields, chain, prefix, **options)


def enrich(
    ddf,
    column: str = "ip",
    fields: Sequence[str] | None = None,
    chain: Sequence[str] | str = ("mmdb",),
    prefix: str = "geo_",
    *,
    concurrency: int | None = None,
    rate: float | None = None,
    global_rate: float | None = None,
    retries: int | None = None,
    cache: bool | str = False,
    timeout_ms: int | None = None,
    language: str | None = None,
    client: Any = None,
):
    """Return ``ddf`` with the columns ``orbisto.pandas.enrich`` adds, lazily.

    Args:
        ddf: a ``dask.dataframe.DataFrame``.
        column, fields, chain, prefix: as for ``orbisto.pandas.enrich``.
        concurrency: exchanges in flight per service, per worker process.
        rate: requests per second per service, per worker process.
        global_rate: requests per second per service for the whole cluster, divided
            evenly between the workers of ``client`` (default: the current client); not
            together with ``rate``.
        retries, cache, timeout_ms, language: as for ``orbisto.lookup_many``.

    Runs through ``map_partitions`` with the result's ``meta`` computed from an empty
    partition, so nothing is looked up until the frame is computed.
    """
    if global_rate is not None:
        if rate is not None:
            raise ValueError("give rate (per worker) or global_rate, not both")
        if global_rate <= 0:
            raise ValueError("global_rate must be positive")
        rate = global_rate / worker_count(client)
    if isinstance(chain, str):
        chain = (chain,)
    keys = list(_pandas.DEFAULT_FIELDS if fields is None else fields)
    options = {
        "concurrency": concurrency,
        "rate": rate,
        "retries": retries,
        "cache": cache,
        "timeout_ms": timeout_ms,
        "language": language,
    }
    meta = _pandas.enrich(ddf._meta, column, keys, list(chain), prefix, **options)
    return ddf.map_partitions(
        _enrich_partition, column, keys, list(chain), prefix, options, meta=meta
    )
