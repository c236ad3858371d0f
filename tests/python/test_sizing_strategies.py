"""kestrel.martingale, kestrel.fix_time and kestrel.prob_threshold in real Polars: the worked
examples and rules, the filters, inputs, errors and properties."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from frames import random_filters, random_walk, same
from models import FLOAT_EDGES, PLAIN, sizing_positions
from kestrel._plugin import call

NULL = None
NAN = float("nan")
INF = float("inf")
T, F, N = True, False, None
FILTER_NAMES = ("lo", "ls", "so", "ss")

MARTINGALE = dict(n=2, init_pos=0.1, pos_mul=2.0, take_profit=1.0, b=1.0)
FIX_TIME = dict(n=2, extend_time=False)
PROB = dict(thresholds=(0.6, 0.5, 0.4, 0.5), per_hand=1.0, max_hand=2.0)
STRATEGIES = {
    "martingale": (kestrel.martingale, MARTINGALE),
    "fix_time": (kestrel.fix_time, FIX_TIME),
    "prob_threshold": (kestrel.prob_threshold, PROB),
}


def positions(name, values, dtype=pl.Float64, filters=None, **kw):
    """Runs strategy `name` over `values` (and optional filter lists long_open, long_stop,
    short_open, short_stop) and returns the position column as a list (nulls as None)."""
    fn, base = STRATEGIES[name]
    data = {"x": pl.Series(values, dtype=dtype)}
    if filters is not None:
        for column_name, column in zip(FILTER_NAMES, filters):
            data[column_name] = pl.Series(column, dtype=pl.Boolean)
    out = pl.DataFrame(data).select(fn("x", filters=FILTER_NAMES if filters is not None else None, **{**base, **kw}))
    assert dict(out.schema) == {"x": pl.Float64}
    return out["x"].to_list()


def kelly(p, b):
    return (p * b - (1.0 - p)) / b


def p0(init_pos, b):
    return (b * init_pos + 1.0) / (b + 1.0)


def mapped(x, bounds, values):
    """The position a fix_time map gives a score."""
    return PLAIN.lookup(x, np.array([FLOAT_EDGES[0], *bounds, FLOAT_EDGES[1]]), np.array(values, dtype=np.float64))


# ---------------------------------------------------------------------------------------------
# martingale


def test_martingale_worked_examples():
    # The doubling example, with the real rolling spread of two prices: every move of 2 or 3 is
    # beyond one standard deviation. The first row has no spread yet; the second sets the reference.
    prices = [100.0, 100.0, 98.0, 96.0, 99.0, 101.0]
    assert positions("martingale", prices) == [0.1, 0.1, 0.2, 0.4, 0.1, 0.1]
    # The win-probability mode: p0 = 0.55, one fall makes p = 0.6 and the bet its Kelly fraction.
    got = positions("martingale", prices[:3], pos_mul=None, win_p_addup=0.05)
    assert got == [0.1, 0.1, kelly(p0(0.1, 1.0) + 0.05, 1.0)]
    assert got[-1] == pytest.approx(0.2)


MARTINGALE_RULES = [
    # id, prices, options, long_open or None, expected
    # The spread needs max(2, n / 2) = 3 values: rows 0 and 1 do not count, so with step 2 the
    # check points are rows 3 (the reference) and 5.
    ("warm-up-rows-do-not-count", [10.0, 9.0, 8.0, 7.0, 6.0, 5.0], dict(n=6, step=2, take_profit=0.0), None,
     [0.1, 0.1, 0.1, 0.1, 0.1, 0.2]),
    ("null-rows-do-not-count", [10.0, 10.0, NULL, 8.0, NULL, 6.0, 4.0], dict(n=4, step=2, take_profit=0.0), None,
     [0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.2]),
    # Check points at rows 3 (the reference), 6 and 9; the moves between them are not seen.
    ("step-3", [10.0, 10.0, 5.0, 1.0, 0.0, 5.0, -1.0, 9.0, -5.0, -9.0], dict(step=3, take_profit=0.0), None,
     [0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.4]),
    # The spread of (4, 2) is sqrt(2), and sqrt(2) * (2 / sqrt(2)) is exactly 2: a fall of exactly t
    # changes nothing, one a hair beyond it raises the bet.
    ("fall-of-exactly-t", [4.0, 4.0, 2.0], dict(take_profit=2.0 / math.sqrt(2.0)), None, [0.1, 0.1, 0.1]),
    ("fall-beyond-t", [4.0, 4.0, 2.0], dict(take_profit=float(np.nextafter(2.0 / math.sqrt(2.0), 0.0))), None,
     [0.1, 0.1, 0.2]),
    ("cap-at-one-reset-uncapped", [9.0, 9.0, 5.0, 1.0, 6.0], dict(init_pos=1.5), None, [1.5, 1.5, 1.0, 1.0, 1.5]),
    ("win-p-capped-at-one", [9.0, 9.0, 5.0, 1.0, -3.0], dict(pos_mul=None, win_p_addup=0.3), None,
     [0.1, 0.1, kelly(p0(0.1, 1.0) + 0.3, 1.0), 1.0, 1.0]),
    # long_open false flattens even within +-t; the next fall restarts at min(init_pos, 1).
    ("long-open-false-flattens", [9.0, 9.0, 5.0, 5.0, 1.0, -3.0], dict(init_pos=0.3), [N, N, T, F, N, T],
     [0.3, 0.3, 0.6, 0.0, 0.3, 0.6]),
    ("long-open-false-at-first-check", [9.0, 9.0, 5.0], {}, [F, F, N], [0.1, 0.1, 0.2]),
    # The cap at 1 takes a NaN product or probability as missing and yields the cap.
    ("nan-keyword-raises-to-the-cap", [9.0, 9.0, 5.0], dict(pos_mul=NAN), None, [0.1, 0.1, 1.0]),
    ("nan-win-p-raises-to-the-cap", [9.0, 9.0, 5.0], dict(pos_mul=None, win_p_addup=NAN), None, [0.1, 0.1, 1.0]),
    ("stop-loss-m-has-no-effect", [9.0, 9.0, 5.0, 1.0], dict(stop_loss_m=0.01), None, [0.1, 0.1, 0.2, 0.4]),
    # A NaN or infinite price leaves the rows whose window holds it without a spread; after it has
    # left, the spread is that of the finite prices again (it does not stay 0, under which the
    # small moves at the end would raise and reset the bet).
    ("nan-price-voids-its-windows", [9.0, 9.0, 8.0, NAN, 8.99, 8.98, 9.0], dict(take_profit=100.0), None,
     [0.1] * 7),
    ("inf-price-voids-its-windows", [9.0, 9.0, 8.0, INF, 8.99, 8.98, 9.0], dict(take_profit=100.0), None,
     [0.1] * 7),
    ("minus-inf-price-voids-its-windows", [9.0, 9.0, 8.0, -INF, 8.99, 8.98, 9.0], dict(take_profit=100.0), None,
     [0.1] * 7),
    # A NaN price never becomes the reference: the first check point is the first row whose
    # window is free of it.
    ("nan-never-a-reference", [9.0, NAN, 1.0, 20.0, 10.0, 5.0], dict(take_profit=0.0), None,
     [0.1, 0.1, 0.1, 0.1, 0.2, 0.4]),
]


@pytest.mark.parametrize("prices,options,long_open,expected", [c[1:] for c in MARTINGALE_RULES],
                         ids=[c[0] for c in MARTINGALE_RULES])
def test_martingale_rules(prices, options, long_open, expected):
    filters = None if long_open is None else (long_open, [T] * len(prices), [F] * len(prices), [T] * len(prices))
    assert positions("martingale", prices, filters=filters, **options) == expected


# ---------------------------------------------------------------------------------------------
# fix_time

FIX_TIME_RULES = [
    # id, scores, options, expected
    ("worked-example-1", [0.0, 2.0, 0.3, 0.1, -1.6, NULL, 0.2, 0.0], {}, [0, 1, 1, 0, -1, -1, 0, 0]),
    ("worked-example-2-renewal-keeps-count", [2.0, 1.8, 0.0, 0.0], {}, [1, 1, 0, 0]),
    ("worked-example-2-extend-time", [2.0, 1.8, 0.0, 0.0], dict(extend_time=True), [1, 1, 1, 0]),
    ("worked-example-3-opposite-signal", [2.0, -2.0, 0.0, 0.0], dict(n=3), [1, -1, -1, 0]),
    ("map-edges", [-1.5, 1.5, 1.4, -1.4, 0.0], dict(n=1), [-1, 1, 0, 0, 0]),
    ("n-1", [2.0, 0.0, -2.0, -2.0, NULL], dict(n=1), [1, 0, -1, -1, 0]),
    ("nan-is-held-as-null", [NAN, 0.0, 0.0, 0.0], dict(n=3), [NAN, NAN, NAN, 0]),
    ("infinities-are-unmapped", [INF, 0.0, 0.0, -INF], {}, [NAN, NAN, 0, NAN]),
    ("null-rows-count-down", [-2.0, NULL, NULL, NULL], dict(n=3), [-1, -1, -1, 0]),
    # A zero in an outer interval ends a hold only when its count runs out.
    ("zero-outer-interval", [1.0, 6.0, 6.0, 6.0, -1.0], dict(n=3, pos_map=([0.0, 5.0], [-1.0, 1.0, 0.0])),
     [1, 1, 1, 0, -1]),
    ("own-map", [0.2, 7.0, -0.5, -9.0], dict(n=1, pos_map=([-1.0, 0.0, 1.0], [-3.0, -0.5, 0.5, 3.0])),
     [0.5, 3, -0.5, -3]),
]


@pytest.mark.parametrize("scores,options,expected", [c[1:] for c in FIX_TIME_RULES],
                         ids=[c[0] for c in FIX_TIME_RULES])
def test_fix_time_rules(scores, options, expected):
    same(positions("fix_time", scores, **options), [float(e) for e in expected])


# ---------------------------------------------------------------------------------------------
# prob_threshold

PROB_RULES = [
    # id, probabilities, options, expected
    ("worked-example", [0.55, 0.65, 0.7, 0.8, 0.55, 0.45, 0.3, 0.35, 0.52], {}, [0, 1, 2, 2, 2, 0, -1, -2, 0]),
    ("levels-themselves-count", [0.6, 0.5, 0.4, 0.5], dict(max_hand=3.0), [1, 0, -1, 0]),
    ("no-room-for-a-second-hand", [0.7, 0.7, 0.3, 0.3], dict(max_hand=1.5), [1, 1, -1, -1]),
    ("per-hand-equals-max-hand", [0.7, 0.9, 0.3, 0.45, 0.7], dict(per_hand=2.0), [2, 2, -2, -2, 2]),
    ("short-turns-long-in-one-row", [0.3, 0.3, 0.7], {}, [-1, -2, 1]),
    ("nulls-and-nan-keep-the-position", [NULL, 0.7, NULL, NAN, 0.1], {}, [0, 1, 1, 1, -1]),
    # The room is compared in floating point: 0.1 + 0.2 > 0.3.
    ("room-in-floating-point", [0.7, 0.7, 0.7], dict(per_hand=0.1, max_hand=0.3), [0.1, 0.2, 0.2]),
]


@pytest.mark.parametrize("probs,options,expected", [c[1:] for c in PROB_RULES], ids=[c[0] for c in PROB_RULES])
def test_prob_threshold_rules(probs, options, expected):
    same(positions("prob_threshold", probs, **options), [float(e) for e in expected])


# ---------------------------------------------------------------------------------------------
# Filters: each column true, false and null on the row where it matters; the others neutral.

NEUTRAL = {"lo": True, "ls": False, "so": True, "ss": False}

FILTER_CASES = [
    # strategy, column, values, options, last position for True / False / None
    ("martingale", "lo", [9.0, 9.0, 5.0], {}, {T: 0.2, F: 0.0, N: 0.2}),
    ("martingale", "ls", [9.0, 9.0, 5.0], {}, {T: 0.2, F: 0.2, N: 0.2}),
    ("martingale", "so", [9.0, 9.0, 5.0], {}, {T: 0.2, F: 0.2, N: 0.2}),
    ("martingale", "ss", [9.0, 9.0, 5.0], {}, {T: 0.2, F: 0.2, N: 0.2}),
    ("fix_time", "lo", [2.0, 0.0], {}, {T: 1.0, F: 0.0, N: 1.0}),
    ("fix_time", "ls", [2.0, 0.0], {}, {T: 0.0, F: 1.0, N: 1.0}),
    ("fix_time", "so", [2.0, 0.0], {}, {T: 1.0, F: 1.0, N: 1.0}),
    ("fix_time", "ss", [2.0, 0.0], {}, {T: 1.0, F: 1.0, N: 1.0}),
    ("fix_time", "so", [-2.0, 0.0], {}, {T: -1.0, F: 0.0, N: -1.0}),
    ("fix_time", "ss", [-2.0, 0.0], {}, {T: 0.0, F: -1.0, N: -1.0}),
    ("fix_time", "ls", [-2.0, NULL], {}, {T: -1.0, F: -1.0, N: -1.0}),
    ("fix_time", "ss", [-2.0, NULL], {}, {T: 0.0, F: -1.0, N: -1.0}),
    ("prob_threshold", "lo", [0.7, 0.7], {}, {T: 2.0, F: 1.0, N: 2.0}),
    ("prob_threshold", "ls", [0.7, 0.55], {}, {T: 0.0, F: 1.0, N: 1.0}),
    ("prob_threshold", "ss", [0.7, 0.55], {}, {T: 1.0, F: 1.0, N: 1.0}),
    ("prob_threshold", "so", [0.3, 0.3], {}, {T: -2.0, F: -1.0, N: -2.0}),
    ("prob_threshold", "ss", [0.3, 0.45], {}, {T: 0.0, F: -1.0, N: -1.0}),
    ("prob_threshold", "ls", [0.3, 0.45], {}, {T: -1.0, F: -1.0, N: -1.0}),
    # An adding row runs no closing test, even with its own stop true; a capped one does.
    ("prob_threshold", "ls", [0.7, 0.7], {}, {T: 2.0, F: 2.0, N: 2.0}),
    ("prob_threshold", "ls", [0.7, 0.7], dict(max_hand=1.0), {T: 0.0, F: 1.0, N: 1.0}),
    # A NaN probability still obeys a force.
    ("prob_threshold", "ls", [0.7, NAN], {}, {T: 0.0, F: 1.0, N: 1.0}),
]


@pytest.mark.parametrize("name,column,values,options,outcomes", FILTER_CASES)
@pytest.mark.parametrize("value", [T, F, N])
def test_filter_readings(name, column, values, options, outcomes, value):
    n = len(values)
    cols = {c: [v] * n for c, v in NEUTRAL.items()}
    cols[column][-1] = value
    got = positions(name, values, filters=tuple(cols[c] for c in FILTER_NAMES), **options)
    assert got[-1] == outcomes[value]


def test_fix_time_filter_flattens_for_the_rest_of_the_hold():
    lo = [T, F, T, T, T, T]
    got = positions("fix_time", [2.0, 0.0, 0.0, 0.0, 2.0, 0.0], filters=(lo, [F] * 6, [T] * 6, [F] * 6), n=4)
    assert got == [1.0, 0.0, 0.0, 0.0, 1.0, 1.0]


# ---------------------------------------------------------------------------------------------
# Inputs: integer prices, random filters, literal filters.


def test_integer_valued_examples():
    assert positions("fix_time", [0, 2, 1, -3, None, 0]) == [0, 1, 1, -1, -1, 0]
    scaled = dict(thresholds=(6.0, 5.0, 4.0, 5.0))
    assert positions("prob_threshold", [5, 6, 7, 8, 5, 4, 3, None, 5], **scaled) == \
        [0, 1, 2, 2, 0, -1, -2, -2, 0]


RANDOM_CALLS = [
    ("martingale", dict(n=8, step=2, init_pos=0.1, pos_mul=1.5, take_profit=0.5, b=1.0)),
    ("fix_time", dict(n=3, extend_time=True)),
    ("prob_threshold", dict(thresholds=(51.0, 50.0, 49.0, 50.0), per_hand=1.0, max_hand=3.0)),
]


@pytest.mark.parametrize("name,kw", RANDOM_CALLS, ids=[c[0] for c in RANDOM_CALLS])
def test_random_filters_follow_the_rules(name, kw):
    rng = np.random.default_rng(17)
    n = 120
    values = random_walk(rng, n, 0.1)
    if name == "fix_time":  # a score around 0
        values = [None if v is None else float(rng.normal(0.0, 1.5)) for v in values]
    filters = random_filters(rng, n)
    got = positions(name, values, filters=filters, **kw)
    same(got, sizing_positions(name, values, filters, **kw))
    assert len(set(got)) > 2  # the data exercises the rule


@pytest.mark.parametrize("name", sorted(STRATEGIES))
def test_filter_literals_broadcast_and_other_lengths_fail(name):
    fn, base = STRATEGIES[name]
    df = pl.DataFrame({"x": [9.0, 9.0, 5.0, 1.0], "yes": [True] * 4, "no": [False] * 4})
    literal = df.select(fn("x", filters=(pl.lit(True), "no", pl.lit(True), pl.lit(False)), **base))
    assert literal.equals(df.select(fn("x", filters=("yes", "no", "yes", "no"), **base)))
    assert literal.equals(df.select(fn("x", **base)))
    with pytest.raises(pl.exceptions.ComputeError, match=f"the inputs of {name} have different lengths: 4 and 2"):
        df.select(fn("x", filters=("yes", pl.lit(pl.Series([True, False])), "yes", "no"), **base))


# ---------------------------------------------------------------------------------------------
# Errors, as Polars shows them.


def frame():
    return pl.DataFrame({
        "x": [1.0, 2.0], "s": ["a", "b"], "n": pl.Series([1, 2], dtype=pl.Int64), "b": [True, False],
    })


KWARGS = {
    "martingale": dict(n=2, step=None, init_pos=0.1, win_p_addup=None, pos_mul=2.0, take_profit=1.0, b=1.0,
                       stop_loss_m=None),
    "fix_time": dict(n=2, pos_map=None, extend_time=False),
    "prob_threshold": dict(thresholds=(0.6, 0.5, 0.4, 0.5), per_hand=1.0, max_hand=2.0),
}


def error_of(name, inputs, kwargs):
    with pytest.raises(pl.exceptions.ComputeError) as info:
        frame().select(call(name, inputs, kwargs))
    text = str(info.value)
    assert text.startswith("the plugin failed with message: ")
    return text[len("the plugin failed with message: "):].split("\n\nThis error occurred")[0]


@pytest.mark.parametrize("name", sorted(KWARGS))
def test_input_errors(name):
    kw = KWARGS[name]
    for inputs in (["x", "b"], ["x", "b", "b"], ["x", "b", "b", "b"], ["x", "b", "b", "b", "b", "b"], ["s", "b"]):
        assert error_of(name, inputs, kw) == f"wrong length of inputs in function {name}"
    assert error_of(name, ["x", "b", "n", "b", "b"], kw) == \
        "invalid series dtype: expected `Boolean`, got `i64` for series with name `n`"
    text = " (column 's'); cast it to a number first: pl.col('s').cast(pl.Float64, strict=False)"
    assert error_of(name, ["s"], kw) == f"dtype str not supported for {name}" + text
    assert error_of(name, ["s", "b", "b", "b", "b"], kw) == f"dtype str not supported for {name}" + text
    # Keyword decoding comes first of all.
    required = next(k for k, v in kw.items() if v is not None)
    missing = {k: v for k, v in kw.items() if k != required}
    assert error_of(name, ["s", "b"], missing) == \
        f"could not parse kwargs: 'decoding error: missing field `{required}`'\n\nCheck: registration of kwargs in the plugin."


M = KWARGS["martingale"]
FT = KWARGS["fix_time"]
PT = KWARGS["prob_threshold"]
STRATEGY_ERRORS = [
    ("martingale", {**M, "win_p_addup": 0.05}, "win_p_addup and pos_mul should be exclusive"),
    ("martingale", {**M, "pos_mul": None}, "win_p_addup and pos_mul should be exclusive"),
    ("fix_time", {**FT, "n": 0, "pos_map": ([1.0], [])}, "pos vec should not be empty"),
    ("fix_time", {**FT, "n": 0, "pos_map": ([], [])}, "pos vec should not be empty"),
    ("fix_time", {**FT, "n": 0, "pos_map": ([1.0, 2.0], [1.0, 2.0])}, "bound vec length should be pos vec length - 1"),
    ("fix_time", {**FT, "pos_map": ([], [1.0, 2.0])}, "bound vec length should be pos vec length - 1"),
    ("fix_time", {**FT, "n": 0}, "n should be greater than or equal to 1"),
    ("prob_threshold", {**PT, "per_hand": 3.0, "thresholds": (0.4, 0.5, 0.6, 0.5)},
     "hand per signal should be less than or equal to max hand"),
    ("prob_threshold", {**PT, "max_hand": NAN}, "hand per signal should be less than or equal to max hand"),
    ("prob_threshold", {**PT, "thresholds": (0.5, 0.5, 0.6, 0.5)}, "long open thres should be greater than long stop thres"),
    ("prob_threshold", {**PT, "thresholds": (NAN, 0.5, 0.4, 0.5)}, "long open thres should be greater than long stop thres"),
    ("prob_threshold", {**PT, "thresholds": (0.6, 0.5, 0.5, 0.5)}, "short open thres should be less than short stop thres"),
    ("prob_threshold", {**PT, "thresholds": (0.4, 0.3, 0.4, 0.5)},
     "long open thres should be greater than short open thres"),
    ("prob_threshold", {**PT, "thresholds": (0.6, 0.5, 0.4)},
     "could not parse kwargs: 'decoding error: invalid length 3, expected a tuple of size 4'\n\n"
     "Check: registration of kwargs in the plugin."),
]


@pytest.mark.parametrize("name,kwargs,message", STRATEGY_ERRORS)
def test_strategy_errors(name, kwargs, message):
    assert error_of(name, ["x"], kwargs) == message


def test_keywords_the_plugin_reads_as_given():
    df = pl.DataFrame({"p": [0.7, 0.7, 0.3]})
    # A thresholds sequence longer than four is read by its first four.
    longer = df.select(call("prob_threshold", ["p"], {**PT, "thresholds": (0.6, 0.5, 0.4, 0.5, "extra")}))
    assert longer["p"].to_list() == [1.0, 2.0, -1.0]
    # The Python function refuses the shapes the plugin would not read, naming the keyword.
    with pytest.raises(ValueError, match="thresholds must hold 4 values"):
        kestrel.prob_threshold("p", thresholds=(0.6, 0.5, 0.4, 0.5, 0.1), per_hand=1.0, max_hand=2.0)
    with pytest.raises(ValueError, match="n must be >= 1, got 0"):
        kestrel.martingale("p", **{**MARTINGALE, "n": 0})
    with pytest.raises(TypeError, match=r"pos_map\[1\] \(positions\) must be a sequence"):
        kestrel.fix_time("p", n=2, extend_time=True, pos_map=([0.0], 1.0))
    with pytest.raises(ValueError, match="filters must be four Boolean"):
        kestrel.fix_time("p", n=2, extend_time=True, filters=("p",))
    # The martingale window of 0 is a fault inside the plugin; the function keeps it from there.
    with pytest.raises(pl.exceptions.ComputeError, match="the plugin panicked"):
        df.select(call("martingale", ["p"], {**M, "n": 0}))


# ---------------------------------------------------------------------------------------------
# Properties on random inputs, against the reference models.


@settings(max_examples=60, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    rows=st.integers(0, 150),
    n=st.integers(1, 20),
    step=st.one_of(st.none(), st.integers(0, 4)),
    init_pos=st.floats(0.0, 1.5),
    mode=st.sampled_from(["win_p_addup", "pos_mul"]),
    amount=st.floats(0.01, 3.0),
    take_profit=st.floats(0.0, 2.0),
    b=st.floats(0.1, 5.0),
    with_filters=st.booleans(),
)
def test_martingale_never_bets_negative(seed, rows, n, step, init_pos, mode, amount, take_profit, b, with_filters):
    rng = np.random.default_rng(seed)
    prices = random_walk(rng, rows)
    filters = random_filters(rng, rows) if with_filters else None
    kw = dict(n=n, step=step, init_pos=init_pos, take_profit=take_profit, b=b,
              win_p_addup=amount if mode == "win_p_addup" else None, pos_mul=amount if mode == "pos_mul" else None)
    got = positions("martingale", prices, filters=filters, **kw)
    assert all(p >= 0.0 for p in got)
    assert got == sizing_positions("martingale", prices, filters, **kw)


@settings(max_examples=60, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    rows=st.integers(0, 150),
    n=st.integers(1, 12),
    extend_time=st.booleans(),
    own_map=st.booleans(),
    with_filters=st.booleans(),
)
def test_fix_time_holds_at_most_n_rows(seed, rows, n, extend_time, own_map, with_filters):
    rng = np.random.default_rng(seed)
    scores = [None if rng.random() < 0.05 else float(v) for v in rng.normal(0.0, 1.5, size=rows)]
    pos_map = None
    if own_map:
        bounds = sorted(rng.normal(0.0, 1.5, size=int(rng.integers(0, 4))).tolist())
        pos_map = (bounds, rng.choice([-2.0, -1.0, 0.0, 0.0, 1.0, 2.0], size=len(bounds) + 1).tolist())
    filters = random_filters(rng, rows) if with_filters else None
    got = positions("fix_time", scores, filters=filters, n=n, extend_time=extend_time, pos_map=pos_map)
    bounds, values = pos_map or ([-1.5, 1.5], [-1.0, 0.0, 1.0])
    last_signal = None
    for r, (x, p) in enumerate(zip(scores, got)):
        if x is not None and mapped(x, bounds, values) != 0.0:
            last_signal = r
        if p != 0.0:  # nothing held without a signal in the last n rows
            assert last_signal is not None and r - last_signal < n
    if not extend_time and not with_filters:
        # Holds last exactly n rows: a hold started on row s covers s .. s + n - 1 and no more.
        r = 0
        while r < rows:
            x = scores[r]
            if x is not None and mapped(x, bounds, values) != 0.0:
                assert all(p != 0.0 for p in got[r:r + n])
                r += n
                if r < rows and not (scores[r] is not None and mapped(scores[r], bounds, values) != 0.0):
                    assert got[r] == 0.0
            else:
                assert got[r] == 0.0
                r += 1
    assert got == sizing_positions("fix_time", scores, filters, n=n, extend_time=extend_time, pos_map=pos_map)


@settings(max_examples=60, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    rows=st.integers(0, 150),
    levels=st.lists(st.floats(0.05, 0.95), min_size=4, max_size=4, unique=True),
    per_hand=st.floats(0.1, 2.0),
    extra=st.floats(0.0, 5.0),
    with_filters=st.booleans(),
)
def test_prob_threshold_stays_within_max_hand(seed, rows, levels, per_hand, extra, with_filters):
    rng = np.random.default_rng(seed)
    short_open, short_stop, long_stop, long_open = sorted(levels)
    if rng.random() < 0.5:  # the stops may also cross over
        short_stop, long_stop = long_stop, short_stop
    thresholds = (long_open, long_stop, short_open, short_stop)
    max_hand = per_hand + extra
    probs = [None if rng.random() < 0.05 else float(v) for v in rng.uniform(size=rows)]
    filters = random_filters(rng, rows) if with_filters else None
    got = positions("prob_threshold", probs, filters=filters, thresholds=thresholds, per_hand=per_hand,
                    max_hand=max_hand)
    assert all(abs(p) <= max_hand for p in got)
    assert got == sizing_positions("prob_threshold", probs, filters, thresholds=thresholds, per_hand=per_hand,
                                   max_hand=max_hand)
