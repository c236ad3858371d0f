"""What the rolling statistics (rolling_skew, rolling_kurt, rolling_rank, rolling_ewm, fdiff) and
half_life share, end to end in Polars: their keywords, every message a user can meet for them, and
the empty column. (Input types, chunks, groups and lazy plans: test_contract.py.)"""

from __future__ import annotations

import re

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel._plugin import call

# One call per expression, with the keywords it needs; `kw` is what the plugin receives.
EXPRESSIONS = {
    "rolling_skew": (lambda e, **kw: kestrel.rolling_skew(e, **kw), {"window": 4, "min_periods": None}),
    "rolling_kurt": (lambda e, **kw: kestrel.rolling_kurt(e, **kw), {"window": 5, "min_periods": None}),
    "rolling_rank": (lambda e, **kw: kestrel.rolling_rank(e, **kw),
                     {"window": 3, "min_periods": None, "pct": True, "rev": False}),
    "rolling_ewm": (lambda e, **kw: kestrel.rolling_ewm(e, **kw), {"window": 3, "min_periods": None}),
    "fdiff": (lambda e, **kw: kestrel.fdiff(e, **kw), {"d": 0.4, "window": 3, "ignore_na": None, "min_periods": None}),
    "half_life": (lambda e, **kw: kestrel.half_life(e, **kw), {"min_periods": None}),
}
ROLLING = [name for name in EXPRESSIONS if name != "half_life"]


def run(name, frame, column="x", **overrides):
    build, kw = EXPRESSIONS[name]
    return frame.select(build(column, **{**kw, **overrides})).get_column(column)


VALUES = [3, None, -4, 10, 10, 2, None, None, 7, -1, 5, 5, 0, 8, -6, 1]


HINT = "'\n\nCheck: registration of kwargs in the plugin."


@pytest.mark.parametrize(
    "name, drop, decoder",
    [
        ("rolling_skew", "window", "missing field `window`"),
        ("rolling_kurt", "window", "missing field `window`"),
        ("rolling_ewm", "window", "missing field `window`"),
        ("rolling_rank", "pct", "missing field `pct`"),
        ("rolling_rank", "rev", "missing field `rev`"),
        ("fdiff", "d", "missing field `d`"),
        ("fdiff", "window", "missing field `window`"),
    ],
)
def test_missing_keyword_as_the_plugin_reports_it(name, drop, decoder):
    kw = {k: v for k, v in EXPRESSIONS[name][1].items() if k != drop}
    message = f"the plugin failed with message: could not parse kwargs: 'decoding error: {decoder}{HINT}"
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(message)):
        pl.DataFrame({"x": [1.0, 2.0]}).select(call(name, ["x"], kw))


@pytest.mark.parametrize("name", ROLLING)
def test_zero_window_is_refused_by_name_and_a_fault_below(name):
    frame = pl.DataFrame({"x": [1.0, 2.0]})
    with pytest.raises(ValueError, match="window must be >= 1, got 0"):
        run(name, frame, window=0)
    with pytest.raises(pl.exceptions.ComputeError, match="the plugin panicked"):
        frame.select(call(name, ["x"], {**EXPRESSIONS[name][1], "window": 0}))


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: kestrel.rolling_rank("x", window=3, pct=True), TypeError, "rev"),
        (lambda: kestrel.rolling_rank("x", window=3, pct=1, rev=False), TypeError, "pct must be True or False, got int 1"),
        (lambda: kestrel.rolling_skew("x", window=3, min_periods=-2), ValueError, "min_periods must be >= 0, got -2"),
        (lambda: kestrel.fdiff("x", window=3, d="0.4"), TypeError, "d must be a number, got str '0.4'"),
        (lambda: kestrel.fdiff("x", window=3, d=float("nan")), ValueError, "d must be finite, got nan"),
        (lambda: kestrel.fdiff("x", window=3, d=0.4, ignore_na=0), TypeError, "ignore_na must be True or False"),
        (lambda: kestrel.fdiff("x", 0.4, 3), TypeError, "positional"),
        (lambda: kestrel.half_life("x", min_periods=2.0), TypeError, "min_periods must be an integer, got float 2.0"),
    ],
)
def test_keywords_refused_by_name(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_numpy_scalars_are_their_plain_values():
    frame = pl.DataFrame({"x": [float(v) if v is not None else None for v in VALUES]})
    plain = frame.select(
        r=kestrel.rolling_rank("x", window=4, pct=True, rev=False),
        f=kestrel.fdiff("x", d=0.5, window=3, min_periods=1),
    )
    numpy = frame.select(
        r=kestrel.rolling_rank("x", window=np.int64(4), pct=np.bool_(True), rev=np.bool_(False)),
        f=kestrel.fdiff("x", d=np.float32(0.5), window=np.uint16(3), min_periods=np.int8(1)),
    )
    assert numpy.equals(plain)


@pytest.mark.parametrize("name", list(EXPRESSIONS))
def test_empty_column(name):
    got = run(name, pl.DataFrame({"x": pl.Series([], dtype=pl.Float64)}))
    assert got.to_list() == ([0] if name == "half_life" else [])
