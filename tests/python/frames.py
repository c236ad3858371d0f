"""Frames and comparisons shared by the end-to-end tests."""

from __future__ import annotations

import math
from typing import Any, Sequence

import numpy as np
import polars as pl


def chunked(name: str, values: Sequence[Any], sizes: Sequence[int], dtype: Any = None) -> pl.Series:
    """A series cut into chunks of the given sizes, as the host hands over a column built by
    appending (the chunks are kept: no rechunk)."""
    parts, start = [], 0
    for size in sizes:
        parts.append(pl.Series(name, values[start:start + size], dtype=dtype))
        start += size
    assert start == len(values)
    out = pl.concat(parts, rechunk=False)
    assert out.n_chunks() == len(sizes)
    return out


def float64_of(expression: Any, name: str, values: Sequence[Any], dtype: Any) -> list:
    """The column ``expression`` gives on a frame of the one column ``name`` holding ``values``,
    as a list, after checking that it keeps the input's name and is Float64."""
    out = pl.DataFrame({name: pl.Series(values, dtype=dtype)}).select(expression)
    assert out.schema == pl.Schema({name: pl.Float64})
    return out.get_column(name).to_list()


def same(got: Sequence[Any], expected: Sequence[Any]) -> None:
    """Equal row for row, bit for bit; an expected NaN stands for a null (a result the expression
    writes as null)."""
    assert len(got) == len(expected), (len(got), len(expected))
    for k, (g, e) in enumerate(zip(got, expected)):
        if e is not None and isinstance(e, float) and math.isnan(e):
            assert g is None, (k, got, expected)
        elif isinstance(e, float) and isinstance(g, float):
            assert np.float64(g).tobytes() == np.float64(e).tobytes(), (k, g, e)
        else:
            assert g == e, (k, got, expected)


def random_walk(rng, n, null_rate=0.05):
    """A price path near 50 with nulls at the given rate."""
    walk = np.cumsum(rng.normal(size=n)) + 50.0
    return [None if rng.random() < null_rate else float(v) for v in walk]


def random_filters(rng, n):
    """Four strategy filter columns: mostly true, some false, some null."""
    choices = np.array([True, False, None], dtype=object)
    return tuple(list(rng.choice(choices, size=n, p=[0.7, 0.15, 0.15])) for _ in range(4))


def random_positions(rng, n, levels=(-1.0, -0.5, 0.0, 0.5, 1.0), hold=0.7, null_rate=0.05):
    """A position that keeps its level from row to row with probability `hold`, with nulls."""
    out, level = [], 0.0
    for _ in range(n):
        if rng.random() > hold:
            level = float(rng.choice(levels))
        out.append(None if rng.random() < null_rate else level)
    return out
