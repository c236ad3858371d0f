"""binary_pattern_vote, binary_consecutive_prop and tick_up_prob end to end in Polars."""

from __future__ import annotations

import math
import random
import re

import numpy as np
import polars as pl
import pytest
from scipy import integrate

import kestrel
from kestrel._plugin import call
from frames import chunked

E = 2.718281828459045
FAILED = "the plugin failed with message: "


def powi(x: float, m: int) -> float:
    """Integer power by repeated squaring, lowest bit first (Python's ** rounds differently)."""
    n = -m if m < 0 else m
    y = x if n & 1 else 1.0
    n >>= 1
    while n:
        x = x * x
        if n & 1:
            y = y * x
        n >>= 1
    return 1.0 / y if m < 0 else y


# ---------------------------------------------------------------------------------------------
# binary_pattern_vote


def reference_vote(x, lookup_len, pattern_len, alpha, lam, predict_n=1):
    """The vote of every row, straight from its definition."""
    p, q = pattern_len, predict_n
    out = []
    for i in range(len(x)):
        n = min(i + 1, lookup_len)
        w = x[i + 1 - n : i + 1]
        if n < p + q:
            out.append(None)
            continue
        target = w[n - p :]
        total = weighted = 0.0
        for j in range(n - p - q + 1):
            d = 0.0
            for k in range(p):
                if w[j + k] != target[k]:
                    d += powi(alpha, p - k)
            after = [v for v in w[j + p : j + p + q] if v is not None]
            o = sum(1.0 if v else 0.0 for v in after) / len(after) if after else 0.5
            weight = math.pow(E, -lam * d)
            total += weight
            weighted += o * weight
        vote = weighted / total if total != 0.0 else math.nan
        out.append(None if math.isnan(vote) else vote)
    return out


def vote(values, dtype=pl.Boolean, **kwargs):
    df = pl.DataFrame({"up": pl.Series(values, dtype=dtype)})
    out = df.select(kestrel.binary_pattern_vote("up", **kwargs))
    assert out.schema == pl.Schema({"up": pl.Float64})
    return out.get_column("up").to_list()


def w(d: float) -> float:
    return math.pow(E, -1.0 * d)


T, F = True, False


@pytest.mark.parametrize(
    "values, kwargs, expected",
    [
        # Row 2 is the first with a full window of P + Q rows; it has one candidate.
        ([T, F, T, F, T], dict(lookup_len=5, pattern_len=2, alpha=0.9, lambda_=0.0), [None, None, 1.0, 0.5, 2 / 3]),
        # At row 5 the candidates differ from the target at the first position (0.5^3), at the
        # last (0.5^1), and everywhere; outcomes 1, 0, 1.
        (
            [T, F, F, T, F, T],
            dict(lookup_len=6, pattern_len=3, alpha=0.5, lambda_=1.0),
            reference_vote([T, F, F, T, F, T], 6, 3, 0.5, 1.0)[:5]
            + [(w(0.5) + 0.0 * w(0.125) + w(0.875)) / (w(0.5) + w(0.125) + w(0.875))],
        ),
        # A candidate followed only by nulls has outcome 0.5.
        ([T, None, T], dict(lookup_len=3, pattern_len=1, alpha=0.5, lambda_=0.0), [None, 0.5, 0.75]),
        # The outcome over predict_n rows leaves nulls out.
        ([F, T, None, T], dict(lookup_len=4, pattern_len=1, alpha=0.5, lambda_=0.0, predict_n=3), [None] * 3 + [1.0]),
        # lookup_len equal to pattern_len + predict_n passes (one candidate per row).
        ([T, F, F, T, T], dict(lookup_len=4, pattern_len=2, alpha=0.5, lambda_=1.0, predict_n=2), [None] * 3 + [0.5, 1.0]),
        # Every weight underflows to 0: no vote.
        ([F, F, F, T], dict(lookup_len=4, pattern_len=1, alpha=0.5, lambda_=1e308), [None, 0.0, 0.0, None]),
        ([], dict(lookup_len=4, pattern_len=1, alpha=0.5, lambda_=1.0), []),
    ],
    ids=["first-vote-and-lambda-0", "position-weights", "null-outcome", "predict-n", "lookup-equal", "underflow", "empty"],
)
def test_vote_worked_examples(values, kwargs, expected):
    assert vote(values, **kwargs) == expected


@pytest.mark.parametrize(
    "lookup_len, pattern_len, alpha, lam, predict_n",
    [(30, 3, 0.9, 1.0, None), (50, 10, 0.8, 2.5, 2), (60, 20, 0.95, 0.5, 1), (200, 70, 0.99, 0.2, 3)],
)
def test_vote_matches_its_definition_on_random_columns(lookup_len, pattern_len, alpha, lam, predict_n):
    rng = random.Random(lookup_len)
    values = [None if rng.random() < 0.1 else rng.random() < 0.55 for _ in range(300)]
    want = reference_vote(values, lookup_len, pattern_len, alpha, lam, predict_n or 1)
    kwargs = dict(lookup_len=lookup_len, pattern_len=pattern_len, alpha=alpha, lambda_=lam, predict_n=predict_n)
    assert vote(values, **kwargs) == want
    # Several chunks read as one column.
    out = pl.DataFrame(chunked("up", values, [7, 143, 150], pl.Boolean)).select(kestrel.binary_pattern_vote("up", **kwargs))
    assert out.n_chunks() == 1
    assert out.get_column("up").to_list() == want


# ---------------------------------------------------------------------------------------------
# binary_consecutive_prop


def prop(values, window, min_periods=None, dtype=pl.Boolean):
    df = pl.DataFrame({"up": pl.Series(values, dtype=dtype)})
    out = df.select(kestrel.binary_consecutive_prop("up", window=window, min_periods=min_periods))
    assert out.schema == pl.Schema({"up": pl.Float64})
    return out.get_column("up").to_list()


@pytest.mark.parametrize(
    "values, window, min_periods, expected",
    [
        ([T, T, F, T], 3, 1, [0.5, 1.0, 0.0, 0.5]),
        ([T, T, F, T], 4, None, [None, 1.0, 0.0, 2 / 3]),
        ([T, T, F, T], 3, 10, [None, None, 0.0, 0.5]),
        ([T, None, None, F, T, F], 3, 1, [0.5, 0.5, 0.5, 0.5, 0.0, 0.5]),
        ([T, F, None], 3, 1, [0.5, 0.0, None]),
        ([T, None, F, T], 1, None, [0.5, None, 0.5, 0.5]),
        ([], 3, None, []),
    ],
    ids=["worked", "default-min-periods", "capped", "null-beside-one-value", "null-row", "window-1", "empty"],
)
def test_prop_examples(values, window, min_periods, expected):
    assert prop(values, window, min_periods) == expected


def reference_prop(x, window, min_periods):
    m = min(min_periods, window) if min_periods is not None else window // 2
    out = []
    for i, v in enumerate(x):
        seen = [u for u in x[max(0, i - window + 1) : i + 1] if u is not None]
        if len(seen) < m:
            out.append(None)
        elif len(seen) == 1:
            out.append(0.5)
        elif v is None:
            out.append(None)
        else:
            out.append((seen.count(v) - 1) / (len(seen) - 1))
    return out


def test_prop_random_column_in_chunks():
    rng = random.Random(5)
    values = [None if rng.random() < 0.2 else rng.random() < 0.5 for _ in range(400)]
    df = pl.DataFrame(chunked("up", values, [1, 249, 150], pl.Boolean))
    for window, min_periods in ((1, None), (7, None), (20, 3), (500, 1)):
        got = df.select(kestrel.binary_consecutive_prop("up", window, min_periods)).get_column("up").to_list()
        assert got == reference_prop(values, window, min_periods)


# ---------------------------------------------------------------------------------------------
# Both Boolean expressions: the cast, the failures


BOOL_EXPRESSIONS = {
    "binary_pattern_vote": lambda c: kestrel.binary_pattern_vote(c, lookup_len=6, pattern_len=2, alpha=0.7, lambda_=1.5),
    "binary_consecutive_prop": lambda c: kestrel.binary_consecutive_prop(c, window=3, min_periods=1),
}


@pytest.mark.parametrize("name", BOOL_EXPRESSIONS)
@pytest.mark.parametrize("dtype", [pl.Int64, pl.Int32, pl.UInt8, pl.Float64])
def test_numbers_are_cast_to_boolean(name, dtype):
    numbers = [0, 1, 1, None, 0, 1, 0, 0, 1, 1]
    flags = [None if v is None else v != 0 for v in numbers]
    expr = BOOL_EXPRESSIONS[name]
    got = pl.DataFrame({"x": pl.Series(numbers, dtype=dtype)}).select(expr("x")).get_column("x").to_list()
    want = pl.DataFrame({"x": pl.Series(flags, dtype=pl.Boolean)}).select(expr("x")).get_column("x").to_list()
    assert got == want
    assert any(v is not None for v in got)


@pytest.mark.parametrize("name", BOOL_EXPRESSIONS)
def test_string_input_fails_with_the_cast_error(name):
    df = pl.DataFrame({"x": ["true", "false", "true"]})
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + "casting from str to bool not supported")):
        df.select(BOOL_EXPRESSIONS[name]("x"))


@pytest.mark.parametrize(
    "lookup_len, pattern_len, predict_n, need",
    [(3, 2, 2, 4), (2, 2, None, 3), (0, 1, 1, 2)],
)
def test_vote_window_shorter_than_pattern_and_outcome(lookup_len, pattern_len, predict_n, need):
    message = f"lookup length: {lookup_len} must be greater than pattern length + predict_n: {need}"
    # The library is called directly: the Python function refuses these lengths itself.
    expr = call("binary_pattern_vote", ["up"], dict(
        lookup_len=lookup_len, pattern_len=pattern_len, alpha=0.5, predict_n=predict_n, **{"lambda": 1.0}))
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        pl.DataFrame({"up": [T, F, T, T, F]}).select(expr)


def test_groups_and_lazy_frames():
    df = pl.DataFrame(
        {
            "sym": ["a", "b"] * 12,
            "up": [T, F, T, T, None, F, T, T, F, F, T, F, F, T, T, T, F, None, T, F, F, T, T, F],
        }
    )
    lf = df.lazy().with_columns(
        vote=kestrel.binary_pattern_vote("up", lookup_len=6, pattern_len=2, alpha=0.8, lambda_=2.0).over("sym"),
        streak=kestrel.binary_consecutive_prop("up", window=4).over("sym"),
    )
    assert lf.collect_schema()["vote"] == pl.Float64
    out = lf.collect()
    for sym in ("a", "b"):
        part = out.filter(pl.col("sym") == sym)
        values = part.get_column("up").to_list()
        assert part.get_column("vote").to_list() == reference_vote(values, 6, 2, 0.8, 2.0)
        assert part.get_column("streak").to_list() == reference_prop(values, 4, None)


# ---------------------------------------------------------------------------------------------
# tick_up_prob


def reference_tick(a: int, b: float, degree: int) -> float:
    """p(a, b) by the midpoint rule, term by term in its fixed order."""
    v = math.pi / degree
    total = -0.0
    for k in range(degree):
        theta = v * (k + 0.5)
        c = math.cos(theta)
        g = 2.0 - c - math.sqrt((2.0 - c) * (2.0 - c) - 1.0)
        total += math.cos(theta / 2.0) * (math.sin(b * theta) * powi(g, a)) / math.sin(theta / 2.0)
    return (v * total) * 0.3183098861837907


def tick(ask, bid, degree=None, ask_dtype=None, bid_dtype=None):
    df = pl.DataFrame({"ask": pl.Series(ask, dtype=ask_dtype), "bid": pl.Series(bid, dtype=bid_dtype)})
    out = df.select(kestrel.tick_up_prob("ask", "bid", degree=degree))
    assert out.schema == pl.Schema({"ask": pl.Float64})
    return out.get_column("ask").to_list()


def test_tick_model_values():
    ask = [1, 2, 1, 5, 0, 0, 0, 3, 2.9, 2]
    bid = [1, 1, 2, 1, 1, 7, 1.5, 0, 1, 1]
    got = tick(ask, bid, degree=100_000, ask_dtype=pl.Float64, bid_dtype=pl.Float64)
    approx = [0.5, 0.3023, 0.6977, 0.1271, 1.0, 1.0, 1.061, 0.0]
    for value, want in zip(got, approx):
        assert value == pytest.approx(want, abs=1e-4 if want not in (0.5, 1.0) else 1e-9)
    assert got[7] == 0.0
    assert got[8] == got[9], "2.9 is used as 2"
    [reciprocal] = tick([-1], [1], degree=1000)
    assert reciprocal > 1.5


def test_tick_nulls_nan_and_signed_zero():
    got = tick([1.0, None, 1.0, 1.0, 3.0, 3.0], [1.0, 1.0, None, math.nan, 0.0, -0.0], degree=64)
    assert got[:3] == [reference_tick(1, 1.0, 64), None, None]
    assert math.isnan(got[3]), "a NaN result stays a value"
    assert math.copysign(1.0, got[4]) == 1.0 and math.copysign(1.0, got[5]) == -1.0


def test_tick_default_degree_is_one_million():
    got = tick([1, 2], [1, 1])
    assert got[0] == pytest.approx(0.5, abs=1e-12)
    # The midpoint error shrinks with degree^2: the default sits far closer to the limit.
    coarse = tick([2], [1], degree=1000)[0]
    assert abs(got[1] - tick([2], [1], degree=2_000_000)[0]) < abs(coarse - got[1]) / 1000


@pytest.mark.parametrize("degree", [1, 7, 100])
def test_tick_every_row_follows_the_rule(degree):
    # Many repeated pairs and a few unique ones, as an order book gives them.
    rng = random.Random(degree)
    n = 1500
    ask = [rng.choice([1, 2, 3, 5, 8, 13, -2, 0]) if rng.random() > 0.3 else rng.randint(0, 10_000) for _ in range(n)]
    bid = [rng.choice([1.0, 2.0, 4.0, 0.5, -0.0]) if rng.random() > 0.3 else rng.uniform(0, 50) for _ in range(n)]
    got = tick(ask, bid, degree=degree, ask_dtype=pl.Int64)
    assert got == [reference_tick(a, b, degree) for a, b in zip(ask, bid)]


@pytest.mark.parametrize("a, b", [(1, 1.0), (2, 1.0), (3, 2.0), (5, 4.0), (0, 1.5), (1, 0.25)])
def test_tick_against_quadrature(a, b):
    def f(t):
        c = math.cos(t)
        return (2 - c - math.sqrt((2 - c) ** 2 - 1)) ** a * math.sin(b * t) * math.cos(t / 2) / math.sin(t / 2) / math.pi

    exact, _ = integrate.quad(f, 0.0, math.pi, epsabs=1e-13, limit=200)
    # Midpoint error bound: (pi h^2 / 24) max |f''|, f'' estimated on a fine grid.
    grid = np.linspace(1e-3, math.pi - 1e-3, 20001)
    values = np.array([f(t) for t in grid])
    step = grid[1] - grid[0]
    f2 = np.max(np.abs(np.diff(values, 2))) / step**2
    for degree in (50, 400):
        h = math.pi / degree
        [got] = tick([a], [b], degree=degree, ask_dtype=pl.Int32)
        assert abs(got - exact) <= math.pi * h * h / 24 * f2 * 1.1 + 1e-12


@pytest.mark.parametrize("ask_dtype", [pl.Int32, pl.Int64, pl.Float32, pl.Float64])
@pytest.mark.parametrize("bid_dtype", [pl.Int32, pl.Int64, pl.Float32, pl.Float64])
def test_tick_every_pair_of_numeric_types(ask_dtype, bid_dtype):
    ask, bid = [1, 2, None, 5, 3], [1, 2, 3, None, 0]
    assert tick(ask, bid, degree=32, ask_dtype=ask_dtype, bid_dtype=bid_dtype) == [
        None if a is None or b is None else reference_tick(a, float(b), 32) for a, b in zip(ask, bid)
    ]


@pytest.mark.parametrize(
    "ask, bid, shown",
    [
        (pl.Series(["1"]), pl.Series([1.0]), ("str", "f64")),
        (pl.Series([1.0]), pl.Series(["1"]), ("f64", "str")),
        (pl.Series([1], dtype=pl.Int16), pl.Series([1], dtype=pl.UInt32), ("i16", "u32")),
        (pl.Series([True]), pl.Series([1], dtype=pl.Int64), ("bool", "i64")),
    ],
)
def test_tick_unsupported_types(ask, bid, shown):
    message = (
        f"dtype1 {shown[0]} and dtype2 {shown[1]} not\n"
        "            supported for tick_up_prob, expected Int32, Int64, Float32, Float64."
    )
    df = pl.DataFrame({"ask": ask, "bid": bid})
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        df.select(kestrel.tick_up_prob("ask", "bid", degree=4))


def test_tick_in_chunks_and_groups():
    ask = [1, 2, None, 3, 1, 4, 2, 2]
    bid = [1.0, 3.0, 1.0, 2.0, 1.0, 1.0, 3.0, None]
    # Differently cut chunks in the two inputs.
    df = pl.DataFrame([chunked("ask", ask, [3, 1, 4], pl.Int64), chunked("bid", bid, [5, 3], pl.Float64)])
    want = [None if a is None or b is None else reference_tick(a, b, 16) for a, b in zip(ask, bid)]
    assert df.select(kestrel.tick_up_prob("ask", "bid", degree=16)).get_column("ask").to_list() == want
    grouped = df.with_columns(sym=pl.Series(["x", "y"] * 4)).lazy().select(
        kestrel.tick_up_prob("ask", "bid", degree=16).over("sym")
    )
    assert grouped.collect().get_column("ask").to_list() == want


def test_tick_broadcasts_a_literal_and_refuses_other_lengths():
    df = pl.DataFrame({"ask": [1, 2, 3, 5], "bid": [2.0, 2.0, 2.0, 2.0]})
    want = df.select(kestrel.tick_up_prob("ask", "bid", degree=32))
    assert df.select(kestrel.tick_up_prob("ask", pl.lit(2.0), degree=32)).equals(want)
    assert df.select(kestrel.tick_up_prob(pl.lit(3), "bid", degree=32)).to_series().to_list() == [want["ask"][2]] * 4
    message = "the inputs of tick_up_prob have different lengths: 4 and 2 (only an input of length 1 is broadcast)"
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        df.select(kestrel.tick_up_prob("ask", pl.lit(pl.Series([1.0, 2.0])), degree=32))


# ---------------------------------------------------------------------------------------------
# Keyword checks in Python


@pytest.mark.parametrize(
    "make, keyword",
    [
        (lambda: kestrel.binary_consecutive_prop("x", window=0), "window"),
        (lambda: kestrel.tick_up_prob("a", "b", degree=0), "degree"),
    ],
)
def test_values_that_would_fault_are_rejected_in_python(make, keyword):
    with pytest.raises(ValueError, match=keyword):
        make()
