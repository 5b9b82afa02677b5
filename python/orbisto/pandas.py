"""Location columns for a pandas frame of addresses.

    >>> import pandas as pd, orbisto.pandas
    >>> frame = pd.DataFrame({"ip": ["8.8.8.8", "1.1.1.1"]})
    >>> orbisto.pandas.enrich(frame)[["ip", "geo_country_code"]]
"""

from __future__ import annotations

from collections.abc import Sequence

import pandas as pd

from . import _orbisto

__all__ = ["DEFAULT_FIELDS", "enrich"]

DEFAULT_FIELDS: tuple[str, ...] = ("country_code", "country_name", "city", "latitude", "longitude")
"""The fields ``enrich`` adds unless told otherwise."""

def enrich(
    frame: pd.DataFrame,
    column: str = "ip",
    fields: Sequence[str] | None = None,
    chain: Sequence[str] | str = ("mmdb",),
    prefix: str = "geo_",
    *,
    concurrency: int | None = None,
    rate: float | None = None,
    retries: int | None = None,
    cache: bool | str = False,
    timeout_ms: int | None = None,
    language: str | None = None,
) -> pd.DataFrame:
    """Return ``frame`` with one column per record field, looked up from ``frame[column]``.

    Args:
        frame: the frame; it is not changed.
        column: the column holding the addresses as str (None and NA rows fail).
        fields: record keys to add (see ``orbisto.FIELDS``); default ``DEFAULT_FIELDS``.
        chain: services tried in order for each address (default the offline database).
        prefix: put before each new column's name ("geo_country_code").
        concurrency, rate, retries, cache, timeout_ms, language: as for
            ``orbisto.lookup_many``.

    Returns:
        A new frame with the same index: "string" columns for texts, "Float64" for
        "latitude" and "longitude", ``pd.NA`` in every field of a row whose lookup failed,
        and ``prefix + "error"`` holding the failure's message (``pd.NA`` when none).

    The whole column goes to the library in one call, which runs with the GIL released
    and makes no Python call per address.
    """
    keys = list(DEFAULT_FIELDS if fields is None else fields)
    if isinstance(chain, str):
        chain = (chain,)
    addresses = frame[column].to_numpy(dtype=object)
    columns = _orbisto._enrich_columns(
        addresses, keys, list(chain), concurrency, rate, retries, timeout_ms, language, cache, pd.NA
    )
    result = frame.copy(deep=False)
    for key in keys + ["error"]:
        values = columns[key]
        if isinstance(values, tuple):
            data = pd.arrays.FloatingArray(values[0], values[1])
        else:
            data = pd.arrays.StringArray(values)
        result[prefix + key] = pd.Series(data, index=frame.index, copy=False)
    return result
