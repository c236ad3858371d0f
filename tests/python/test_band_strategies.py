"""kestrel.auto_boll, delay_boll and auto_tangqian in real Polars: the state machines, the sizing,
filters, inputs and errors."""

from __future__ import annotations

import math
import random
from pathlib import Path
import resource

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from kestrel._plugin import call
from frames import random_filters, random_walk
from models import band_positions, band_scores, channel_scored, sizing

DATA = Path(__file__).resolve().parents[2] / "data"

NULL = None
NAN = float("nan")
T, F = True, False
FILTER_NAMES = ("lo", "ls", "so", "ss")
SIGNALS = dict(long_signal=1.0, short_signal=-1.0, close_signal=0.0)


def run(name, values, dtype=pl.Float64, filters=None, **kw):
    """Runs strategy `name` over `values` (and optional filter lists long_open, long_stop,
    short_open, short_stop) with BASE[name] updated by `kw`; returns the positions as a list."""
    kw = {**BASE[name], **kw}
    data = {"x": pl.Series(values, dtype=dtype)}
    if filters is not None:
        for column, values_ in zip(FILTER_NAMES, filters):
            data[column] = pl.Series(values_, dtype=pl.Boolean)
    out = pl.DataFrame(data).select(
        getattr(kestrel, name)("x", filters=FILTER_NAMES if filters is not None else None, **kw))
    assert dict(out.schema) == {"x": pl.Float64}
    return out["x"].to_list()


# ---------------------------------------------------------------------------------------------
# Prices that produce chosen scores. With min_periods = window the first window - 1 rows are not
# scored (the previous score is still 0.0 when the chosen scores start); each later price is
# solved by bisection so that its rolling z-score is the chosen one (to ~1e-11, far from every
# level the scenarios test).

WINDOW = 10


def _last_zscore(window_values):
    n = len(window_values)
    s1, s2 = sum(window_values), sum(v * v for v in window_values)
    m = s1 / n
    return (window_values[-1] - m) / math.sqrt((s2 / n - m * m) * n / (n - 1))


def prices_for(scores, seed=0):
    rng = random.Random(seed)
    prices = [100.0 + rng.uniform(-1.0, 1.0) for _ in range(WINDOW - 1)]
    for z in scores:
        before = prices[-(WINDOW - 1):]
        lo, hi = min(before) - 1e4, max(before) + 1e4
        for _ in range(200):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if _last_zscore(before + [mid]) < z else (lo, mid)
        prices.append((lo + hi) / 2)
    return prices


def scored_run(name, scores, filters=None, **kw):
    """Positions of the rows carrying `scores`; filters are given for those rows only."""
    if filters is not None:
        filters = tuple([None] * (WINDOW - 1) + list(f) for f in filters)
    got = run(name, prices_for(scores), filters=filters, min_periods=WINDOW, **kw)
    assert got[:WINDOW - 1] == [kw.get("close_signal", 0.0)] * (WINDOW - 1)
    return got[WINDOW - 1:]


# One working keyword set per strategy.
BASE = {
    "auto_boll": dict(params=(WINDOW, 2.0, 0.5), min_periods=None, pos_map=None, delay_open=False, **SIGNALS),
    "delay_boll": dict(params=(WINDOW, 2.0, 0.5, 1.0, None), min_periods=None, **SIGNALS),
    "auto_tangqian": dict(params=(WINDOW, 0.5, 0.5), min_periods=None, pos_map=None, **SIGNALS),
}
NAMES = tuple(BASE)


def reference(name, values, filters=None, **kw):
    """The reference model's positions (tests/python/models.py) for BASE[name] updated by `kw`."""
    return band_positions(name, values, filters, **{**BASE[name], **kw})


# ---------------------------------------------------------------------------------------------
# auto_boll


def test_auto_boll_sizes_from_recent_trades():
    # Default map, memory 0, 0, 0: the first long is 0.5 (here of long_signal 2.0: 1.0).
    got = scored_run("auto_boll", [0.0, 2.1, 1.0], params=(WINDOW, 2.0, 0.5), delay_open=False,
                     long_signal=2.0, short_signal=-1.0, close_signal=0.0)
    assert got == [0.0, 1.0, 1.0]
    # A losing long (closed lower than it opened), then a losing short: balance -2 sizes 0.75.
    scores = [0.0, 2.1, 0.3, -2.1, -0.3, 2.1]
    prices = prices_for(scores)
    kw = dict(params=(WINDOW, 2.0, 0.5), min_periods=WINDOW, delay_open=False, **SIGNALS)
    got = run("auto_boll", prices, **kw)[WINDOW - 1:]
    assert prices[WINDOW + 1] < prices[WINDOW] and prices[WINDOW + 3] > prices[WINDOW + 2]
    assert got == [0.0, 0.5, 0.0, -0.5, 0.0, 0.75]


def test_auto_boll_single_bound_map():
    # bounds (0): K = 0, the memory holds the latest return only. Balance 0 -> 2.0; after a
    # losing trade -1 -> 1.0.
    got = scored_run("auto_boll", [0.0, 2.1, 0.3, 2.1], params=(WINDOW, 2.0, 0.5), pos_map=([0], [1.0, 2.0]),
                     delay_open=False, **SIGNALS)
    assert got == [0.0, 2.0, 0.0, 1.0]


def test_auto_boll_reversal_records_no_trade():
    # long -> short directly (the long lost), then the short is closed at a loss. Had the
    # reversal recorded the long's loss, the next long would see a balance of -2 (0.75).
    scores = [0.0, 2.1, -2.1, -0.3, 2.1]
    prices = prices_for(scores)
    assert prices[WINDOW + 1] < prices[WINDOW] and prices[WINDOW + 2] > prices[WINDOW + 1]
    got = run("auto_boll", prices, params=(WINDOW, 2.0, 0.5), min_periods=WINDOW, delay_open=False, **SIGNALS)
    assert got[WINDOW - 1:] == [0.0, 0.5, -0.5, 0.0, 0.5]


def test_auto_boll_nan_size_is_null_until_closed():
    # A balance below 1 sizes NaN. A NaN position is on no side, so only a closing test moves
    # it (0.3 falls through 0.5); the return recorded then is NaN, which counts as 0, so the
    # next opening is NaN again.
    got = scored_run("auto_boll", [0.0, 2.1, 2.5, 0.3, 2.1], params=(WINDOW, 2.0, 0.5),
                     pos_map=([1], [NAN, 1.0]), delay_open=False, **SIGNALS)
    assert got == [0.0, None, None, 0.0, None]


def test_auto_boll_delay_open():
    # Beyond the level without crossing it (the previous score is already above): only with
    # delay_open does the second row open.
    kw = dict(params=(WINDOW, 2.0, 0.5), **SIGNALS)
    filters = ([F, T], [F, F], [T, T], [F, F])
    assert scored_run("auto_boll", [2.1, 2.2], filters=filters, delay_open=False, **kw) == [0.0, 0.0]
    assert scored_run("auto_boll", [2.1, 2.2], filters=filters, delay_open=True, **kw) == [0.0, 0.5]


# ---------------------------------------------------------------------------------------------
# delay_boll

DELAY = dict(params=(WINDOW, 2.0, 0.5, 1.0, None), **SIGNALS)

DELAY_SCENARIOS = [
    # id, scores, options, filters (lo, ls, so, ss) or None, expected
    ("worked-example", [0.3, 2.2, 1.6, 0.9, 0.7, 0.4], {}, None, [0, 0, 0, 1, 1, 0]),
    ("short-side-mirror", [-0.3, -2.2, -1.6, -0.9, -0.7, -0.4], {}, None, [0, 0, 0, -1, -1, 0]),
    # Armed, the score jumps from above 1.0 to at most 0.5: enters long and closes on one row.
    ("enter-and-close-one-row", [0.3, 2.2, 1.6, 0.4, 0.2], {}, None, [0, 0, 0, 0, 0]),
    # From below -0.5 to at least the chase level 2.5: long by the chase, closed by the lower
    # crossing test on the same row.
    ("chase-then-lower-crossing", [-0.8, 2.6], {"params": (WINDOW, 2.0, 0.5, 1.0, 2.5)}, None, [0, 0]),
    ("chase-enters-at-once", [0.3, 2.6, 2.7], {"params": (WINDOW, 2.0, 0.5, 1.0, 2.5)}, None, [0, 1, 1]),
    # The row that arms runs no entry test: 2.2 after -1.5 would pass the short entry test
    # (and be closed at once, disarming); instead it stays armed and 0.9 enters long.
    ("arming-row-runs-no-entry", [-1.5, 2.2, 0.9], {}, None, [0, 0, 1]),
    # Long forbidden when the score first exceeds 2.0: arms on a later row still above it.
    ("long-open-gates-arming", [0.3, 2.2, 2.1, 0.9], {}, ([T, F, T, T], [F] * 4, [T] * 4, [F] * 4),
     [0, 0, 0, 1]),
    ("long-open-gates-entry", [0.3, 2.2, 2.1, 0.9], {}, ([T, F, T, F], [F] * 4, [T] * 4, [F] * 4),
     [0, 0, 0, 0]),
    # An armed flat position is not closed by a force.
    ("armed-flat-ignores-stops", [2.2, 1.8, 0.9], {}, ([T] * 3, [F, T, F], [T] * 3, [F, T, F]), [0, 0, 1]),
    ("long-stop-closes-short", [-2.2, -0.9, -0.8], {}, ([T] * 3, [F, F, T], [T] * 3, [F] * 3), [0, -1, 0]),
]


@pytest.mark.parametrize("scores,options,filters,expected", [s[1:] for s in DELAY_SCENARIOS],
                         ids=[s[0] for s in DELAY_SCENARIOS])
def test_delay_boll_rules(scores, options, filters, expected):
    got = scored_run("delay_boll", scores, filters=filters, **{**DELAY, **options})
    assert got == [float(e) for e in expected]


def test_delay_boll_nan_price_holds_the_position_while_in_the_window():
    prices = prices_for([0.3, 2.2, 0.9])  # long at the end
    prices += [NAN] + prices_for([0.3, -2.2, -0.9, 2.5, 0.7], seed=1)
    got = run("delay_boll", prices, min_periods=WINDOW, **DELAY)
    nan_row = prices.index(next(p for p in prices if math.isnan(p)))
    # Held long while the NaN is in the window, then scored again as with a null there.
    assert got[WINDOW - 1:nan_row + WINDOW] == [0.0, 0.0, 1.0] + [1.0] * WINDOW
    assert got == reference("delay_boll", prices, min_periods=WINDOW)


# ---------------------------------------------------------------------------------------------
# auto_tangqian

TQ = dict(pos_map=None, **SIGNALS)


def test_auto_tangqian_worked_example():
    got = run("auto_tangqian", [10, 11, 12, 13, 14], params=(3, 0.0, 0.5), min_periods=3, **TQ)
    assert got == [0.0, 0.0, 0.0, 0.5, 0.5]


TQ_SCENARIOS = [
    # id, prices, params, min_periods, expected
    ("constant-prices", [5.0] * 6, (3, 0.0, 0.5), 2, [0] * 6),
    # open_width 0: a price equal to the previous top opens long (the test is >=).
    ("open-at-the-top", [10.0, 12.0, 11.0, 12.0], (3, 0.0, 0.5), 2, [0, 0, 0, 0.5]),
    # Long, then the price drops below the bottom: short in one row, the memory unchanged (the
    # short is sized from balance 0 again).
    ("long-turns-short", [10.0, 12.0, 11.0, 12.0, 9.0], (3, 0.0, 0.5), 2, [0, 0, 0, 0.5, -0.5]),
    # The closing level: long at 13, channel score 2.0 there; at 12.2 it falls to at most 0.5.
    ("closes-through-stop", [10.0, 11.0, 12.0, 13.0, 13.1, 12.2], (3, 0.0, 0.5), 3, [0, 0, 0, 0.5, 0.5, 0]),
    # The default min_periods is window // 2 (5) even when the column is shorter than the
    # window: the channel of row 4 (from rows 0 to 3) does not exist yet, the one of row 5 does.
    ("default-min-periods-from-window", [10.0, 11.0, 12.0, 13.0, 14.0, 15.0], (10, 0.0, 0.5), None,
     [0, 0, 0, 0, 0, 0.5]),
    ("null-rows-carry", [10.0, 11.0, 12.0, 13.0, None, 14.0, None], (3, 0.0, 0.5), 3, [0, 0, 0, 0.5, 0.5, 0.5, 0.5]),
]


@pytest.mark.parametrize("prices,params,min_periods,expected", [s[1:] for s in TQ_SCENARIOS],
                         ids=[s[0] for s in TQ_SCENARIOS])
def test_auto_tangqian_rules(prices, params, min_periods, expected):
    got = run("auto_tangqian", prices, params=params, min_periods=min_periods, **TQ)
    assert got == [float(e) for e in expected]
    assert got == reference("auto_tangqian", prices, params=params, min_periods=min_periods)


@pytest.mark.parametrize("bad", [NAN, float("inf"), float("-inf")])
def test_auto_tangqian_non_finite_price_holds_the_position_while_in_the_window(bad):
    # Neither the spread's window (rows 150 to 161) nor the channel's (rows 151 to 162) is
    # scored while it holds the value; trading resumes after.
    rng = np.random.default_rng(8)
    walk = list(np.cumsum(rng.normal(size=300)) + 100.0)
    walk[150] = bad
    got = run("auto_tangqian", walk, params=(12, 0.2, 0.3), **TQ)
    assert len(set(got[:150])) > 2
    assert got[150:163] == [got[149]] * 13
    assert len(set(got[163:])) > 1
    assert got == reference("auto_tangqian", walk, params=(12, 0.2, 0.3))


def test_orcl_nan_close_spoils_twenty_rows_of_scores():
    # One NaN close in twenty years of daily bars: the rows whose window holds it are not
    # scored, and every band strategy trades again once it has left (summed into the running
    # sums, it would freeze the position for the remaining 4,935 rows).
    closes = pl.read_csv(DATA / "orcl-1995-2014.csv")["Close"].to_list()
    closes[100] = NAN
    for name, kw in (("auto_boll", dict(params=(20, 2.0, 0.5))), ("delay_boll", dict(params=(20, 2.0, 0.5, 1.0, None))),
                     ("auto_tangqian", dict(params=(20, 0.5, 0.5)))):
        got = run(name, closes, **kw)
        assert got == reference(name, closes, **kw), name
        assert len(set(got[121:])) > 2, name
    boll = pl.DataFrame({"p": closes}).select(kestrel.boll(
        "p", params=(20, 2.0, 0.5, None), delay_open=False, zscore=True, **SIGNALS))["p"].to_list()
    assert boll == band_positions("boll", closes, params=(20, 2.0, 0.5, None), **SIGNALS)
    assert len(set(boll[120:])) == 3


# ---------------------------------------------------------------------------------------------
# Shared rules: sizing map checks, filters, driving types, chunks and groups.

MAP_ERRORS = [
    (([-1, 1], []), "pos vec should not be empty"),
    (([-1, 1], [1.0, 0.5]), "trades num vec length should be pos vec length - 1"),
    (([], [1.0]), "trades num vec should not be empty"),
    (([-2147483648], [1.0, 2.0]), "trades num vec should not hold -2147483648"),
]


@pytest.mark.parametrize("name", ["auto_boll", "auto_tangqian"])
@pytest.mark.parametrize("pos_map,message", MAP_ERRORS)
def test_pos_map_errors(name, pos_map, message):
    # The library is called directly: the Python functions refuse these maps themselves.
    with pytest.raises(pl.exceptions.ComputeError, match=f"the plugin failed with message: {message}(\n|$)"):
        frame().select(call(name, ["x"], {**BASE[name], "pos_map": pos_map}))


@pytest.mark.parametrize("params,message", [
    ((WINDOW, 2.0, 0.5, 2.0, None), "delay_width should be greater than stop_width and less than open_width"),
    ((WINDOW, 2.0, 0.5, 0.5, None), "delay_width should be greater than stop_width and less than open_width"),
    ((WINDOW, 2.0, 0.5, NAN, None), "delay_width should be greater than stop_width and less than open_width"),
    ((WINDOW, 2.0, 1.5, 1.0, None), "delay_width should be greater than stop_width and less than open_width"),
    ((WINDOW, 2.0, 0.5, 1.0, 2.0), "open_width should be less than chase_param"),
    ((WINDOW, 2.0, 0.5, 1.0, NAN), "open_width should be less than chase_param"),
    # Checked before the window is used (the library is called directly: the Python function
    # refuses a zero window itself).
    ((0, 2.0, 0.5, 3.0, None), "delay_width should be greater than stop_width and less than open_width"),
])
def test_delay_boll_width_errors(params, message):
    with pytest.raises(pl.exceptions.ComputeError, match=f"the plugin failed with message: {message}(\n|$)"):
        frame().select(call("delay_boll", ["x"], {**BASE["delay_boll"], "params": params}))


def test_huge_trade_memory_is_free():
    # K = 2147483647: the starting zeros are a count, not 2^31 stored returns.
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rng = np.random.default_rng(2)
    walk = list(np.cumsum(rng.normal(size=20_000)) + 100.0)
    pos_map = ([-2147483647, 0, 2147483647], [1.0, 0.5, 0.25, 0.125])
    for name in ("auto_boll", "auto_tangqian"):
        got = run(name, walk, **{**BASE[name], "pos_map": pos_map})
        assert got == reference(name, walk, pos_map=pos_map)
        assert len(set(got)) > 3
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 64 * 1024


@pytest.mark.parametrize("name", NAMES)
def test_nan_and_null_prices(name):
    rng = np.random.default_rng(4)
    walk = random_walk(rng, 200, null_rate=0.2)
    walk[0] = None
    walk[1] = NAN
    # The NaN at row 1 spoils only the windows that hold it.
    got = run(name, walk)
    assert got == reference(name, walk)
    assert len(set(got)) > 1
    walk[1] = 51.0
    got = run(name, walk)
    assert got == reference(name, walk)
    assert len(set(got)) > 1


# Filters: each column true, false and null on the row where it matters, the other three
# neutral. Rows carry scores for the band strategies, prices for the channel.
FILTER_CASES = [
    # name, column, values (scores or prices), outcome of the last row for True / False / None
    ("auto_boll", "lo", [0.0, 2.1], {T: 0.5, F: 0.0, None: 0.5}),
    ("auto_boll", "so", [0.0, -2.1], {T: -0.5, F: 0.0, None: -0.5}),
    ("auto_boll", "ls", [0.0, -2.1, -2.0], {T: 0.0, F: -0.5, None: -0.5}),
    ("auto_boll", "ss", [0.0, 2.1, 2.2], {T: 0.0, F: 0.5, None: 0.5}),
    ("delay_boll", "lo", [2.2, 0.9], {T: 1.0, F: 0.0, None: 1.0}),
    ("delay_boll", "so", [-2.2, -0.9], {T: -1.0, F: 0.0, None: -1.0}),
    ("delay_boll", "ls", [2.2, 0.9, 0.8], {T: 0.0, F: 1.0, None: 1.0}),
    ("delay_boll", "ss", [2.2, 0.9, 0.8], {T: 0.0, F: 1.0, None: 1.0}),
    ("auto_tangqian", "lo", [10.0, 12.0, 11.0, 12.0], {T: 0.5, F: 0.0, None: 0.5}),
    ("auto_tangqian", "so", [12.0, 10.0, 11.0, 10.0], {T: -0.5, F: 0.0, None: -0.5}),
    ("auto_tangqian", "ls", [10.0, 12.0, 11.0, 12.0, 12.1], {T: 0.0, F: 0.5, None: 0.5}),
    ("auto_tangqian", "ss", [12.0, 10.0, 11.0, 10.0, 9.9], {T: 0.0, F: -0.5, None: -0.5}),
]


@pytest.mark.parametrize("name,column,values,outcomes", FILTER_CASES)
@pytest.mark.parametrize("value", [True, False, None])
def test_filter_readings(name, column, values, outcomes, value):
    n = len(values)
    neutral = {"lo": True, "ls": False, "so": True, "ss": False}
    cols = {c: [v] * n for c, v in neutral.items()}
    cols[column][-1] = value
    filters = tuple(cols[c] for c in FILTER_NAMES)
    if name == "auto_tangqian":
        got = run(name, values, filters=filters, params=(3, 0.0, 0.5), min_periods=2, **TQ)
    else:
        kw = {k: v for k, v in BASE[name].items() if k != "min_periods"}
        got = scored_run(name, values, filters=filters, **kw)
    assert got[-1] == outcomes[value]


@pytest.mark.parametrize("name", NAMES)
def test_random_filters_follow_the_rules(name):
    rng = np.random.default_rng(13)
    n = 300
    values = random_walk(rng, n, 0.05)
    filters = random_filters(rng, n)
    got = run(name, values, filters=filters)
    assert got == reference(name, values, filters)


# ---------------------------------------------------------------------------------------------
# Inputs, keywords and errors as the host reports them.


def frame():
    return pl.DataFrame({
        "x": [1.0, 2.0], "s": ["a", "b"], "n": pl.Series([1, 2], dtype=pl.Int64), "b": [True, False],
    })


def input_errors(name):
    return [
        (["x", "b"], f"wrong length of inputs in function {name}"),
        (["s", "b", "b", "b"], f"wrong length of inputs in function {name}"),
        (["x", "b", "b", "b", "b", "b"], f"wrong length of inputs in function {name}"),
        (["x", "b", "n", "b", "b"], "invalid series dtype: expected `Boolean`, got `i64` for series with name `n`"),
        (["s"], f"dtype str not supported for {name}"),
        (["b", "b", "b", "b", "b"], f"dtype bool not supported for {name}"),
    ]


SHORT_PARAMS = {
    "auto_boll": ((WINDOW, 2.0), "invalid length 2, expected a tuple of size 3"),
    "delay_boll": ((WINDOW, 2.0, 0.5, 1.0), "invalid length 4, expected a tuple of size 5"),
    "auto_tangqian": ((WINDOW, 2.0), "invalid length 2, expected a tuple of size 3"),
}


@pytest.mark.parametrize("name", NAMES)
def test_errors(name):
    kwargs = {**BASE[name]}
    cases = [(inputs, kwargs, message) for inputs, message in input_errors(name)]
    short, text = SHORT_PARAMS[name]
    cases.append((["x"], {**kwargs, "params": short},
                  f"could not parse kwargs: 'decoding error: {text}'\n\nCheck: registration of kwargs in the plugin."))
    missing = {k: v for k, v in kwargs.items() if k != "close_signal"}
    cases.append((["x"], missing, "could not parse kwargs: 'decoding error: missing field `close_signal`'"))
    for inputs, kw, message in cases:
        with pytest.raises(pl.exceptions.ComputeError) as info:
            frame().select(call(name, inputs, kw))
        assert f"the plugin failed with message: {message}" in str(info.value), (inputs, message)


@pytest.mark.parametrize("name", NAMES)
def test_longer_params_ignore_the_extra(name):
    # The library takes a longer tuple (the Python functions send exactly the stated length).
    rng = np.random.default_rng(9)
    df = pl.DataFrame({"x": random_walk(rng, 150)})
    kw = BASE[name]
    longer = {**kw, "params": tuple(kw["params"]) + (99, "ignored")}
    assert df.select(call(name, ["x"], longer)).equals(df.select(call(name, ["x"], kw)))


ZERO_WINDOW = {"auto_boll": (0, 2.0, 0.5), "delay_boll": (0, 2.0, 0.5, 1.0, None), "auto_tangqian": (0, 2.0, 0.5)}


@pytest.mark.parametrize("name", NAMES)
def test_window_zero(name):
    # A fault in the library; the Python function names the keyword before a query runs.
    params = ZERO_WINDOW[name]
    with pytest.raises(ValueError, match=r"params\[0\] \(window\) must be >= 1, got 0"):
        getattr(kestrel, name)("x", **{**BASE[name], "params": params})
    with pytest.raises(pl.exceptions.ComputeError, match="the plugin panicked"):
        frame().select(call(name, ["x"], {**BASE[name], "params": params}))


@pytest.mark.parametrize("build, error, message", [
    (lambda: kestrel.auto_boll("x", **{**BASE["auto_boll"], "params": (10, 2.0)}), ValueError,
     "params must hold 3 values, got 2"),
    (lambda: kestrel.delay_boll("x", **{**BASE["delay_boll"], "params": (10, 2.0, 0.5, 1.0, "2")}), TypeError,
     r"params\[4\] \(chase_param\) must be a number, got str '2'"),
    (lambda: kestrel.auto_tangqian("x", **{**BASE["auto_tangqian"], "pos_map": ([2**31], [1.0, 2.0])}), ValueError,
     r"pos_map\[0\] \(bounds\)\[0\] must be between -2147483647 and 2147483647, got 2147483648"),
    (lambda: kestrel.auto_boll("x", **{**BASE["auto_boll"], "pos_map": ([1], 1.0)}), TypeError,
     r"pos_map\[1\] \(factors\) must be a sequence, got float 1.0"),
    (lambda: kestrel.auto_boll("x", **{**BASE["auto_boll"], "delay_open": None}), TypeError,
     "delay_open is required, got None"),
    (lambda: kestrel.delay_boll("x", **BASE["delay_boll"], filters=("x",)), ValueError, "filters must be four"),
])
def test_keywords_refused_by_name(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_numpy_values_in_pos_map():
    rng = np.random.default_rng(12)
    walk = random_walk(rng, 200)
    numpy_map = (np.array([-2, 0, 2], dtype=np.int32), np.array([1.0, 0.75, 0.5, 0.25]))
    for name in ("auto_boll", "auto_tangqian"):
        assert run(name, walk, pos_map=numpy_map) == run(name, walk, pos_map=([-2, 0, 2], [1.0, 0.75, 0.5, 0.25]))


# ---------------------------------------------------------------------------------------------
# Properties on random walks: the oracle's positions, only allowed values, and rows that cannot
# be scored repeat the previous position.


def allowed_positions(name, kw):
    signals = (kw["long_signal"], kw["short_signal"])
    if name == "delay_boll":
        return {kw["close_signal"], *signals}
    _, factors, _ = sizing(kw["pos_map"])
    return {kw["close_signal"]} | {f * s for f in factors for s in signals}


def check_properties(name, values, filters, kw, scored_rows):
    got = run(name, values, filters=filters, **kw)
    assert got == band_positions(name, values, filters, **kw)
    allowed = allowed_positions(name, kw)
    assert all(p is None or p in allowed for p in got)
    for i, scored in enumerate(scored_rows):
        if not scored:
            assert got[i] == (got[i - 1] if i > 0 else kw["close_signal"])


WALK = dict(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(0, 150),
    window=st.integers(1, 25),
    min_periods=st.one_of(st.none(), st.integers(0, 30)),
    with_filters=st.booleans(),
)
SIGNAL_VALUES = dict(long_signal=2.0, short_signal=-3.0, close_signal=0.5)
POS_MAPS = st.one_of(
    st.none(),
    st.sampled_from([([0], [1.0, 2.0]), ([-1, 1], [1.0, 0.5, 0.25]), ([-3, -1, 1, 3], [1.5, 1.0, 0.75, 0.5, 0.2])]),
)


@settings(max_examples=50, deadline=None)
@given(**WALK, open_w=st.floats(0.0, 2.5), stop_w=st.floats(0.0, 1.5), delay_open=st.booleans(), pos_map=POS_MAPS)
def test_auto_boll_random_walks(seed, n, window, min_periods, with_filters, open_w, stop_w, delay_open, pos_map):
    rng = np.random.default_rng(seed)
    values = random_walk(rng, n)
    filters = random_filters(rng, n) if with_filters else None
    kw = dict(params=(window, open_w, stop_w), min_periods=min_periods, pos_map=pos_map, delay_open=delay_open,
              **SIGNAL_VALUES)
    scored = [s for s, _ in band_scores(values, window, min_periods, True)]
    check_properties("auto_boll", values, filters, kw, scored)


@settings(max_examples=50, deadline=None)
@given(**WALK, widths=st.lists(st.floats(0.0, 3.0), min_size=3, max_size=3, unique=True),
       chase=st.one_of(st.none(), st.floats(0.01, 1.0)))
def test_delay_boll_random_walks(seed, n, window, min_periods, with_filters, widths, chase):
    rng = np.random.default_rng(seed)
    values = random_walk(rng, n)
    filters = random_filters(rng, n) if with_filters else None
    stop_w, delay_w, open_w = sorted(widths)
    kw = dict(params=(window, open_w, stop_w, delay_w, None if chase is None else open_w + chase),
              min_periods=min_periods, **SIGNAL_VALUES)
    scored = [s for s, _ in band_scores(values, window, min_periods, True)]
    check_properties("delay_boll", values, filters, kw, scored)


@settings(max_examples=50, deadline=None)
@given(**WALK, open_w=st.floats(0.0, 1.0), stop_w=st.floats(0.0, 1.5), pos_map=POS_MAPS)
def test_auto_tangqian_random_walks(seed, n, window, min_periods, with_filters, open_w, stop_w, pos_map):
    rng = np.random.default_rng(seed)
    values = random_walk(rng, n)
    filters = random_filters(rng, n) if with_filters else None
    kw = dict(params=(window, open_w, stop_w), min_periods=min_periods, pos_map=pos_map, **SIGNAL_VALUES)
    scored = channel_scored(values, window, min_periods)
    check_properties("auto_tangqian", values, filters, kw, scored)


@pytest.mark.parametrize("name", NAMES)
def test_filter_literals_broadcast_and_lengths_must_agree(name):
    rng = np.random.default_rng(14)
    df = pl.DataFrame({"x": random_walk(rng, 120), "yes": [True] * 120, "no": [False] * 120})
    build = getattr(kestrel, name)
    literal = df.select(build("x", filters=(pl.lit(True), "no", pl.lit(True), pl.lit(False)), **BASE[name]))
    assert literal.equals(df.select(build("x", filters=("yes", "no", "yes", "no"), **BASE[name])))
    with pytest.raises(pl.exceptions.ComputeError, match=f"the inputs of {name} have different lengths: 120 and 2"):
        df.select(build("x", filters=("yes", pl.lit(pl.Series([True, False])), "yes", "no"), **BASE[name]))
