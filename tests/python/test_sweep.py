"""kestrel.sweep: every combination of a grid run as the single expressions run it, one row of
statistics each, in grid order, with the keywords checked before any work."""

from __future__ import annotations

import datetime
import math
import sys

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel.sweeps import paths
from frames import chunked, random_filters, random_walk, same
from models import sweep_reference

# The module: its batch budget and progress delay.
SWEEP = kestrel.sweeps

ACCOUNT = dict(init_cash=1_000_000, multiplier=10.0, leverage=2.0, slippage=0.5, c_rate=0.0003, blowup=True,
               commission_type="pct")
FILTERS = (pl.col("long_open"), pl.col("long_stop"), pl.col("short_open"), pl.col("short_stop"))

# Per strategy: the column it reads and a grid whose combinations share windows (and
# min_periods), with and without filters.
GRIDS = {
    "boll": ("price", {
        "params": [(6, 1.0, 0.0, None), (6, 1.5, 0.2, 2.5), (13, 1.0, 0.0, None)],
        "min_periods": [None, 3],
        "delay_open": [False, True],
        "zscore": [True],
        "filters": [None, FILTERS],
    }),
    "auto_boll": ("price", {
        "params": [(6, 1.0, 0.0), (6, 1.5, 0.3), (11, 1.0, 0.0)],
        "min_periods": [None, 4],
        "delay_open": [False, True],
        "filters": [None, FILTERS],
    }),
    "delay_boll": ("price", {
        "params": [(6, 1.5, 0.2, 0.8, None), (6, 1.2, 0.0, 0.6, 2.0), (9, 1.5, 0.2, 0.8, None)],
        "min_periods": [None, 3],
        "filters": [None, FILTERS],
    }),
    "auto_tangqian": ("price", {
        "params": [(5, 0.0, 0.5), (5, 0.2, 0.3), (10, 0.0, 0.5)],
        "min_periods": [None, 3],
        "filters": [None, FILTERS],
    }),
    "martingale": ("price", {
        "n": [5, 12],
        "init_pos": [0.1],
        "win_p_addup": [0.1],
        "take_profit": [0.5, 1.5],
        "b": [1.0],
        "filters": [None, FILTERS],
    }),
    "fix_time": ("score", {"n": [2, 5], "extend_time": [False, True], "filters": [None, FILTERS]}),
    "prob_threshold": ("score", {
        "thresholds": [(0.5, 0.0, -0.5, 0.0), (1.0, 0.2, -1.0, -0.2)],
        "per_hand": [0.5],
        "max_hand": [1.0, 2.0],
        "filters": [None, FILTERS],
    }),
}


def bars(seed: int, sizes=(70, 90, 40)) -> pl.DataFrame:
    """Two instruments' bars in one frame (their rows interleaved in blocks), every column in
    several chunks, prices with nulls, a score column and four filter columns."""
    rng = np.random.default_rng(seed)
    n = sum(sizes)
    close = random_walk(rng, n)
    open_ = [None if c is None else c + float(rng.normal(scale=0.3)) for c in close]
    price = [None if rng.random() < 0.05 else c for c in close]
    score = [None if rng.random() < 0.05 else float(v) for v in rng.normal(size=n)]
    symbol = ["a" if (i // 25) % 3 else "b" for i in range(n)]
    filters = random_filters(rng, n)
    names = ("long_open", "long_stop", "short_open", "short_stop")
    return pl.DataFrame([
        pl.Series("symbol", symbol),
        chunked("price", price, sizes, pl.Float64),
        chunked("open", [50.0 if v is None else v for v in open_], sizes, pl.Float64),
        chunked("close", [50.0 if v is None else v for v in close], sizes, pl.Float64),
        chunked("score", score, sizes, pl.Float64),
        *(chunked(name, list(column), sizes, pl.Boolean) for name, column in zip(names, filters)),
    ])


def run(sweeper, frame, strategy, grid, **extra):
    price, _ = GRIDS[strategy]
    return sweeper(frame, strategy, grid, price=price, open="open", close="close", account=ACCOUNT, **extra)


@pytest.mark.parametrize("by", [None, "symbol"])
@pytest.mark.parametrize("strategy, native", [*((s, True) for s in GRIDS), ("boll", False), ("prob_threshold", False)])
def test_every_combination_is_the_single_expressions(strategy, native, by, monkeypatch):
    """Positions and equity bit for bit those of one combination at a time; the statistics those
    of stats.summary on them; the table in the reference's order and layout. A small batch
    budget and call time make the grid run in several calls (or batches of queries, the path of a
    strategy without a native sweep), of sizes that change."""
    if not native:
        monkeypatch.setattr(SWEEP, "_has_native", lambda strategy: False)
    frame = bars(seed=len(strategy))
    _, grid = GRIDS[strategy]
    year = dict(periods_per_year=252.0, risk_free=0.02)
    expected, runs = run(sweep_reference, frame, strategy, grid, by=by, **year, paths=True)
    monkeypatch.setattr(SWEEP, "BATCH_VALUES", 3 * frame.height)
    monkeypatch.setattr(SWEEP, "FIRST_STEPS", 3 * frame.height)
    monkeypatch.setattr(SWEEP, "CALL_SECONDS", 1e-9)
    got = run(kestrel.sweep, frame, strategy, grid, by=by, **year, progress=False)
    got_paths = run(paths, frame, strategy, grid, by=by)

    # paths lists the combinations per grid order over the whole frame; the reference per
    # instrument, then grid order.
    keys = [None] if by is None else list(dict.fromkeys(frame[by]))
    k = 0
    for key in keys:
        for combination in got_paths:
            part = combination if key is None else combination.filter(pl.col(by) == key)
            pos, equity = runs[k]
            same(part["pos"].to_list(), pos.to_list())
            same(part["equity"].to_list(), equity.to_list())
            k += 1
    assert k == len(runs) == got.height

    compare_statistics(got, expected)
    filters = [None if c["filters"] is None else str(c["filters"]) for c in SWEEP.combinations(grid)]
    assert got["filters"].to_list() == filters * len(keys)


def compare_statistics(got: pl.DataFrame, expected: pl.DataFrame) -> None:
    """The same table, the statistics within 1e-12 relative (they may be computed another way)."""
    assert got.columns == expected.columns
    compared = [c for c in expected.columns if c != "filters"]
    assert got.select(compared).schema == expected.select(compared).schema
    for column in compared:
        # Probabilities to 1e-12 of one: deep in a tail, a last-bit change of the normal score
        # moves them by more than 1e-12 of themselves.
        tolerance = dict(abs=1e-12) if column in ("psr", "dsr") else dict(rel=1e-12, abs=1e-300)
        for g, e in zip(got[column].to_list(), expected[column].to_list()):
            if isinstance(e, float) and isinstance(g, float):
                assert (math.isnan(e) and math.isnan(g)) or g == pytest.approx(e, **tolerance), (column, g, e)
            else:
                assert g == e, (column, g, e)


# The native sweeps against the single expressions and stats.summary: the years from a time column
# (with a null time inside, and a span that ends on a null equity), the risk-free rate per period
# from those years, grids with shared windows (more combinations to a window than a pass runs side
# by side), an unscored combination, a NaN signal (null positions), an exit level and a chase
# level; without filters and with them (two native calls whose rows interleave in grid order).
NATIVE = {
    "boll": {
        "params": [(6, 1.0, 0.0, None), (6, 1.5, 0.2, 2.5), (13, 1.0, 0.0, None), (1, 0.5, 0.0, None)],
        "min_periods": [None, 3],
        "delay_open": [False, True],
        "zscore": [True, False],
        "close_signal": [0.0, float("nan")],
        "filters": [None, FILTERS],
    },
    "delay_boll": {
        "params": [(6, 1.5, 0.2, 0.8, None), (6, 1.2, 0.0, 0.6, 2.0), (6, 1.0, 0.1, 0.5, None),
                   (9, 1.5, 0.2, 0.8, None)],
        "min_periods": [None, 5],
        "close_signal": [0.0, float("nan")],
        "filters": [FILTERS, None],
    },
    "auto_boll": {
        "params": [(6, 1.0, 0.0), (6, 1.5, 0.3), (6, 0.8, 0.1), (11, 1.0, 0.0)],
        "min_periods": [None, 5],
        "pos_map": [None, ([-1, 1], [1.0, 0.5, 0.25])],
        "delay_open": [False, True],
        "close_signal": [0.0, float("nan")],
        "filters": [None, FILTERS],
    },
    "auto_tangqian": {
        "params": [(5, 0.0, 0.5), (5, 0.2, 0.3), (5, 0.1, 0.0), (10, 0.0, 0.5)],
        "min_periods": [None, 3],
        "pos_map": [None, ([-1, 1], [1.0, 0.5, 0.25])],
        "close_signal": [0.0, float("nan")],
        "filters": [None, FILTERS],
    },
    "martingale": {
        "n": [5, 12],
        "step": [None, 3],
        "init_pos": [0.1],
        "win_p_addup": [0.1, float("nan")],
        "take_profit": [0.5, 1.5],
        "b": [1.0],
        "filters": [None, FILTERS],
    },
    "fix_time": {
        "n": [2, 5],
        "pos_map": [None, ([-0.5, 0.5], [-1.0, 0.0, 1.0]), ([0.0], [-0.5, 0.5])],
        "extend_time": [False, True],
        "filters": [None, FILTERS],
    },
    "prob_threshold": {
        "thresholds": [(0.5, 0.0, -0.5, 0.0), (1.0, 0.2, -1.0, -0.2), (0.3, -0.1, -0.8, 0.1)],
        "per_hand": [0.5, 1.0],
        "max_hand": [1.0, 2.0],
        "filters": [None, FILTERS],
    },
}

DISTINCT = {"boll": 8, "delay_boll": 6, "auto_boll": 8, "auto_tangqian": 8, "martingale": 24, "fix_time": 12,
            "prob_threshold": 16}


@pytest.mark.parametrize("strategy", list(NATIVE))
@pytest.mark.parametrize("by", [None, "symbol"])
@pytest.mark.parametrize("year", [dict(periods_per_year=252.0, risk_free=0.02), dict(time="time", risk_free=0.02),
                                  dict(time="time"), dict(time="day"), dict(time="elapsed", risk_free=0.02)])
def test_native_sweep_is_stats_summary_of_the_single_paths(by, year, strategy, monkeypatch):
    frame = bars(seed=5)
    start = pl.datetime(2024, 1, 1)
    frame = frame.with_columns(time=pl.datetime_range(start, start + pl.duration(hours=frame.height - 1), "1h",
                                                      eager=True),
                               day=pl.date_range(pl.date(2024, 1, 1), pl.date(2024, 1, 1) + pl.duration(
                                   days=frame.height - 1), "1d", eager=True))
    # A Duration time (in milliseconds, from an origin of its own), as stats.summary takes it.
    frame = frame.with_columns(elapsed=(pl.col("time") - start + pl.duration(days=3)).cast(pl.Duration("ms")))
    frame = frame.with_columns(pl.when(pl.int_range(pl.len()) == 17).then(None).otherwise(pl.col(c)).name.keep()
                               for c in ("time", "day", "elapsed"))
    expected = run(sweep_reference, frame, strategy, NATIVE[strategy], by=by, **year)
    monkeypatch.setattr(SWEEP._Plan, "run", lambda *a: pytest.fail("the query path ran"))
    got = run(kestrel.sweep, frame, strategy, NATIVE[strategy], by=by, **year, progress=False)
    compare_statistics(got, expected)
    # Distinct statistics: the grid did not collapse into a few alike paths, and the filters
    # changed some combinations' results.
    assert got["sharpe"].drop_nulls().n_unique() > DISTINCT[strategy]
    with_filters = got.filter(pl.col("filters").is_not_null()).drop("filters")
    without = got.filter(pl.col("filters").is_null()).drop("filters")
    assert not with_filters.equals(without)


def test_grid_order_and_layout():
    """A dict grid is its cartesian product, the last key fastest; a list of dicts is taken in
    its order; tuple keywords become one List column; time reaches the statistics."""
    frame = bars(seed=7).with_columns(time=pl.datetime_range(pl.datetime(2024, 1, 1), pl.datetime(2024, 1, 1)
                                                             + pl.duration(hours=199), "1h", eager=True))
    grid = {"params": [(8, 1.0, 0.0, None), (4, 2.0, 0.5, 3.0)], "delay_open": [True, False], "zscore": [True]}
    out = run(kestrel.sweep, frame, "boll", grid, time="time", progress=False)
    assert out.columns[:3] == ["params", "delay_open", "zscore"]
    assert out.schema["params"] == pl.List(pl.Float64)
    assert out.select("params", "delay_open").rows() == [
        ([8.0, 1.0, 0.0, None], True), ([8.0, 1.0, 0.0, None], False),
        ([4.0, 2.0, 0.5, 3.0], True), ([4.0, 2.0, 0.5, 3.0], False)]
    assert out.schema["max_drawdown_duration"] == pl.Duration("ns")

    as_list = [dict(params=p, delay_open=d, zscore=True) for p, d in
               [((4, 2.0, 0.5, 3.0), False), ((8, 1.0, 0.0, None), True)]]
    listed = run(kestrel.sweep, frame, "boll", as_list, time="time", progress=False)
    assert listed.equals(out[[3, 0]])


def test_statistics_are_named_once():
    """The native sweep's struct fields (named on the native side), stats.summary's expressions and
    the sweep's columns are the one list SUMMARY_STATISTICS, in its order."""
    names = list(kestrel.stats.SUMMARY_STATISTICS)
    frame = bars(seed=3)
    native = frame.select(kestrel.sweep_boll(
        "price", "open", "close", params=[(5, 1.0, 0.0, None)], min_periods=[None], delay_open=[False],
        zscore=[True], long_signal=[1.0], short_signal=[-1.0], close_signal=[0.0], **ACCOUNT, periods_per_year=252))
    assert [f.name for f in native.schema["price"].fields] == [*names, "segments"]
    assert [e.meta.output_name() for e in kestrel.stats.summary("e", pos="p", periods_per_year=252)] == names
    assert [e.meta.output_name() for e in kestrel.stats.summary("e", periods_per_year=252)] == names[:-2]
    out = run(kestrel.sweep, frame, "boll", ONE, periods_per_year=252, progress=False)
    assert out.columns[-len(names) - 2:] == [*names, "psr", "dsr"]


ONE = {"params": [(5, 1.0, 0.0, None)], "delay_open": [False], "zscore": [True]}


@pytest.mark.parametrize("change, error, message", [
    (dict(strategy="bolll"), ValueError, "strategy must name one of kestrel's strategies (boll, auto_boll"),
    (dict(grid={"params": [(0, 1.0, 0.0, None)], "delay_open": [False], "zscore": [True]}), ValueError,
     "params[0] (window) must be >= 1, got 0"),
    (dict(grid={"params": [(5, 1.0, 0.0, None)], "delay_open": [False]}), TypeError,
     "missing a required argument: 'zscore'"),
    (dict(grid={**ONE, "widht": [1.0]}), TypeError, "unexpected keyword argument 'widht'"),
    (dict(grid={**ONE, "zscore": []}), ValueError, "grid['zscore'] is empty"),
    # A value checked once is not taken for another that only compares equal to it.
    (dict(grid={**ONE, "zscore": [True, 1]}), TypeError, "zscore must be True or False, got int 1"),
    (dict(grid={**ONE, "min_periods": [2, 2.0]}), TypeError, "min_periods must be an integer, got float 2.0"),
    (dict(grid=[]), ValueError, "grid is empty"),
    # Keywords that relate: checked wherever the grid makes them meet, whichever value comes first.
    (dict(grid={"params": [(5, 1.0, 0.0, None), (0, 1.0, 0.0, None)], "delay_open": [False], "zscore": [False, True]}),
     ValueError, "params[0] (window) must be >= 1, got 0"),
    (dict(strategy="prob_threshold", grid={"thresholds": [(0.5, 0.0, -0.5, 0.0)], "per_hand": [0.5, 2.0],
                                           "max_hand": [1.0]}),
     ValueError, "max_hand must be >= per_hand 2.0, got 1.0"),
    (dict(strategy="martingale", grid={"n": [5], "init_pos": [0.1], "take_profit": [0.5], "b": [1.0],
                                       "pos_mul": [None], "win_p_addup": [0.1, None]}), ValueError,
     "give exactly one of win_p_addup and pos_mul, got win_p_addup=None, pos_mul=None"),
    (dict(strategy="delay_boll", grid=[{"params": (6, 1.5, 0.2, 0.8, None)}, {"params": (6, 1.5, 0.2, 1.8, None)}]),
     ValueError, "delay_width"),
    (dict(grid=[{"params": (5, 1.0, 0.0, None), "delay_open": False, "zscore": True}, {"zscore": True}]),
     ValueError, "grid[1] names keywords ['zscore']"),
    (dict(account={**ACCOUNT, "init_cash": 1e6}), TypeError, "init_cash must be an integer, got float 1000000.0"),
    (dict(account={k: v for k, v in ACCOUNT.items() if k != "c_rate"}), TypeError,
     "missing a required argument: 'c_rate'"),
    (dict(periods_per_year=None), ValueError, "summary needs the length of a year"),
    (dict(periods_per_year=-1.0), ValueError, "periods_per_year must be above 0 and finite, got -1.0"),
    (dict(price="nope"), ValueError, "price names no column of the frame: 'nope'"),
    (dict(by="nope"), ValueError, "by names no column of the frame: 'nope'"),
    # The time column, as the statistics check it: its type, and its order within each instrument.
    (dict(time="price"), ValueError, "time column 'price' must be a Date, Datetime or Duration, got Float64"),
    (dict(time="step"), ValueError, "time column 'step' must be a Date, Datetime or Duration, got UInt32"),
    (dict(time="stamp", by="symbol"), ValueError, "time column 'stamp' is not in ascending order (within each group)"),
])
def test_keywords_are_checked_before_any_work(change, error, message, monkeypatch):
    """Wrong keywords fail with the single functions' messages, before a batch runs."""
    monkeypatch.setattr(SWEEP._Plan, "run", lambda *a: pytest.fail("a batch ran"))
    call = dict(strategy="boll", grid=ONE, price="price", open="open", close="close", account=ACCOUNT,
                periods_per_year=252.0, progress=False)
    call.update(change)
    frame, strategy, grid = bars(seed=1), call.pop("strategy"), call.pop("grid")
    # A step count, and times in order across the frame but one step back within symbol 'a'.
    stamps = [datetime.datetime(2020, 1, 1) + datetime.timedelta(days=i) for i in range(frame.height)]
    stamps[30] = stamps[0]
    frame = frame.with_columns(pl.Series("step", range(frame.height), dtype=pl.UInt32), pl.Series("stamp", stamps))
    with pytest.raises(error) as raised:
        kestrel.sweep(frame, strategy, grid, **call)
    assert message in str(raised.value)


@pytest.mark.parametrize("progress, after, shown", [(True, 0.0, True), (False, 0.0, False), (True, 60.0, False)])
def test_progress_line(progress, after, shown, monkeypatch, capsys):
    """The progress line goes to stderr, only once the sweep has run long enough, and never with
    progress=False; the result does not depend on it."""
    monkeypatch.setattr(SWEEP, "PROGRESS_AFTER", after)
    frame = bars(seed=3)
    out = kestrel.sweep(frame, "boll", ONE, price="price", open="open", close="close", account=ACCOUNT,
                        periods_per_year=252.0, progress=progress)
    captured = capsys.readouterr()
    assert captured.out == ""
    assert ("1/1 combinations" in captured.err) == shown
    assert out.height == 1


def test_related_keywords_are_checked_per_combination_they_meet_in():
    """A list grid whose related keywords are each valid where they meet runs (its values would
    fail if paired otherwise), with the single expressions' results."""
    frame = bars(seed=4)
    year = dict(periods_per_year=252.0)
    grids = {
        "boll": [dict(params=(0, 1.0, 0.0, None), delay_open=False, zscore=False),
                 dict(params=(5, 1.0, 0.0, None), delay_open=True, zscore=True)],
        "prob_threshold": [dict(thresholds=(0.5, 0.0, -0.5, 0.0), per_hand=2.0, max_hand=3.0),
                           dict(thresholds=(1.0, 0.2, -1.0, -0.2), per_hand=0.5, max_hand=1.0)],
    }
    for strategy, grid in grids.items():
        expected = run(sweep_reference, frame, strategy, grid, **year)
        compare_statistics(run(kestrel.sweep, frame, strategy, grid, **year, progress=False), expected)


# A sweep of some tens of seconds that announces its first native call on stdout; prints what it returns.
INTERRUPTED = """
import signal, sys
import numpy as np
import polars as pl
import kestrel

signal.signal(signal.SIGINT, signal.default_int_handler)  # a child started with SIGINT ignored
plan = kestrel.sweeps._Plan
native = plan.run_native

def announced(self, *args):
    print("running", flush=True)
    plan.run_native = native
    return native(self, *args)

plan.run_native = announced
close = 3000.0 * np.exp(np.cumsum(np.random.default_rng(1).normal(0.0, 1e-3, 60_000)))
frame = pl.DataFrame({"open": close, "close": close})
grid = {"params": [(w, o, 0.0, None) for w in range(5, 105) for o in (0.5, 1.0, 1.5, 2.0)],
        "min_periods": [None, *range(2, 50)], "delay_open": [False, True], "zscore": [True]}
out = kestrel.sweep(frame, "boll", grid, price="close", open="open", close="close", periods_per_year=252.0,
                    account=dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0,
                                 blowup=True, commission_type="pct"), progress=False)
print("returned", out.height, flush=True)
"""


def test_ctrl_c_stops_a_native_sweep():
    """SIGINT during the native calls ends the sweep with KeyboardInterrupt and no result, long
    before it would have finished (the bound only tells a stop from running on)."""
    import os
    import signal
    import subprocess

    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "running\n", child.communicate()[1]
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)
    finally:
        child.kill()
    assert child.returncode != 0
    assert "KeyboardInterrupt" in err
    assert "returned" not in out


def test_docstring_example():
    import doctest

    assert doctest.testmod(SWEEP).failed == 0


# The native expressions' own calls (kestrel.sweep checks every combination as the single
# expression first).
NATIVE_CALLS = {
    "sweep_boll": dict(params=[(5, 1.0, 0.0, None), (5, 2.0, 0.0, None)], min_periods=[None, None],
                       delay_open=[False, False], zscore=[True, True], long_signal=[1.0, 1.0],
                       short_signal=[-1.0, -1.0], close_signal=[0.0, 0.0]),
    "sweep_delay_boll": dict(params=[(5, 1.5, 0.2, 0.8, None), (5, 1.2, 0.0, 0.6, 2.0)], min_periods=[None, None],
                             long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0], close_signal=[0.0, 0.0]),
    "sweep_auto_boll": dict(params=[(5, 1.0, 0.0), (5, 1.5, 0.3)], min_periods=[None, None], pos_map=[None, None],
                            delay_open=[False, True], long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0],
                            close_signal=[0.0, 0.0]),
    "sweep_auto_tangqian": dict(params=[(5, 0.0, 0.5), (5, 0.2, 0.3)], min_periods=[None, None],
                                pos_map=[None, None], long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0],
                                close_signal=[0.0, 0.0]),
    "sweep_martingale": dict(n=[5, 8], step=[None, 2], init_pos=[0.1, 0.1], win_p_addup=[0.1, None],
                             pos_mul=[None, 2.0], take_profit=[0.5, 0.5], b=[1.0, 1.0], stop_loss_m=[None, None]),
    "sweep_fix_time": dict(n=[2, 5], pos_map=[None, ([0.0], [-1.0, 1.0])], extend_time=[False, True]),
    "sweep_prob_threshold": dict(thresholds=[(0.5, 0.0, -0.5, 0.0), (1.0, 0.2, -1.0, -0.2)], per_hand=[0.5, 0.5],
                                 max_hand=[1.0, 2.0]),
}


@pytest.mark.parametrize("name, change, error, message", [
    ("sweep_boll", dict(zscore=[True]), pl.exceptions.ComputeError,
     "every per-combination keyword needs one entry per combination (2 params), got 1"),
    ("sweep_boll", dict(params=[(0, 1.0, 0.0, None), (5, 1.0, 0.0, None)]), pl.exceptions.ComputeError,
     "window must be at least 1 with zscore"),
    ("sweep_boll", dict(periods_per_year=None), ValueError, "sweep_boll needs the length of a year"),
    ("sweep_boll", dict(params=[]), ValueError, "params must hold at least 1 values"),
    ("sweep_delay_boll", dict(close_signal=[0.0]), pl.exceptions.ComputeError,
     "every per-combination keyword needs one entry per combination (2 params), got 1"),
    ("sweep_delay_boll", dict(params=[(5, 1.5, 0.2, 0.8, None), (5, 1.0, 0.2, 1.2, None)]),
     pl.exceptions.ComputeError, "delay_width should be greater than stop_width and less than open_width"),
    ("sweep_delay_boll", dict(params=[(5, 1.5, 0.2, 0.8, None), (5, 1.5, 0.2, 0.8, 1.0)]), pl.exceptions.ComputeError,
     "open_width should be less than chase_param"),
    ("sweep_delay_boll", dict(periods_per_year=None), ValueError, "sweep_delay_boll needs the length of a year"),
    ("sweep_delay_boll", dict(periods_per_year=-1.0), ValueError, "periods_per_year"),
    ("sweep_auto_boll", dict(delay_open=[False]), pl.exceptions.ComputeError,
     "every per-combination keyword needs one entry per combination (2 params), got 1"),
    ("sweep_auto_boll", dict(pos_map=[None, ([1], [1.0])]), ValueError, "pos_map must hold one factor more than bounds"),
    ("sweep_auto_boll", dict(periods_per_year=None), ValueError, "sweep_auto_boll needs the length of a year"),
    ("sweep_auto_boll", dict(filters=FILTERS[:3]), ValueError, "filters must be four Boolean expressions"),
    ("sweep_boll", dict(filters=(*FILTERS[:3], pl.col("price"))), pl.exceptions.ComputeError,
     "invalid series dtype: expected `Boolean`, got `f64` for series with name `price`"),
    ("sweep_auto_tangqian", dict(pos_map=[None]), pl.exceptions.ComputeError,
     "every per-combination keyword needs one entry per combination (2 params), got 1"),
    ("sweep_auto_tangqian", dict(params=[(0, 0.0, 0.5), (5, 0.2, 0.3)]), ValueError,
     "params[0][0] (window) must be >= 1, got 0"),
    ("sweep_auto_tangqian", dict(pos_map=[None, ([1], [1.0])]), ValueError,
     "pos_map must hold one factor more than bounds"),
    ("sweep_auto_tangqian", dict(periods_per_year=None), ValueError, "sweep_auto_tangqian needs the length of a year"),
    # What the single strategies refuse in the native code, the sweeps refuse there with the same words.
    ("sweep_martingale", dict(pos_mul=[None, None]), pl.exceptions.ComputeError,
     "win_p_addup and pos_mul should be exclusive"),
    ("sweep_martingale", dict(b=[1.0]), pl.exceptions.ComputeError,
     "every per-combination keyword needs one entry per combination (2 params), got 1"),
    ("sweep_martingale", dict(n=[5, 0]), ValueError, "n[1] must be >= 1, got 0"),
    ("sweep_fix_time", dict(pos_map=[None, ([0.0, 1.0], [-1.0, 1.0])]), pl.exceptions.ComputeError,
     "bound vec length should be pos vec length - 1"),
    ("sweep_fix_time", dict(periods_per_year=None), ValueError, "sweep_fix_time needs the length of a year"),
    ("sweep_prob_threshold", dict(per_hand=[0.5, 3.0]), pl.exceptions.ComputeError,
     "hand per signal should be less than or equal to max hand"),
    ("sweep_prob_threshold", dict(thresholds=[(0.5, 0.0, -0.5, 0.0), (0.0, 0.2, -1.0, -0.2)]),
     pl.exceptions.ComputeError, "long open thres should be greater than long stop thres"),
])
def test_native_sweep_refuses_keywords_it_cannot_use(name, change, error, message):
    call = dict(NATIVE_CALLS[name], **ACCOUNT, periods_per_year=252.0)
    call.update(change)
    with pytest.raises(error) as raised:
        bars(seed=2).select(getattr(kestrel, name)("price", "open", "close", **call))
    assert message in str(raised.value)


@pytest.mark.parametrize("close", [-math.inf, math.inf, math.nan])
@pytest.mark.parametrize("row", [12, 19])
def test_native_summary_of_a_non_finite_close_is_stats_summary(close, row, monkeypatch):
    """A short held through an infinite or NaN close: the equity turns infinite (a return of +inf,
    whose Sortino ratio is +inf), -inf or NaN on that row, on the last row or before null rows.
    The native statistics are those of stats.summary on the same path (finite ones within the last
    bits, as compare_statistics takes them), non-finite ones exactly."""
    n = 20
    prices = [100.0 + 0.5 * ((i * 7) % 5) - 0.1 * i for i in range(n)]
    frame = pl.DataFrame({"score": [-2.0] * n, "open": prices,
                          "close": [close if i == row else p for i, p in enumerate(prices)]})
    grid = {"params": [(2, 1.0, 0.0, None)], "delay_open": [False], "zscore": [False]}
    account = dict(init_cash=1_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=False,
                   commission_type="pct")
    call = dict(price="score", open="open", close="close", account=account)
    year = dict(periods_per_year=252.0, risk_free=0.01)
    path = paths(frame, "boll", grid, **call)[0]
    monkeypatch.setattr(SWEEP._Plan, "run", lambda *a: pytest.fail("the query path ran"))
    got = kestrel.sweep(frame, "boll", grid, **call, **year, progress=False)
    expected = path.select(kestrel.stats.summary("equity", pos="pos", **year))
    for name in expected.columns:
        g, e = got[name][0], expected[name][0]
        if isinstance(e, float) and math.isfinite(e):
            assert g == pytest.approx(e, rel=1e-12), name
        elif isinstance(e, float) and math.isnan(e):
            assert isinstance(g, float) and math.isnan(g), (name, g)
        else:
            assert g == e, (name, g, e)
