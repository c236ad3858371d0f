"""kestrel.walk_forward, walk_forward_paths and overfitting, rebuilt the way a user would: every
combination's path from the single expressions (kestrel.sweeps.paths), every window's statistics
from kestrel.stats.summary of the path's rows in the window, the choices and ranks by hand; and
the cross-validation on returns whose answer is known."""

from __future__ import annotations

import itertools
import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel import out_of_sample, stats
from kestrel._windows import Moments

DATA = Path(__file__).resolve().parents[2] / "data"
ACCOUNT = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.01, c_rate=0.0002, blowup=True,
               commission_type="pct")
GRID = {"params": [(w, k, 0.0, None) for w in (10, 25, 60) for k in (1.0, 2.0)], "delay_open": [False, True],
        "zscore": [True]}


@pytest.fixture(scope="module")
def bars() -> pl.DataFrame:
    return pl.read_csv(DATA / "orcl-1995-2014.csv", try_parse_dates=True)


@pytest.fixture(scope="module")
def two_instruments(bars: pl.DataFrame) -> pl.DataFrame:
    """The prices as two instruments whose rows interleave: the second a rescaled copy of the
    last 3,000 days."""
    a = bars.with_columns(symbol=pl.lit("A"))
    b = bars.tail(3000).with_columns((pl.col("Open", "Close") * 3.0 + 1.0), symbol=pl.lit("B"))
    return pl.concat([a, b]).sort("Date", "symbol", maintain_order=True)


def _rebuild(frame: pl.DataFrame, folds: pl.DataFrame, select: str, *, by=None, time=None, periods_per_year=None,
             risk_free=0.0):
    """The walk-forward table a user would make: paths from the single expressions, each window's
    statistics from stats.summary, the first best in grid order, the rank among all."""
    year = dict(time=time, periods_per_year=periods_per_year, risk_free=risk_free)
    combos = kestrel.sweeps.combinations(GRID)
    rows = []
    parts = [(None, frame)] if by is None else [(k[0], p) for k, p in frame.group_by(by, maintain_order=True)]
    for instrument, part in parts:
        paths = [p.with_columns(part[time]) if time else p
                 for p in kestrel.sweeps.paths(part, "boll", combos, price="Close", open="Open", close="Close",
                                               account=ACCOUNT)]
        mine = folds if by is None else folds.filter(pl.col(by) == instrument)
        for fold in mine.iter_rows(named=True):
            bounds = [fold[k] for k in ("train_start", "train_end", "test_start", "test_end")]
            if time is not None:
                bounds = [int(part[time].search_sorted(b, side="left")) for b in bounds]

            def window(a, b):
                return [p.slice(a, b - a).select(stats.summary("equity", pos="pos", **year)).row(0, named=True)
                        for p in paths]

            train, test = window(*bounds[:2]), window(*bounds[2:])
            key = [(-math.inf if s[select] is None else s[select]) for s in train]
            best = key.index(max(key))
            test_key = [(-math.inf if s[select] is None else s[select], -i) for i, s in enumerate(test)]
            rank = 1 + sum(k > test_key[best] for k in test_key)
            rows.append((best, train[best][select], test[best], rank))
    return rows


@pytest.mark.parametrize("windows, select, anchored", [
    (dict(train=1000, test=400), "sharpe", False),
    (dict(train=700, test=500, step=300), "total_return", True),
    (dict(train=1500, test=1000, step=1200), "max_drawdown", False),
    (dict(train=800, test=800), "turnover", False),
])
def test_walk_forward_is_the_users_own_rebuild(bars, windows, select, anchored):
    folds = kestrel.walk_forward(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                                 select=select, anchored=anchored, periods_per_year=252, progress=False, **windows)
    train, test = windows["train"], windows["test"]
    step = windows.get("step", test)
    k = np.arange(folds.height)
    assert folds["train_start"].to_list() == ([0] * folds.height if anchored else list(k * step))
    assert folds["test_start"].to_list() == list(k * step + train)
    assert folds["test_end"].to_list() == [min(s + test, bars.height) for s in k * step + train]
    assert folds["test_start"][-1] < bars.height <= folds["test_start"][-1] + step
    combos = kestrel.sweeps.combinations(GRID)
    names = list(stats.SUMMARY_STATISTICS)
    for row, (best, score, summary, rank) in zip(folds.iter_rows(named=True), _rebuild(bars, folds, select,
                                                                                         periods_per_year=252)):
        assert tuple(row["params"]) == combos[best]["params"] and row["delay_open"] == combos[best]["delay_open"]
        assert row["train_score"] == pytest.approx(score, rel=1e-12, abs=1e-15)
        assert {n: row[f"test_{n}"] for n in names} == summary  # the same stats.summary call: same bits
        assert row["test_rank"] == rank


def test_walk_forward_per_instrument_with_durations(two_instruments):
    frame = two_instruments
    folds = kestrel.walk_forward(frame, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                                 train="3y", test="1y", step="18mo", by="symbol", time="Date", risk_free=0.02,
                                 progress=False)
    assert folds.columns[:6] == ["symbol", "fold", "train_start", "train_end", "test_start", "test_end"]
    assert folds.schema["test_start"] == pl.Date
    assert folds["symbol"].unique(maintain_order=True).to_list() == ["A", "B"]
    combos = kestrel.sweeps.combinations(GRID)
    rebuilt = _rebuild(frame, folds, "sharpe", by="symbol", time="Date", risk_free=0.02)
    assert len(rebuilt) == folds.height
    for row, (best, score, summary, rank) in zip(folds.iter_rows(named=True), rebuilt):
        assert tuple(row["params"]) == combos[best]["params"]
        assert row["train_score"] == pytest.approx(score, rel=1e-12)
        assert row["test_sharpe"] == summary["sharpe"] and row["test_max_drawdown_duration"] == \
            summary["max_drawdown_duration"]
        assert row["test_rank"] == rank


def test_train_dsr_deflates_the_chosen_sharpe_by_the_grid(bars):
    folds = kestrel.walk_forward(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                                 train=1500, test=1000, periods_per_year=252, progress=False)
    combos = kestrel.sweeps.combinations(GRID)
    paths = kestrel.sweeps.paths(bars, "boll", combos, price="Close", open="Open", close="Close", account=ACCOUNT)
    for row in folds.iter_rows(named=True):
        a, b = row["train_start"], row["train_end"]
        windows = [p.slice(a, b - a) for p in paths]
        sharpes = []
        for w in windows:
            e = w["equity"].to_numpy()
            r = e[1:] / e[:-1] - 1.0
            sharpes.append(r.mean() / r.std(ddof=1))
        best = [i for i, c in enumerate(combos) if tuple(c["params"]) == tuple(row["params"])
                and c["delay_open"] == row["delay_open"]][0]
        want = windows[best].select(stats.deflated_sharpe("equity", trials=len(combos),
                                                          trial_variance=float(np.var(sharpes)))).item()
        assert row["train_dsr"] == pytest.approx(want, rel=1e-9, abs=1e-12)


def test_walk_forward_paths_stitch_the_chosen_positions(two_instruments):
    frame = two_instruments
    kw = dict(price="Close", open="Open", close="Close", account=ACCOUNT, train=900, test=600, step=700, by="symbol",
              periods_per_year=252, progress=False)
    folds = kestrel.walk_forward(frame, "boll", GRID, **kw)
    path = kestrel.walk_forward_paths(frame, "boll", GRID, **kw)
    assert path.height == frame.height and path.columns == ["symbol", "fold", "pos", "equity"]
    assert path["symbol"].to_list() == frame["symbol"].to_list()
    combos = kestrel.sweeps.combinations(GRID)
    for symbol, part in frame.with_columns(path["fold"], path["pos"]).group_by("symbol", maintain_order=True):
        mine = folds.filter(pl.col("symbol") == symbol[0])
        single = kestrel.sweeps.paths(part, "boll", combos, price="Close", open="Open", close="Close",
                                      account=ACCOUNT)
        want_fold = [None] * part.height
        want_pos = [0.0] * part.height
        for row in mine.iter_rows(named=True):
            best = [i for i, c in enumerate(combos) if tuple(c["params"]) == tuple(row["params"])
                    and c["delay_open"] == row["delay_open"]][0]
            for i in range(row["test_start"], row["test_end"]):
                want_fold[i], want_pos[i] = row["fold"], single[best]["pos"][i]
        assert part["fold"].to_list() == want_fold  # step > test: rows between windows have none
        assert part["pos"].to_list() == want_pos
    equity = frame.with_columns(path["pos"]).select(
        kestrel.calc_future_ret("pos", "Open", "Close", **ACCOUNT).over("symbol"))
    assert path["equity"].to_list() == equity.to_series().to_list()


def _reference_cscv(returns: np.ndarray, blocks: int):
    """CSCV written out plainly on a combinations x returns matrix."""
    count, length = returns.shape
    size, extra = divmod(length, blocks)
    edges = np.cumsum([0] + [size + (b < extra) for b in range(blocks)])
    logits, inside, outside = [], [], []
    for chosen in itertools.combinations(range(blocks), blocks // 2):
        mask = np.zeros(length, bool)
        for b in chosen:
            mask[edges[b]:edges[b + 1]] = True
        a = returns[:, mask].mean(axis=1) / returns[:, mask].std(axis=1, ddof=1)
        o = returns[:, ~mask].mean(axis=1) / returns[:, ~mask].std(axis=1, ddof=1)
        best = int(np.argmax(a))
        rank = 1 + int(np.sum((o < o[best]) | ((o == o[best]) & (np.arange(count) > best))))
        w = rank / (count + 1)
        logits.append(math.log(w / (1 - w)))
        inside.append(a[best])
        outside.append(o[best])
    return logits, inside, outside


def _cscv_of(returns: np.ndarray, blocks: int):
    size, extra = divmod(returns.shape[1], blocks)
    edges = np.cumsum([0] + [size + (b < extra) for b in range(blocks)])
    moments = []
    for b in range(blocks):
        x = returns[:, edges[b]:edges[b + 1]]
        mean = x.mean(axis=1)
        d = x - mean[:, None]
        moments.append(Moments(np.full(len(x), float(x.shape[1])), mean, (d ** 2).sum(1), (d ** 3).sum(1),
                               (d ** 4).sum(1), np.zeros(len(x))))
    return out_of_sample._cscv(moments, blocks, "sharpe", np.zeros(returns.shape[0]))


@pytest.mark.parametrize("edge, low, high", [(0.0, 0.3, 0.7), (0.004, 0.0, 0.05)])
def test_overfitting_of_noise_and_of_a_real_edge(edge, low, high):
    """Fifty trials of pure noise: the in-sample best is as likely as not to lag out of sample
    (PBO near 0.5). Give one of them a real edge and it wins out of sample too (PBO near 0)."""
    rng = np.random.default_rng(7)
    returns = rng.normal(0.0, 0.01, (50, 2400))
    returns[17] += edge
    got = _cscv_of(returns, 10)
    logits, inside, outside = _reference_cscv(returns, 10)
    assert got["splits"] == len(logits) == math.comb(10, 5)
    np.testing.assert_allclose(got["logits"], logits, rtol=0, atol=1e-12)
    assert low <= got["pbo"] <= high
    slope, intercept = np.polyfit(inside, outside, 1)
    assert got["slope"] == pytest.approx(slope, rel=1e-9) and got["intercept"] == pytest.approx(intercept, abs=1e-12)
    assert got["prob_oos_loss"] == np.mean(np.array(outside) < 0)


def test_overfitting_matches_the_returns_of_the_single_paths(bars):
    got = kestrel.overfitting(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                              blocks=8, periods_per_year=252, progress=False)
    paths = kestrel.sweeps.paths(bars, "boll", kestrel.sweeps.combinations(GRID), price="Close", open="Open",
                                 close="Close", account=ACCOUNT)
    returns = np.vstack([p["equity"].to_numpy()[1:] / p["equity"].to_numpy()[:-1] - 1.0 for p in paths])
    logits, inside, outside = _reference_cscv(returns, 8)
    np.testing.assert_allclose(got["logits"], logits, rtol=0, atol=1e-12)
    assert got["pbo"] == np.mean(np.array(logits) <= 0)
    assert got["slope"] == pytest.approx(np.polyfit(inside, outside, 1)[0], rel=1e-9)


def test_sweep_reports_the_probabilistic_and_deflated_sharpe(bars):
    out = kestrel.sweep(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                        periods_per_year=252, progress=False)
    assert out.columns[-2:] == ["psr", "dsr"]
    paths = kestrel.sweeps.paths(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT)
    sharpes = []
    for p in paths:
        e = p["equity"].to_numpy()
        r = e[1:] / e[:-1] - 1.0
        sharpes.append(r.mean() / r.std(ddof=1))
    for p, row in zip(paths, out.iter_rows(named=True)):
        psr, dsr = p.select(stats.probabilistic_sharpe("equity"),
                            stats.deflated_sharpe("equity", trials=out.height,
                                                  trial_variance=float(np.var(sharpes)))).row(0)
        assert row["psr"] == pytest.approx(psr, abs=1e-12) and row["dsr"] == pytest.approx(dsr, abs=1e-12)


@pytest.mark.parametrize("call, keywords, error, message", [
    ("walk_forward", dict(train=0, test=10), ValueError, "train must be at least 1 row"),
    ("walk_forward", dict(train="2y", test="1y"), ValueError, "need the time column"),
    ("walk_forward", dict(train=100, test="1y", time="Date"), ValueError, "all be numbers of rows or all be"),
    ("walk_forward", dict(train="2 years", test="1y", time="Date"), ValueError, "duration such as"),
    ("walk_forward", dict(train=100, test=50, select="max_drawdown_duration"), ValueError, "select must be one of"),
    ("walk_forward", dict(train=100, test=50, select="sortino", time="Date", risk_free=0.02), ValueError,
     "needs periods_per_year"),
    ("walk_forward", dict(train=1.5, test=50), TypeError, "train must be a number of rows"),
    ("overfitting", dict(blocks=7), ValueError, "blocks must be even"),
    ("overfitting", dict(blocks=34), ValueError, "blocks must be even"),
    ("overfitting", dict(blocks=24), ValueError, "splits"),
    ("overfitting", dict(metric="calmar"), ValueError, "metric must be one of"),
])
def test_bad_arguments_are_refused_before_any_work(bars, call, keywords, error, message):
    keywords = {"periods_per_year": 252, **keywords}
    if keywords.get("time"):
        keywords.pop("periods_per_year")
    with pytest.raises(error, match=message):
        getattr(kestrel, call)(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                               progress=False, **keywords)


def test_overfitting_needs_a_return_per_block(bars):
    with pytest.raises(ValueError, match="16 blocks need at least 16 returns"):
        kestrel.overfitting(bars.head(10), "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                            periods_per_year=252, progress=False)
