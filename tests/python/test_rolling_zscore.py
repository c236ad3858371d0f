"""rolling_zscore end to end in Polars: values, keywords and precision. (Input types, chunks,
groups and lazy plans: test_contract.py.)"""

from __future__ import annotations

import math
import re

import polars as pl
import pytest

import kestrel
from frames import float64_of
from kestrel._plugin import call

NAN = float("nan")


def zscore(values, window, min_periods=None, dtype=pl.Float64):
    return float64_of(kestrel.rolling_zscore("x", window=window, min_periods=min_periods), "x", values, dtype)


@pytest.mark.parametrize(
    "values, window, min_periods, expected",
    [
        ([1.0, 2.0, 3.0], 3, None, [None, 0.7071067811865475, 0.9999999999999998]),
        ([1.0, 2.0, 3.0], 3, 3, [None, None, 0.9999999999999998]),
        ([1.0, 2.0, 3.0], 3, 10, [None, None, 0.9999999999999998]),
        ([1.0, 2.0, 3.0], 1, None, [None, None, None]),
        ([4.0, 4.0, 4.0, 4.0], 3, None, [None, None, None, None]),
        ([1.0, None, 3.0, 4.0], 2, None, [None, None, None, 0.7071067811865475]),
        ([1.0, 2.0, 3.0], 50, 1, [None, 0.7071067811865475, 0.9999999999999998]),
        # A NaN spoils the windows holding it, rows 2 and 3; then the z-scores resume.
        ([1.0, 2.0, NAN, 4.0, 5.0, 6.0], 2, None, [None, 0.7071067811865475, None, None, 0.7071067811865475,
                                                   0.7071067811865475]),
        # A flat decimal price: its running sums leave a variance above 1e-14, within their noise.
        ([100.05] * 10, 10, 1, [None] * 10),
        ([], 3, None, []),
    ],
    ids=["values", "min_periods", "min_periods-capped", "window-1", "constant", "nulls", "long-window", "nan",
         "flat-decimal", "empty"],
)
def test_values(values, window, min_periods, expected):
    # Exact: the running sums in their fixed order give these doubles bit for bit.
    assert zscore(values, window, min_periods) == expected


def test_nan_becomes_null_not_nan():
    out = pl.DataFrame({"x": [0.0, 0.0, NAN, 1.0]}).select(kestrel.rolling_zscore("x", window=4, min_periods=1))
    assert out.get_column("x").is_nan().sum() == 0
    assert out.get_column("x").null_count() == 4


MIXED = [3, None, -4, 10, 10, 2, None, None, 7, -1, 5, 5]


def test_int64_beyond_2_53_converts_to_nearest_double():
    big = 2**62
    got = zscore([big, big + 1, big + 3, big - 5], 2, dtype=pl.Int64)
    # All four are the same double: the window's variance is 0, so no z-score.
    assert got == [None, None, None, None]


def test_an_expression_as_input():
    out = pl.DataFrame({"x": [1.0, 2.0, 3.0], "y": [1, 2, 3]}).select(
        kestrel.rolling_zscore("x", window=3), kestrel.rolling_zscore(pl.col("y") * 2, window=3).alias("y2")
    )
    assert out.get_column("x").to_list() == [None, 0.7071067811865475, 0.9999999999999998]
    assert out.get_column("y2").to_list() == out.get_column("x").to_list()


KWARGS_HINT = "'\n\nCheck: registration of kwargs in the plugin."


@pytest.mark.parametrize(
    "kwargs, decoder",
    [
        ({"min_periods": None}, "decoding error: missing field `window`"),
        ({"window": -1, "min_periods": None}, "decoding error: invalid value: integer `-1`, expected usize"),
        ({"window": True, "min_periods": None}, "decoding error: invalid type: boolean `true`, expected usize"),
        ({"window": None, "min_periods": None}, "decoding error: invalid type: unit value, expected usize"),
        ({"window": 2.5, "min_periods": None}, "decoding error: invalid type: floating point `2.5`, expected usize"),
        ({"window": 3, "min_periods": "3"}, 'decoding error: invalid type: string "3", expected usize'),
    ],
    ids=["missing", "negative", "bool", "none", "float", "string"],
)
def test_kwargs_errors(kwargs, decoder):
    df = pl.DataFrame({"x": [1.0, 2.0]})
    message = f"the plugin failed with message: could not parse kwargs: '{decoder}{KWARGS_HINT}"
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(message)):
        df.select(call("rolling_zscore", ["x"], kwargs))


def test_zero_window_is_refused_by_name_and_a_fault_below():
    df = pl.DataFrame({"x": [1.0, 2.0]})
    with pytest.raises(ValueError, match="window must be >= 1, got 0"):
        df.select(kestrel.rolling_zscore("x", window=0))
    with pytest.raises(pl.exceptions.ComputeError, match="the plugin panicked"):
        df.select(call("rolling_zscore", ["x"], {"window": 0, "min_periods": None}))


def test_further_inputs_are_ignored():
    df = pl.DataFrame({"x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})
    out = df.select(call("rolling_zscore", ["x", "s"], {"window": 3, "min_periods": None}))
    assert out.get_column("x").to_list() == [None, 0.7071067811865475, 0.9999999999999998]


def test_long_column_matches_the_composite_where_well_conditioned():
    # A sanity check against Polars' own rolling statistics on data with a modest mean.
    n, w = 5000, 50
    x = pl.Series("x", [math.sin(i * 0.1) + 0.01 * (i % 7) for i in range(n)])
    df = pl.DataFrame([x])
    ours = df.select(kestrel.rolling_zscore("x", window=w, min_periods=w)).get_column("x")
    theirs = df.select((pl.col("x") - pl.col("x").rolling_mean(w)) / pl.col("x").rolling_std(w)).get_column("x")
    assert ours.null_count() == w - 1
    assert ((ours - theirs).abs().max() or 0.0) < 1e-8


def test_centring_a_high_price_level_restores_precision():
    # The running sums cancel in proportion to the price level: an Int64 price in ticks near
    # 5,000,000 loses digits. Subtracting a reference level first (the z-score does not change
    # mathematically) agrees with a two-pass computation, as the documentation advises.
    from numpy.lib.stride_tricks import sliding_window_view

    import numpy as np

    rng = np.random.default_rng(5)
    n, w = 200_000, 20
    ticks = 5_000_000 + np.cumsum(rng.integers(-1, 2, n))
    centred = (ticks - ticks[0]).astype(np.float64)
    windows = sliding_window_view(centred, w)
    two_pass = np.full(n, np.nan)
    two_pass[w - 1:] = (centred[w - 1:] - windows.mean(axis=1)) / windows.std(axis=1, ddof=1)

    df = pl.DataFrame({"p": ticks})
    raw = df.select(kestrel.rolling_zscore("p", window=w, min_periods=w))["p"].to_numpy()
    advised = df.select(kestrel.rolling_zscore(pl.col("p") - pl.col("p").first(), window=w, min_periods=w))
    advised = advised["p"].to_numpy()
    both = np.isfinite(two_pass) & np.isfinite(advised)
    assert both.sum() > n * 0.9
    assert np.max(np.abs(advised[both] - two_pass[both])) < 1e-7
    assert np.nanmax(np.abs(raw - two_pass)) > 1e-3, "the documented loss no longer shows: update the docs"
