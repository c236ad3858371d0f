"""half_life end to end: the search's worked cases and a NumPy re-implementation."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

import kestrel
from models import half_life

NAN = float("nan")


def lag(values, min_periods=None, dtype=pl.Float64):
    frame = pl.DataFrame({"x": pl.Series(values, dtype=dtype)})
    out = frame.select(kestrel.half_life("x", min_periods=min_periods))
    assert out.schema == pl.Schema({"x": pl.Int32})
    assert out.height == 1
    return out.item()


@pytest.mark.parametrize(
    "values, min_periods, expected",
    [
        ([], None, 0),
        ([5.0], None, 0),
        ([5.0, 6.0], None, 1),
        # Lags 1, 2, 4 correlate fully, lag 8 leaves no pair: bisect [4, 7]; lag 5 has 3 pairs,
        # fewer than the default minimum of 4, so its correlation is undefined and the answer.
        ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], None, 5),
        ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], 2, 7),
        ([1.0, -1.0] * 10, None, 1),
        ([3.0] * 6, None, 1),
        ([None, None, None], None, 1),
        ([1.0, 2.0, NAN, 4.0, 5.0, 6.0, 7.0, 8.0], 2, 1),
    ],
    ids=["empty", "one-row", "two-rows", "line", "line-two-pairs", "alternating", "constant", "nulls", "nan"],
)
def test_values(values, min_periods, expected):
    assert lag(values, min_periods) == expected


@pytest.mark.parametrize("phi, nulls", [(0.5, 0.0), (0.9, 0.1), (0.97, 0.02), (0.99, 0.0)])
def test_agrees_with_numpy(phi, nulls):
    rng = np.random.default_rng(int(phi * 1000))
    x = np.zeros(20000)
    for i in range(1, len(x)):
        x[i] = phi * x[i - 1] + rng.standard_normal()
    x[rng.random(len(x)) < nulls] = np.nan
    got = lag(list(np.where(np.isnan(x), None, x)))
    assert got == half_life(x)
    # Near log(0.5) / log(phi) for an AR(1) series (the sample autocorrelation runs a bit low).
    assert abs(got - np.log(0.5) / np.log(phi)) <= max(2.0, 0.25 * got)


def test_min_periods_bounds_the_lags_searched():
    x = np.cumsum(np.random.default_rng(4).standard_normal(1000))  # a random walk: slow decay
    # Only lags up to 10 keep 990 pairs: the doubling stops at 16 at the latest.
    got = lag(list(x), min_periods=990)
    assert 8 <= got <= 16
    assert got == half_life(x, 990)


def test_slower_reversion_has_the_longer_half_life():
    # One spread per symbol, each reverting at its own pace; the half-life orders them.
    rng = np.random.default_rng(3)
    slow, fast = np.zeros(400), np.zeros(400)
    for i in range(1, 400):
        slow[i] = 0.95 * slow[i - 1] + rng.standard_normal()
        fast[i] = 0.3 * fast[i - 1] + rng.standard_normal()
    frame = pl.DataFrame({"sym": ["slow"] * 400 + ["fast"] * 400, "spread": np.concatenate([slow, fast])})
    lags = dict(frame.group_by("sym", maintain_order=True).agg(kestrel.half_life("spread")).iter_rows())
    assert lags == {"slow": lag(slow.tolist()), "fast": lag(fast.tolist())}
    assert lags["slow"] > lags["fast"] >= 1
