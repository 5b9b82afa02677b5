"""Location columns for a pandas frame of addresses.

    >>> import pandas as pd, orbisto.pandas
    >>> frame = pd.DataFrame({"ip": ["8.8.8.8", "1.1.1.1"]})
    >>> orbisto.pandas.enrich(frame)[["ip", "geo_country_code"]]
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import pandas as pd

from . import Database, _cache, _chain, _orbisto

__all__ = ["DEFAULT_FIELDS", "enrich"]

DEFAULT_FIELDS: tuple[str, ...] = ("country_code", "country_name", "city", "latitude", "longitude")
"""The fields ``enrich`` adds unless told otherwise."""

_UTC = pd.DatetimeTZDtype(tz="UTC")


_STRING = pd.StringDtype("python")


def _column(values: Any) -> Any:
    if isinstance(values, tuple):
        return pd.arrays.FloatingArray(values[0], values[1])
    if values.dtype.kind == "i":
        return pd.arrays.DatetimeArray(values.view("M8[ns]"), dtype=_UTC)
    # The library made every cell a str or NA: pandas' check of each (a pass over every row
    # on this thread) is skipped where the pandas at hand allows it.
    simple_new = getattr(pd.arrays.StringArray, "_simple_new", None)
    if simple_new is not None:
        return simple_new(values, _STRING)
    return pd.arrays.StringArray(values)


def enrich(
    frame: pd.DataFrame,
    column: str = "ip",
    fields: Sequence[str] | str | None = None,
    chain: Sequence[str] | str = ("mmdb",),
    prefix: str = "geo_",
    *,
    concurrency: int | None = None,
    rate: float | None = None,
    retries: int | None = None,
    cache: bool | str | os.PathLike[str] = False,
    timeout_ms: int | None = None,
    language: str | None = None,
    overwrite: bool = False,
    database: Database | None = None,
) -> pd.DataFrame:
    """Return a copy of ``frame`` with one column per record field, looked up from
    ``frame[column]``.

    Args:
        frame: the frame; it is not changed, and the result shares no memory with it.
        column: the column holding the addresses (str, bytes or ``ipaddress`` addresses;
            None and NA rows fail with "no address").
        fields: record keys to add (see ``orbisto.FIELDS``); default ``DEFAULT_FIELDS``.
        chain: services tried in order for each address (default the offline database).
        prefix: put before each new column's name ("geo_country_code").
        concurrency, rate, retries, cache, timeout_ms, language: as for
            ``orbisto.lookup_many``.
        overwrite: replace columns of the frame that have a new column's name; without
            it such a frame raises ``ValueError``.
        database: an ``orbisto.Database`` for the chain's offline service (default: the
            process's, as the settings name it).

    Returns:
        A new frame with the same index: "string" columns for texts, "Float64" for
        "latitude" and "longitude", ``datetime64[ns, UTC]`` for "datetime"; ``pd.NA`` for
        a text the answer lacks, for the coordinates of an answer without a position and
        in every field of a row whose lookup failed; and ``prefix + "error"`` holding the
        failure's message (``pd.NA`` when none).

    The whole column goes to the library in one call, which runs with the GIL released
    and makes no Python call per address.
    """
    keys = [fields] if isinstance(fields, str) else list(DEFAULT_FIELDS if fields is None else fields)
    names = [prefix + key for key in keys + ["error"]]
    if not overwrite:
        taken = [name for name in names if name in frame.columns]
        if taken:
            raise ValueError(
                f"the frame already has the column(s) {', '.join(map(repr, taken))}; "
                "give another prefix, or overwrite=True"
            )
    # A copy of its own: the library reads it without the GIL.
    addresses = frame[column].to_numpy(dtype=object, copy=True)
    columns = _orbisto._enrich_columns(
        addresses, keys, _chain(chain), concurrency, rate, retries, timeout_ms, language, _cache(cache), pd.NA,
        database,
    )
    added = {name: _column(columns[key]) for key, name in zip(keys + ["error"], names)}
    result = frame.copy(deep=True)
    if any(name in frame.columns for name in names):
        # overwrite=True: the columns replaced keep their places.
        for name, values in added.items():
            result[name] = pd.Series(values, index=frame.index, copy=False)
        return result
    # The new columns are the library's own arrays, joined without another copy of each.
    return pd.concat([result, pd.DataFrame(added, index=frame.index, copy=False)], axis=1, copy=False)
