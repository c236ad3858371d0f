"""rolling_skew and rolling_kurt end to end: exact values, and pandas as an independent check."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import polars as pl
import pytest

import kestrel
from frames import same

DATA = Path(__file__).resolve().parents[2] / "data"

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
         [NAN, NAN, 0.9352195295828261, 1.1376243669576889], [NAN, NAN, NAN, 0.7576559546313799]),
        # Symmetric windows are exactly 0 (the sums are taken about a value of the window).
        ([1.0, 2.0, 3.0, 4.0, 10.0], 5, None,
         [NAN, NAN, 0.0, 0.0, 1.6970562748477138], [NAN, NAN, NAN, -1.200000000000001, 3.151999999999996]),
        # The floors (3 and 4 values) hold against min_periods 0.
        ([1.0, 2.0, 4.0, 8.0, 3.0], 5, 0,
         [NAN, NAN, 0.9352195295828261, 1.1376243669576889, 1.3385038869326578],
         [NAN, NAN, NAN, 0.7576559546313799, 2.0210170763745574]),
        ([7.0] * 5, 4, None, [NAN, NAN, 0.0, 0.0, 0.0], [NAN, NAN, NAN, 0.0, 0.0]),
        # A flat decimal price is flat: no residue of its sums reads as a spread.
        ([100.05] * 10, 10, None, [NAN, NAN, NAN, NAN] + [0.0] * 6, [NAN, NAN, NAN, NAN] + [0.0] * 6),
        # A null lowers n; a null row still gets the statistic of the others.
        ([1.0, 2.0, None, 4.0, 8.0, None], 4, 1,
         [NAN, NAN, NAN, 0.9352195295828261, 0.9352195295828234, NAN], [NAN] * 6),
        # A NaN spoils the windows holding it (rows 3 to 6), nothing after.
        ([1.0, 2.0, 4.0, NAN, 8.0, 3.0, 9.0, 1.0], 4, None,
         [NAN, NAN, 0.9352195295828261, NAN, NAN, NAN, NAN, -0.16923763134384154],
         [NAN, NAN, NAN, NAN, NAN, NAN, NAN, -4.4092256795980145]),
        ([1.0, 2.0, 4.0, 8.0], 4, 100, [NAN, NAN, NAN, 1.1376243669576889], [NAN, NAN, NAN, 0.7576559546313799]),
    ],
    ids=["doubling", "symmetric-start", "floors", "flat", "flat-decimal", "nulls", "nan", "min-periods-capped"],
)
def test_values(values, window, min_periods, skew, kurt):
    s, k = moments(values, window, min_periods)
    same(s, skew)
    same(k, kurt)


def test_windows_below_the_floor_give_nothing():
    frame = pl.DataFrame({"x": [1.0, 5.0, 2.0, 8.0, 3.0]})
    out = frame.select(s=kestrel.rolling_skew("x", window=2, min_periods=1), k=kestrel.rolling_kurt("x", window=3))
    assert out.null_count().row(0) == (5, 5)


@pytest.mark.parametrize("bad", [NAN, float("inf"), float("-inf")])
def test_non_finite_values_spoil_only_their_windows(bad):
    # At the first row, in the middle, twice close together and at the last row: the windows
    # holding one are null, every other row is the result of the column with a null there.
    rng = np.random.default_rng(2)
    x = list(3600.0 + np.cumsum(rng.normal(0.0, 2.0, 60)))
    for rows in ([0], [20], [20, 23], [59]):
        spoilt, holed = list(x), list(x)
        for r in rows:
            spoilt[r], holed[r] = bad, None
        s, k = moments(spoilt, 6, 1)
        hs, hk = moments(holed, 6, 1)
        held = {i for r in rows for i in range(r, min(r + 6, 60))}
        same(s, [NAN if i in held else v for i, v in enumerate(hs)])
        same(k, [NAN if i in held else v for i, v in enumerate(hk)])
        assert s[-1] is not None or 59 in rows


def two_pass(x, window, min_count):
    """Skewness and excess kurtosis of each window's valid values, two passes in long double."""
    skew, kurt = np.full(len(x), np.nan), np.full(len(x), np.nan)
    for i in range(len(x)):
        w = np.asarray(x[max(0, i - window + 1):i + 1], dtype=np.longdouble)
        w = w[~np.isnan(w)]
        n = len(w)
        if n < min_count:
            continue
        d = w - w.mean()
        m2, m3, m4 = (d ** 2).mean(), (d ** 3).mean(), (d ** 4).mean()
        skew[i] = np.sqrt(n * (n - 1.0)) / (n - 2) * m3 / m2 ** 1.5
        kurt[i] = ((n * n - 1.0) * m4 / m2 ** 2 - 3.0 * (n - 1) ** 2) / ((n - 2) * (n - 3))
    return skew, kurt


@pytest.mark.parametrize("window", [5, 20, 300])
def test_index_future_bars_agree_with_two_passes(window):
    # Five-minute bars near 3,600: raw power sums lose every digit of the kurtosis here. Within
    # 1e-9 relative to max(1, |value|), since a skewness near 0 has no relative precision.
    closes = pl.read_csv(DATA / "index-future-2006-5min.csv")["Close"].to_numpy()
    frame = pl.DataFrame({"x": closes})
    out = frame.select(s=kestrel.rolling_skew("x", window=window, min_periods=4),
                       k=kestrel.rolling_kurt("x", window=window, min_periods=4))
    want_s, want_k = two_pass(closes, window, 4)
    for got, want in ((out["s"].to_numpy(), want_s), (out["k"].to_numpy(), want_k)):
        got = got.astype(np.float64)
        assert np.array_equal(np.isnan(got), np.isnan(want))
        err = np.abs(got - want) / np.maximum(1.0, np.abs(want))
        assert np.nanmax(err) < 1e-9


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
