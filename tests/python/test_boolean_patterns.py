"""binary_pattern_vote and binary_consecutive_prop end to end in Polars."""

from __future__ import annotations

import math
import random
import re

import polars as pl
import pytest

import kestrel
from kestrel._plugin import call
from frames import chunked, float64_of
from models import consecutive_prop, pattern_vote

E = 2.718281828459045
FAILED = "the plugin failed with message: "


# ---------------------------------------------------------------------------------------------
# binary_pattern_vote


def vote(values, dtype=pl.Boolean, **kwargs):
    return float64_of(kestrel.binary_pattern_vote("up", **kwargs), "up", values, dtype)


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
            pattern_vote([T, F, F, T, F, T], 6, 3, 0.5, 1.0)[:5]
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
    want = pattern_vote(values, lookup_len, pattern_len, alpha, lam, predict_n or 1)
    kwargs = dict(lookup_len=lookup_len, pattern_len=pattern_len, alpha=alpha, lambda_=lam, predict_n=predict_n)
    assert vote(values, **kwargs) == want
    # Several chunks read as one column.
    out = pl.DataFrame(chunked("up", values, [7, 143, 150], pl.Boolean)).select(kestrel.binary_pattern_vote("up", **kwargs))
    assert out.n_chunks() == 1
    assert out.get_column("up").to_list() == want


# ---------------------------------------------------------------------------------------------
# binary_consecutive_prop


def prop(values, window, min_periods=None, dtype=pl.Boolean):
    return float64_of(kestrel.binary_consecutive_prop("up", window=window, min_periods=min_periods), "up", values, dtype)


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


def test_prop_random_column_in_chunks():
    rng = random.Random(5)
    values = [None if rng.random() < 0.2 else rng.random() < 0.5 for _ in range(400)]
    df = pl.DataFrame(chunked("up", values, [1, 249, 150], pl.Boolean))
    for window, min_periods in ((1, None), (7, None), (20, 3), (500, 1)):
        got = df.select(kestrel.binary_consecutive_prop("up", window, min_periods)).get_column("up").to_list()
        assert got == consecutive_prop(values, window, min_periods)


# ---------------------------------------------------------------------------------------------
# The failures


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


# ---------------------------------------------------------------------------------------------
# Keyword checks in Python


@pytest.mark.parametrize(
    "make, keyword",
    [
        (lambda: kestrel.binary_consecutive_prop("x", window=0), "window"),
    ],
)
def test_values_that_would_fault_are_rejected_in_python(make, keyword):
    with pytest.raises(ValueError, match=keyword):
        make()
