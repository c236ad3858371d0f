"""kestrel.walk_forward and kestrel.overfitting against the same analyses written plainly in NumPy
on the matrix of every combination's returns (models.walk_forward_reference, cscv_reference), on
the daily bars of data/: the choices, scores, ranks and logits must match to 1e-12."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel.sweeps import paths
from models import cscv_reference, path_returns, walk_forward_reference

BARS = pl.read_csv(Path(__file__).resolve().parents[2] / "data" / "orcl-1995-2014.csv")
ACCOUNT = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.01, c_rate=0.0003, blowup=True,
               commission_type="pct")
# Two combinations whose bands are never crossed (no trade: a flat path, an undefined Sharpe
# ratio, a mean of exactly 0) tie with each other wherever they are compared; two with wide bands
# trade in some blocks and not at all in others (flat within the blocks of a split: undefined there).
GRID = {"params": [(w, k, s, None) for w in (10, 20, 40) for k in (1.0, 2.0) for s in (0.0, 0.5)]
        + [(10, 50.0, 0.0, None), (20, 50.0, 0.0, None), (10, 2.5, 0.0, None), (20, 3.5, 0.0, None)],
        "delay_open": [False], "zscore": [True]}
PERIODS = 252
TOLERANCE = 1e-12
RUN = dict(price="Close", open="Open", close="Close", account=ACCOUNT, periods_per_year=PERIODS, progress=False)


@pytest.fixture(scope="module")
def returns():
    equity = np.vstack([p["equity"].to_numpy() for p in paths(BARS, "boll", GRID, price="Close", open="Open",
                                                              close="Close", account=ACCOUNT)])
    return path_returns(equity)


def close(got, expected):
    if expected is None or (isinstance(expected, float) and math.isnan(expected)):
        return got is None or (isinstance(got, float) and math.isnan(got))
    return got is not None and abs(got - expected) <= TOLERANCE * max(1.0, abs(expected))


@pytest.mark.parametrize("train, test, step, anchored, select, risk_free", [
    (1000, 500, None, False, "sharpe", 0.0),  # the last test window is cut short by the data
    (800, 300, 200, True, "sortino", 0.03),  # overlapping test windows, every train window from row 0
    (1500, 700, None, False, "sharpe", 0.05),
])
def test_walk_forward_matches_numpy(returns, train, test, step, anchored, select, risk_free):
    got = kestrel.walk_forward(BARS, "boll", GRID, train=train, test=test, step=step, anchored=anchored,
                               select=select, risk_free=risk_free, **RUN)
    expected = walk_forward_reference(returns, BARS.height, train, test, select, PERIODS, risk_free, step=step,
                                      anchored=anchored)
    assert got.height == len(expected) > 2
    params = GRID["params"]
    for row, (train_window, test_window, choice, score, rank) in zip(got.iter_rows(named=True), expected):
        assert (row["train_start"], row["train_end"]) == train_window
        assert (row["test_start"], row["test_end"]) == test_window
        assert tuple(row["params"]) == params[choice], f"fold {row['fold']}"
        assert close(row["train_score"], score), (row["fold"], row["train_score"], score)
        assert row["test_rank"] == rank, f"fold {row['fold']}"


@pytest.mark.parametrize("blocks, metric, risk_free", [
    # 5,035 returns: the first 11 blocks one return longer.
    (16, "sharpe", 0.0),
    (8, "sortino", 0.03),
    (10, "mean", 0.0),  # the flat paths' means tie at 0
])
def test_overfitting_matches_numpy(returns, blocks, metric, risk_free):
    got = kestrel.overfitting(BARS, "boll", GRID, blocks=blocks, metric=metric, risk_free=risk_free, **RUN)
    expected = cscv_reference(returns, blocks, metric, level=risk_free / PERIODS)
    assert (got["splits"], got["combinations"]) == (math.comb(blocks, blocks // 2), len(GRID["params"]))
    np.testing.assert_allclose(got["logits"], expected["logits"], rtol=0, atol=TOLERANCE)
    assert got["pbo"] == expected["pbo"] and got["prob_oos_loss"] == expected["prob_oos_loss"]
    for name in ("slope", "intercept"):
        assert close(got[name], expected[name]), (name, got[name], expected[name])
