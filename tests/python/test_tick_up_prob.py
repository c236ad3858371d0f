"""tick_up_prob end to end in Polars: the queue model's values, against quadrature, and its inputs."""

from __future__ import annotations

import math
import random
import re

import numpy as np
import polars as pl
import pytest
from scipy import integrate

import kestrel
from models import PLAIN

FAILED = "the plugin failed with message: "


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
    assert got[:3] == [PLAIN.tick_up_prob(1, 1.0, 64), None, None]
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
    assert got == [PLAIN.tick_up_prob(a, b, degree) for a, b in zip(ask, bid)]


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
        None if a is None or b is None else PLAIN.tick_up_prob(a, float(b), 32) for a, b in zip(ask, bid)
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


def test_tick_broadcasts_a_literal_and_refuses_other_lengths():
    df = pl.DataFrame({"ask": [1, 2, 3, 5], "bid": [2.0, 2.0, 2.0, 2.0]})
    want = df.select(kestrel.tick_up_prob("ask", "bid", degree=32))
    assert df.select(kestrel.tick_up_prob("ask", pl.lit(2.0), degree=32)).equals(want)
    assert df.select(kestrel.tick_up_prob(pl.lit(3), "bid", degree=32)).to_series().to_list() == [want["ask"][2]] * 4
    message = "the inputs of tick_up_prob have different lengths: 4 and 2 (only an input of length 1 is broadcast)"
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        df.select(kestrel.tick_up_prob("ask", pl.lit(pl.Series([1.0, 2.0])), degree=32))


def test_a_degree_that_would_fault_is_rejected_in_python():
    with pytest.raises(ValueError, match="degree"):
        kestrel.tick_up_prob("a", "b", degree=0)
