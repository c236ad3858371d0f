"""kestrel.boll in real Polars: the band machine, its filters and variants, inputs and errors."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from frames import random_filters, random_walk, same
from models import band_positions, band_scores
from kestrel._plugin import call

NULL = None
NAN = float("nan")

BASE = dict(
    params=(3, 1.0, 0.5, None),
    delay_open=False,
    zscore=False,
    long_signal=1.0,
    short_signal=-1.0,
    close_signal=0.0,
)


def positions(values, dtype=pl.Float64, filters=None, **kw):
    """Runs boll over `values` (and optional filter lists long_open, long_stop, short_open,
    short_stop) and returns the position column as a list."""
    args = {**BASE, **kw}
    data = {"x": pl.Series(values, dtype=dtype)}
    names = ("lo", "ls", "so", "ss")
    if filters is not None:
        for name, column in zip(names, filters):
            data[name] = pl.Series(column, dtype=pl.Boolean)
    df = pl.DataFrame(data)
    out = df.select(kestrel.boll("x", filters=names if filters is not None else None, **args))
    assert dict(out.schema) == {"x": pl.Float64}
    return out["x"].to_list()


def reference_boll(values, filters, **kw):
    """The reference model's positions (tests/python/models.py) for the same call."""
    return band_positions("boll", values, filters, **kw)


# ---------------------------------------------------------------------------------------------
# The rules on hand-made scores (zscore=False: the value is the score).

WORKED = [0.0, 1.2, 1.5, 0.4, -1.1, -0.3, NULL, 2.0]
WORKED_POSITIONS = [0.0, 1.0, 1.0, 0.0, -1.0, 0.0, 0.0, 1.0]


def test_worked_example():
    assert positions(WORKED) == WORKED_POSITIONS


T, F = True, False

SCENARIOS = [
    # id, values, options, filters (lo, ls, so, ss) or None, expected
    ("no-crossing-no-open", [1.5, 1.6], {}, ([F, T], [F, F], [T, T], [F, F]), [0, 0]),
    ("delay-open-opens-beyond", [1.5, 1.6], {"delay_open": True}, ([F, T], [F, F], [T, T], [F, F]), [0, 1]),
    ("long-turns-short-directly", [0, 1.2, -1.5], {}, None, [0, 1, -1]),
    ("short-turns-long-directly", [0, -1.2, 1.5], {}, None, [0, -1, 1]),
    # The NaN row hides the fall through 0.5, so the long meets the lower crossing.
    ("lower-crossing-closes-long", [0, 1.2, NAN, -0.9, -0.4], {}, None, [0, 1, 1, 1, 0]),
    ("exit-level-closes-at-the-level", [0, 1.2, 2.5], {"params": (3, 1.0, 0.5, 2.5)}, None, [0, 1, 0]),
    ("exit-with-delay-alternates", [0, 1.2, 3.0, 3.0, 3.0, 2.6],
     {"params": (3, 1.0, 0.5, 2.5), "delay_open": True}, None, [0, 1, 0, 1, 0, 1]),
    ("exit-level-below", [0, -1.2, -2.5], {"params": (3, 1.0, 0.5, 2.5)}, None, [0, -1, 0]),
    ("long-stop-closes-short", [0, -1.2, -1.3], {}, ([T] * 3, [F, F, T], [T] * 3, [F] * 3), [0, -1, 0]),
    # Already long: the long condition opens nothing, so the force still applies on that row.
    ("own-side-condition-still-closes", [0, 1.2, 1.5], {"delay_open": True},
     ([T] * 3, [F, F, T], [T] * 3, [F] * 3), [0, 1, 0]),
    # An opening row is never closed by a force on the same row.
    ("opening-row-ignores-force", [0, 1.2], {}, ([T, T], [F, T], [T, T], [F, T]), [0, 1]),
    ("nan-close-signal-is-null", [0, 1.2, 0.4], {"close_signal": NAN}, None, [NAN, 1, NAN]),
    # A stored NaN is scored: it opens and closes nothing and becomes the previous score.
    ("nan-score-blocks-crossings", [0, 1.2, NAN, 0.4, 0.6, 0.4], {}, None, [0, 1, 1, 1, 1, 0]),
    ("null-rows-carry", [NULL, 1.2, NULL, NULL, 0.2], {}, None, [0, 1, 1, 1, 0]),
    # A null row leaves the previous score alone: 1.5 -> null -> 1.6 is no crossing.
    ("null-row-keeps-previous-score", [1.5, NULL, 1.6], {}, ([F, T, T], [F] * 3, [T] * 3, [F] * 3), [0, 0, 0]),
    # long == short: a long position never "reverses" into the same value.
    ("equal-long-and-short-signal", [0, -1.5, -1.6, -0.4], {"short_signal": 1.0}, None, [0, 1, 1, 0]),
]


@pytest.mark.parametrize("values,options,filters,expected", [s[1:] for s in SCENARIOS],
                         ids=[s[0] for s in SCENARIOS])
def test_rules(values, options, filters, expected):
    same(positions(values, filters=filters, **options), [float(e) for e in expected])


# Each filter column with true, false and null on the row where it matters; the other three
# columns are neutral (opens true, stops false).
FILTER_CASES = [
    # column, values, value on the last row -> expected last position
    ("lo", [0, 1.2], {True: 1.0, False: 0.0, None: 1.0}),
    ("so", [0, -1.2], {True: -1.0, False: 0.0, None: -1.0}),
    ("ls", [0, 1.2, 1.1], {True: 0.0, False: 1.0, None: 1.0}),
    ("ss", [0, 1.2, 1.1], {True: 0.0, False: 1.0, None: 1.0}),
    ("ls", [0, -1.2, -1.1], {True: 0.0, False: -1.0, None: -1.0}),
    ("ss", [0, -1.2, -1.1], {True: 0.0, False: -1.0, None: -1.0}),
]


@pytest.mark.parametrize("column,values,outcomes", FILTER_CASES)
@pytest.mark.parametrize("value", [True, False, None])
def test_filter_readings(column, values, outcomes, value):
    n = len(values)
    neutral = {"lo": True, "ls": False, "so": True, "ss": False}
    cols = {name: [v] * n for name, v in neutral.items()}
    cols[column][-1] = value
    got = positions(values, filters=(cols["lo"], cols["ls"], cols["so"], cols["ss"]))
    assert got[-1] == outcomes[value]


# ---------------------------------------------------------------------------------------------
# Scoring against the rolling mean and standard deviation (zscore=True).

Z = dict(zscore=True, close_signal=7.0)


def test_zscore_warm_up_and_zero_spread():
    # The standard deviation needs two values (and min_periods), a constant window has none.
    assert positions([1.0, 5.0, 1.0], params=(3, 0.5, 0.1, None), **Z) == [7.0, 1.0, -1.0]
    assert positions([1.0, 5.0, 1.0], params=(3, 0.5, 0.1, None), min_periods=3, **Z) == [7.0, 7.0, -1.0]
    assert positions([2.0] * 5, params=(3, 0.5, 0.1, None), **Z) == [7.0] * 5
    assert positions([1.0, 5.0, 1.0, 9.0], params=(1, 0.5, 0.1, None), **Z) == [7.0] * 4


@pytest.mark.parametrize("bad", [NAN, float("inf"), float("-inf")])
def test_zscore_non_finite_price_holds_the_position_while_in_the_window(bad):
    # The rows whose window holds it are not scored; from row 130 on the scores are those of the
    # column with a null in its place, and the position moves again.
    rng = np.random.default_rng(3)
    walk = list(np.cumsum(rng.normal(size=200)) + 100.0)
    walk[120] = bad
    got = positions(walk, params=(10, 0.5, 0.2, None), **Z)
    assert len(set(got[:120])) > 1
    assert got[120:130] == [got[119]] * 10
    assert len(set(got[130:])) > 1
    holed = walk[:120] + [None] + walk[121:]
    assert band_scores(walk, 10, None, True)[130:] == band_scores(holed, 10, None, True)[130:]
    assert got == reference_boll(walk, None, params=(10, 0.5, 0.2, None), zscore=True, long_signal=1.0,
                                 short_signal=-1.0, close_signal=7.0)


def test_window_zero():
    # Only the rolling statistics use the window. The library treats a zero window as a fault; the
    # Python function names the keyword before a query ever runs.
    assert positions(WORKED, params=(0, 1.0, 0.5, None)) == WORKED_POSITIONS
    with pytest.raises(ValueError, match=r"params\[0\] \(window\) must be >= 1, got 0"):
        positions(WORKED, params=(0, 1.0, 0.5, None), zscore=True)
    df = pl.DataFrame({"x": WORKED})
    with pytest.raises(pl.exceptions.ComputeError, match="the plugin panicked"):
        df.select(call("boll", ["x"], {**KWARGS, "params": (0, 1.0, 0.5, None), "zscore": True}))


@settings(max_examples=60, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(0, 150),
    window=st.integers(1, 30),
    min_periods=st.one_of(st.none(), st.integers(0, 40)),
    open_w=st.floats(0.0, 2.5),
    stop_w=st.floats(0.0, 1.5),
    exit_w=st.one_of(st.none(), st.floats(1.0, 3.0)),
    delay_open=st.booleans(),
    zscore=st.booleans(),
    with_filters=st.booleans(),
)
def test_random_walks_match_the_rules(seed, n, window, min_periods, open_w, stop_w, exit_w, delay_open,
                                      zscore, with_filters):
    rng = np.random.default_rng(seed)
    values = random_walk(rng, n)
    if not zscore:  # a ready-made score around 0
        values = [None if v is None else (v - 50.0) / 3.0 for v in values]
    filters = random_filters(rng, n) if with_filters else None
    signals = dict(long_signal=2.0, short_signal=-3.0, close_signal=0.5)
    params = (window, open_w, stop_w, exit_w)
    got = positions(values, filters=filters, params=params, min_periods=min_periods, delay_open=delay_open,
                    zscore=zscore, **signals)
    assert got == reference_boll(values, filters, params=params, min_periods=min_periods, delay_open=delay_open,
                                 zscore=zscore, **signals)
    # Invariants: one of the three signals, and an unscored row repeats the previous position.
    assert set(got) <= set(signals.values())
    scores = band_scores(values, window, min_periods, zscore)
    for i, (scored, _) in enumerate(scores):
        if not scored:
            assert got[i] == (got[i - 1] if i > 0 else 0.5)


# ---------------------------------------------------------------------------------------------
# Filters on random walks, names.


@pytest.mark.parametrize("null_rate", [0.0, 0.1])
def test_random_filters_follow_the_rules(null_rate):
    rng = np.random.default_rng(11)
    n = 100
    values = random_walk(rng, n, null_rate)
    filters = random_filters(rng, n)
    kw = {**BASE, "params": (8, 0.8, 0.3, 2.0), "zscore": True}
    got = positions(values, filters=filters, **kw)
    assert got == reference_boll(values, filters, **kw)
    assert len(set(got)) > 2


def test_result_names():
    df = pl.DataFrame({"close": [0.0, 1.2, 0.1], "signal": [0.0, -1.5, 0.0]} | {
        k: [True, True, True] for k in ("lo", "so")} | {k: [False] * 3 for k in ("ls", "ss")})
    kw = dict(BASE)
    # Named after the driving column, so two strategies on different columns fit one select.
    out = df.select(kestrel.boll("close", **kw), kestrel.boll(pl.col("signal"), **kw))
    assert out.columns == ["close", "signal"]
    assert out.rows() == [(0.0, 0.0), (1.0, -1.0), (0.0, 0.0)]
    # On the same column they are told apart by name, as any two Polars expressions are.
    out = df.with_columns(
        pos=kestrel.boll("close", **kw),
        pos_filtered=kestrel.boll("close", filters=("lo", "ls", "so", "ss"), **kw),
    )
    assert out.columns == ["close", "signal", "lo", "so", "ls", "ss", "pos", "pos_filtered"]
    with pytest.raises(pl.exceptions.DuplicateError):
        df.select(kestrel.boll("close", **kw), kestrel.boll("close", **{**kw, "delay_open": True}))


# ---------------------------------------------------------------------------------------------
# Errors.

KWARGS = {**BASE, "min_periods": None}


def frame():
    return pl.DataFrame({
        "x": [1.0, 2.0], "s": ["a", "b"], "n": pl.Series([1, 2], dtype=pl.Int64), "b": [True, False],
    })


# A text column is named with the cast that reads it.
TEXT_S = " (column 's'); cast it to a number first: pl.col('s').cast(pl.Float64, strict=False)"
ERRORS = [
    (["x", "b"], KWARGS, "wrong length of inputs in function boll"),
    (["x", "b", "b"], KWARGS, "wrong length of inputs in function boll"),
    (["x", "b", "b", "b"], KWARGS, "wrong length of inputs in function boll"),
    (["x", "b", "b", "b", "b", "b"], KWARGS, "wrong length of inputs in function boll"),
    (["s", "b"], KWARGS, "wrong length of inputs in function boll"),
    (["x", "b", "n", "b", "b"], KWARGS,
     "invalid series dtype: expected `Boolean`, got `i64` for series with name `n`"),
    (["s", "b", "b", "x", "b"], KWARGS,
     "invalid series dtype: expected `Boolean`, got `f64` for series with name `x`"),
    (["s"], KWARGS, "dtype str not supported for boll" + TEXT_S),
    (["s", "b", "b", "b", "b"], KWARGS, "dtype str not supported for boll" + TEXT_S),
    (["b"], KWARGS, "dtype bool not supported for boll (column 'b')"),
    (["x"], {**KWARGS, "params": (3, 1.0, 0.5)},
     "could not parse kwargs: 'decoding error: invalid length 3, expected a tuple of size 4'\n\n"
     "Check: registration of kwargs in the plugin."),
]


@pytest.mark.parametrize("inputs,kwargs,message", ERRORS)
def test_errors(inputs, kwargs, message):
    with pytest.raises(pl.exceptions.ComputeError) as info:
        frame().select(call("boll", inputs, kwargs))
    assert f"the plugin failed with message: {message}\n" in str(info.value) + "\n"  # 1.0 adds no line break


def test_filters_must_be_four():
    with pytest.raises(ValueError, match="four Boolean expressions"):
        kestrel.boll("x", filters=("b", "b"), **BASE)
