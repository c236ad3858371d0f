"""rolling_ewm end to end: exact values, the emptied window, and the weights by definition."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

import kestrel
from frames import same

NAN = float("nan")


def ewm(values, window, min_periods=None, dtype=pl.Float64):
    frame = pl.DataFrame({"x": pl.Series(values, dtype=dtype)})
    return frame.select(kestrel.rolling_ewm("x", window=window, min_periods=min_periods)).get_column("x").to_list()


@pytest.mark.parametrize(
    "values, window, min_periods, expected",
    [
        # alpha = 2/3; at the last row the value 1 has left: (4 + 3/3 + 2/9) / (1 + 1/3 + 1/9).
        ([1.0, 2.0, 3.0, 4.0], 3, None, [1.0, 1.7500000000000002, 2.615384615384615, 3.6153846153846154]),
        # A null neither enters nor ages the weights.
        ([1.0, None, 3.0, 4.0], 3, None, [1.0, 1.0, 2.5000000000000004, 3.75]),
        ([1.0, 2.0, 3.0, 4.0], 4, None, [NAN, 1.6666666666666667, 2.4285714285714284, 3.2666666666666666]),
        ([5.0, None, None, 7.0, 8.0], 2, None, [5.0, 5.0, NAN, 7.0, 8.0]),
        ([5.0, None, -3.0, 2.5], 1, None, [5.0, NAN, -3.0, 2.5]),
        # A NaN voids the windows that hold it, then has left.
        ([1.0, 2.0, NAN, 4.0, 5.0], 2, 1, [1.0, 2.0, NAN, NAN, 5.0]),
    ],
    ids=["alpha-2/3", "null", "alpha-1/2", "window-2", "window-1", "nan"],
)
def test_values(values, window, min_periods, expected):
    same(ewm(values, window, min_periods), expected)


INF = float("inf")


@pytest.mark.parametrize(
    "spoiled",
    [{0: NAN}, {299: NAN}, {40: INF}, {40: -INF}, {40: INF, 41: -INF}, {10: NAN, 55: INF, 56: NAN, 200: -INF}],
    ids=["nan-first", "nan-last", "plus-inf", "minus-inf", "both-infinities", "several"],
)
@pytest.mark.parametrize("window", [1, 2, 7, 30])
def test_non_finite_values_heal(spoiled, window):
    # While a window holds a NaN or an infinity it has no mean; once that row has left, every
    # result is bit for bit that of the same column with a null in its place.
    rng = np.random.default_rng(5)
    x = list(100 + np.cumsum(rng.standard_normal(300)))
    for i in rng.choice(300, 30, replace=False):
        x[i] = None
    with_bad, with_null = list(x), list(x)
    for row, value in spoiled.items():
        with_bad[row], with_null[row] = value, None
    got = ewm(with_bad, window, 1)
    expected = ewm(with_null, window, 1)
    for row in spoiled:
        expected[row:row + window] = [None] * len(expected[row:row + window])
    assert got == expected


def test_an_emptied_window_has_no_mean():
    # The weighted sum is only ever downdated, so it keeps a rounding residue once its values
    # have left; divided by the zero weight of an empty window that would read as -inf.
    got = ewm([-7.3, 6.9, 5.3, None, None, None, 1.5], 3, 0)
    assert got == [-7.3, 3.349999999999999, 4.699999999999999, 5.7, 5.299999999999999, None, 1.4999999999999998]


def test_weighted_mean_by_definition():
    rng = np.random.default_rng(2)
    x = rng.standard_normal(400)
    x[rng.random(400) < 0.2] = np.nan
    window = 12
    beta = 1.0 - 2.0 / window
    got = ewm(list(np.where(np.isnan(x), None, x)), window, 3)
    for t in range(len(x)):
        values = [v for v in x[max(0, t - window + 1):t + 1] if not np.isnan(v)]
        if len(values) < 3:
            assert got[t] is None
            continue
        weights = beta ** np.arange(len(values))[::-1]
        assert got[t] == pytest.approx(np.dot(weights, values) / weights.sum(), rel=1e-12, abs=1e-12)
