"""rolling_rank end to end: exact ranks, the column's own comparison, and the window rescan,
pandas and Polars as independent checks."""

from __future__ import annotations

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrel

NAN = float("nan")


def ranks(values, window, min_periods=None, pct=False, rev=False, dtype=pl.Float64):
    frame = pl.DataFrame({"x": pl.Series(values, dtype=dtype)})
    return frame.select(kestrel.rolling_rank("x", window=window, min_periods=min_periods, pct=pct, rev=rev)).get_column(
        "x").to_list()


@pytest.mark.parametrize(
    "values, window, min_periods, pct, rev, expected",
    [
        ([3, 1, 2, 2], 3, None, False, False, [1.0, 1.0, 2.0, 2.5]),
        ([3, 1, 2, 2], 3, None, False, True, [1.0, 2.0, 2.0, 1.5]),
        ([3, 1, 2, 2], 3, None, True, False, [1.0, 0.5, 0.6666666666666666, 0.8333333333333334]),
        ([3, None, 1, 2], 3, 1, True, False, [1.0, None, 0.5, 1.0]),
        # The row leaving the window leaves on a null row too: n is 2 at the last row.
        ([5, 1, 9, None, 2], 3, 1, True, False, [1.0, 0.5, 1.0, None, 0.5]),
        # w = 4 (the column length), default min_periods 2.
        ([4, 3, 2, 1], 10, None, False, False, [None, 1.0, 1.0, 1.0]),
        ([1, 2, 3], 2, 3, False, False, [None, None, None]),
        ([42], 5, None, True, False, [1.0]),
        # NaN is counted in n but is neither below nor equal to anything.
        ([2.0, NAN, 1.0, 2.0, NAN], 5, 1, False, False, [1.0, 1.0, 1.0, 2.5, 1.0]),
        ([2.0, NAN, 1.0], 5, 1, False, True, [1.0, 2.0, 3.0]),
        ([0.0, -0.0, 0.0], 3, 1, False, False, [1.0, 1.5, 2.0]),
    ],
    ids=["ties", "rev", "pct", "nulls", "leaving-on-null", "long-window", "min-periods-above-w", "one-value",
         "nan", "nan-rev", "signed-zero"],
)
def test_values(values, window, min_periods, pct, rev, expected):
    assert ranks(values, window, min_periods, pct, rev) == expected


def test_int64_compares_as_integers():
    big = 2**60  # big and big + 1 are the same double
    got = ranks([big + 1, big, big + 1, 2**63 - 1, -(2**63), big], 6, 1, dtype=pl.Int64)
    assert got == [1.0, 1.0, 2.5, 4.0, 1.0, 2.5]


def rescan(values, window, min_periods, pct, rev):
    """The definition: each row counts the earlier valid values of its window."""
    w = min(window, len(values))
    need = w // 2 if min_periods is None else min_periods
    out, n = [], 0
    for i, x in enumerate(values):
        r = None
        if x is not None:
            n += 1
            earlier = [y for y in values[max(0, i - w + 1):i] if y is not None]
            less = sum(1 for y in earlier if y < x)
            equal = sum(1 for y in earlier if y == x)
            if n >= need:
                r = 1.0 + less + equal / 2.0
                r = (n + 1.0 - r) if rev else r
                r = r / n if pct else r
        out.append(r)
        if i >= w - 1 and values[i - w + 1] is not None:
            n -= 1
    return out


@pytest.mark.parametrize("dtype", [pl.Int32, pl.Int64, pl.Float32, pl.Float64])
@pytest.mark.parametrize("window, min_periods, pct, rev", [(7, None, False, False), (300, 2, True, True),
                                                          (2000, 600, True, False)])
def test_same_as_rescanning_the_window(dtype, window, min_periods, pct, rev):
    rng = np.random.default_rng(window)
    raw = rng.integers(-6, 6, 1500)
    values = [int(v) for v in raw]
    values = [None if rng.random() < 0.15 else v for v in values]
    if dtype.is_float():
        values = [NAN if v is not None and rng.random() < 0.05 else (None if v is None else v / 2) for v in values]
    series = pl.Series("x", values, dtype=dtype)
    parts = [series[:400], series[400:401], series[401:]]
    frame = pl.DataFrame([pl.concat(parts, rechunk=False)])
    got = frame.select(kestrel.rolling_rank("x", window=window, min_periods=min_periods, pct=pct, rev=rev))
    # Float32 values are halves of small integers: exact in both widths.
    assert got.get_column("x").to_list() == rescan(series.to_list(), window, min_periods, pct, rev)


def test_agrees_with_pandas_and_polars():
    rng = np.random.default_rng(1)
    x = np.round(rng.standard_normal(5000), 1)  # many ties
    frame = pl.DataFrame({"x": x})
    for window in (10, 250):
        ours = frame.select(kestrel.rolling_rank("x", window=window, min_periods=window, pct=False, rev=False))
        ours = ours.get_column("x").to_numpy()
        theirs_pd = pd.Series(x).rolling(window).rank(method="average").to_numpy()
        np.testing.assert_array_equal(ours, theirs_pd)
        if hasattr(pl.Expr, "rolling_rank"):  # not in Polars 1.0
            theirs_pl = frame.select(pl.col("x").rolling_rank(window, method="average")).get_column("x").to_numpy()
            np.testing.assert_array_equal(ours, theirs_pl.astype(np.float64))
