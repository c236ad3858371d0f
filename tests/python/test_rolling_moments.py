"""rolling_skew and rolling_kurt end to end: exact values, and pandas as an independent check."""

from __future__ import annotations

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrel
from frames import same

NAN = float("nan")


def moments(values, window, min_periods=None, dtype=pl.Float64):
    frame = pl.DataFrame({"x": pl.Series(values, dtype=dtype)})
    out = frame.select(
        s=kestrel.rolling_skew("x", window=window, min_periods=min_periods),
        k=kestrel.rolling_kurt("x", window=window, min_periods=min_periods),
    )
    return out.get_column("s").to_list(), out.get_column("k").to_list()


@pytest.mark.parametrize(
    "values, window, min_periods, skew, kurt",
    [
        ([1.0, 2.0, 4.0, 8.0], 4, None,
         [NAN, NAN, 0.9352195295828349, 1.137624366957689], [NAN, NAN, NAN, 0.7576559546313817]),
        # Raw moments leave a residue where the exact skewness is 0.
        ([1.0, 2.0, 3.0, 4.0, 10.0], 5, None,
         [NAN, NAN, -1.3053503572900975e-14, -9.230220894641107e-15, 1.6970562748477118],
         [NAN, NAN, NAN, -1.1999999999999957, 3.1520000000000223]),
        # The floors (3 and 4 values) hold against min_periods 0.
        ([1.0, 2.0, 4.0, 8.0, 3.0], 5, 0,
         [NAN, NAN, 0.9352195295828349, 1.137624366957689, 1.3385038869326558],
         [NAN, NAN, NAN, 0.7576559546313817, 2.0210170763745268]),
        ([7.0] * 5, 4, None, [NAN, NAN, 0.0, 0.0, 0.0], [NAN, NAN, NAN, 0.0, 0.0]),
        # A null lowers n; a null row still gets the statistic of the others.
        ([1.0, 2.0, None, 4.0, 8.0, None], 4, 1,
         [NAN, NAN, NAN, 0.9352195295828349, 0.9352195295828349, NAN], [NAN] * 6),
        # Once a NaN has entered, the variance is NaN and every row with enough values reads 0.0.
        ([1.0, 2.0, 4.0, NAN, 8.0, 3.0, 9.0, 1.0], 4, None,
         [NAN, NAN, 0.9352195295828349, 0.0, 0.0, 0.0, 0.0, 0.0], [NAN, NAN, NAN, 0.0, 0.0, 0.0, 0.0, 0.0]),
        ([1.0, 2.0, 4.0, 8.0], 4, 100, [NAN, NAN, NAN, 1.137624366957689], [NAN, NAN, NAN, 0.7576559546313817]),
    ],
    ids=["doubling", "symmetric-start", "floors", "flat", "nulls", "nan", "min-periods-capped"],
)
def test_values(values, window, min_periods, skew, kurt):
    s, k = moments(values, window, min_periods)
    same(s, skew)
    same(k, kurt)


def test_windows_below_the_floor_give_nothing():
    frame = pl.DataFrame({"x": [1.0, 5.0, 2.0, 8.0, 3.0]})
    out = frame.select(s=kestrel.rolling_skew("x", window=2, min_periods=1), k=kestrel.rolling_kurt("x", window=3))
    assert out.null_count().row(0) == (5, 5)


def test_nan_stays_a_value_never_a_nan_result():
    s, k = moments([1.0, NAN, 2.0, 3.0, 4.0, 5.0], 4, 1)
    assert s == [None, None, 0.0, 0.0, 0.0, 0.0]
    assert k == [None, None, None, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("window", [5, 30, 200])
def test_agrees_with_pandas(window):
    # pandas computes the same adjusted skewness and excess kurtosis, with its own running
    # sums (and its own handling of near-flat windows); on returns-like data they agree closely.
    rng = np.random.default_rng(window)
    x = rng.standard_t(5, 3000) * 0.01
    x[rng.random(3000) < 0.05] = np.nan
    min_periods = max(4, window // 2)
    frame = pl.DataFrame({"x": pl.Series(x, nan_to_null=True)})
    ours = frame.select(
        s=kestrel.rolling_skew("x", window=window, min_periods=min_periods),
        k=kestrel.rolling_kurt("x", window=window, min_periods=min_periods),
    )
    rolling = pd.Series(x).rolling(window, min_periods=min_periods)
    for column, theirs in (("s", rolling.skew()), ("k", rolling.kurt())):
        got = ours.get_column(column).to_numpy()
        assert np.array_equal(np.isnan(got), np.isnan(theirs.to_numpy()))
        np.testing.assert_allclose(got, theirs.to_numpy(), rtol=1e-7, atol=1e-9)
