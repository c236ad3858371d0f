"""What the rolling statistics (rolling_skew, rolling_kurt, rolling_rank, rolling_ewm, fdiff) and
half_life share, end to end in Polars: input types, chunking, lazy and grouped queries, and every
message a user can meet."""

from __future__ import annotations

import re

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel._plugin import call
from frames import chunked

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


@pytest.mark.parametrize("name", list(EXPRESSIONS))
@pytest.mark.parametrize("dtype", [pl.Int32, pl.Int64, pl.Float32])
def test_every_numeric_type_reads_the_same_values(name, dtype):
    got = run(name, pl.DataFrame({"x": pl.Series(VALUES, dtype=dtype)}))
    want = run(name, pl.DataFrame({"x": pl.Series(VALUES, dtype=pl.Float64)}))
    assert got.dtype == (pl.Int32 if name == "half_life" else pl.Float64)
    assert got.to_list() == want.to_list()
    assert got.drop_nulls().len() > 0


@pytest.mark.parametrize("name", list(EXPRESSIONS))
def test_chunked_input_gives_one_chunk_of_the_same_values(name):
    values = [float(v) if v is not None else None for v in VALUES * 3]
    frame = pl.DataFrame([chunked("x", values, [1, 10, 20, 17], dtype=pl.Float64)])
    got = run(name, frame)
    assert got.n_chunks() == 1
    assert got.to_list() == run(name, frame.rechunk()).to_list()


@pytest.mark.parametrize("name", ROLLING)
def test_lazy_over_and_group_by(name):
    build, kw = EXPRESSIONS[name]
    frame = pl.DataFrame({"g": ["a", "b"] * 8, "x": [float(v) if v is not None else None for v in VALUES]})
    alone = {g: run(name, frame.filter(pl.col("g") == g)).to_list() for g in ("a", "b")}

    lazy = frame.lazy().select(build("x", **kw).alias("r"))
    assert lazy.collect_schema() == pl.Schema({"r": pl.Float64})
    assert lazy.collect().get_column("r").to_list() == run(name, frame).to_list()

    over = frame.select(build("x", **kw).over("g")).get_column("x").to_list()
    rows = {g: iter(alone[g]) for g in alone}
    assert over == [next(rows[g]) for g in frame.get_column("g")]

    grouped = frame.group_by("g", maintain_order=True).agg(build("x", **kw))
    assert grouped.get_column("x").to_list() == [alone["a"], alone["b"]]


def test_half_life_is_one_value_per_group():
    rng = np.random.default_rng(3)
    slow, fast = np.zeros(400), np.zeros(400)
    for i in range(1, 400):
        slow[i] = 0.95 * slow[i - 1] + rng.standard_normal()
        fast[i] = 0.3 * fast[i - 1] + rng.standard_normal()
    frame = pl.DataFrame({"sym": ["slow"] * 400 + ["fast"] * 400, "spread": np.concatenate([slow, fast])})
    out = frame.group_by("sym", maintain_order=True).agg(kestrel.half_life("spread"))
    assert out.schema == pl.Schema({"sym": pl.String, "spread": pl.Int32})
    lags = dict(out.iter_rows())
    assert lags == {g: run("half_life", frame.filter(pl.col("sym") == g), "spread")[0] for g in ("slow", "fast")}
    assert lags["slow"] > lags["fast"] >= 1
    lazy = frame.lazy().select(kestrel.half_life("spread"))
    assert lazy.collect_schema() == pl.Schema({"spread": pl.Int32})
    assert lazy.collect().height == 1


@pytest.mark.parametrize("name", list(EXPRESSIONS))
@pytest.mark.parametrize("dtype, shown", [(pl.Int16, "i16"), (pl.UInt64, "u64"), (pl.Boolean, "bool"),
                                          (pl.String, "str"), (pl.Datetime("ms"), "datetime[ms]")])
def test_unsupported_input_type(name, dtype, shown):
    frame = pl.DataFrame({"x": pl.Series([None], dtype=dtype)})
    message = f"dtype {shown} not supported for {name}, expected Int32, Int64, Float32, Float64."
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(f"the plugin failed with message: {message}")):
        run(name, frame)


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
