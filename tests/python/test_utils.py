"""zscore, cut, if_then, compose_by and linspace end to end in Polars, eager and lazy."""

from __future__ import annotations

import math
import os
import random
import re
import subprocess
import sys

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from frames import chunked
from kestrel._plugin import call

NAN = float("nan")
INF = float("inf")
FAILED = "the plugin failed with message: "
EXPECTED = ", expected Int32, Int64, Float32, Float64."
NUMERIC = [pl.Int32, pl.Int64, pl.Float32, pl.Float64]


@pytest.fixture(params=["eager", "lazy"])
def run(request):
    """Runs a select eagerly or lazily; lazily, the planned schema must be what comes back."""

    def select(frame: pl.DataFrame, *exprs: pl.Expr) -> pl.DataFrame:
        if request.param == "eager":
            return frame.select(*exprs)
        lf = frame.lazy().select(*exprs)
        planned = lf.collect_schema()
        out = lf.collect()
        assert out.schema == planned
        return out

    return select


def fails(message: str):
    return pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message))


# ---------------------------------------------------------------------------------------------
# zscore

S = math.sqrt(5 / 3)


@pytest.mark.parametrize(
    "values, min_periods, expected",
    [
        ([1, 2, 3, 4], None, [(1 - 2.5) / S, (2 - 2.5) / S, (3 - 2.5) / S, (4 - 2.5) / S]),
        ([1, None, 2, 3, None, 4], None, [(1 - 2.5) / S, None, (2 - 2.5) / S, (3 - 2.5) / S, None, (4 - 2.5) / S]),
        ([7, None], 1, [None, None]),
        ([7, None], None, [None, None]),
        ([3, 3, 3], None, [None, None, None]),
        ([1, 2, 3, 4], 5, [None, None, None, None]),
        ([None, None], 0, [None, None]),
        ([], None, []),
    ],
    ids=["worked", "nulls", "one-value-min1", "one-value", "constant", "min-periods-above-count", "all-null", "empty"],
)
def test_zscore_values(run, values, min_periods, expected):
    out = run(pl.DataFrame({"v": pl.Series(values, dtype=pl.Int64)}), kestrel.zscore("v", min_periods=min_periods))
    assert out.schema == pl.Schema({"v": pl.Float64})
    assert out.get_column("v").to_list() == expected


@pytest.mark.parametrize("bad", [NAN, INF, -INF])
def test_zscore_nan_or_infinity_makes_every_row_null(run, bad):
    out = run(pl.DataFrame({"v": [1.0, bad, 3.0, None]}), kestrel.zscore("v"))
    assert out.get_column("v").to_list() == [None] * 4


def test_zscore_sums_do_not_overflow_or_stall(run):
    # An Int32 sum of these leaves the Int32 range; the mean is exactly 2e9 and the deviations
    # exactly 0 and +-1e8.
    out = run(pl.DataFrame({"v": pl.Series([2_000_000_000, 2_100_000_000, 1_900_000_000], dtype=pl.Int32)}), kestrel.zscore("v"))
    assert out.get_column("v").to_list() == [0.0, 1.0, -1.0]
    # A Float32 sum stops moving at 2^24: here it would say 16777216 instead of 16777219.
    f32 = pl.Series([16777216.0, 1.0, 1.0, 1.0], dtype=pl.Float32)
    out = run(pl.DataFrame({"v": f32}), kestrel.zscore("v")).get_column("v").to_list()
    assert out[1] < 0 < out[0] and out[1] == out[2] == out[3]
    assert out[0] == pytest.approx((16777216 - 16777219 / 4) / pl.Series([16777216.0, 1, 1, 1]).std(), rel=1e-12)
    # Int64 sums past 2^63, and values that are equal as doubles but not as integers.
    big = 2**63 - 1
    out = run(pl.DataFrame({"v": pl.Series([big, big, big - 2], dtype=pl.Int64)}), kestrel.zscore("v"))
    assert out.get_column("v").to_list() == pytest.approx([1 / math.sqrt(3), 1 / math.sqrt(3), -2 / math.sqrt(3)], rel=1e-15)


def test_zscore_against_polars(run):
    rng = random.Random(3)
    values = [rng.gauss(100.0, 15.0) if rng.random() > 0.1 else None for _ in range(2000)]
    frame = pl.DataFrame({"v": values})
    ours = run(frame, kestrel.zscore("v")).get_column("v")
    theirs = frame.select((pl.col("v") - pl.col("v").mean()) / pl.col("v").std()).get_column("v")
    assert ours.is_null().to_list() == theirs.is_null().to_list()
    assert (ours - theirs).abs().max() < 1e-9


def exact_zscores(values: np.ndarray, valid: np.ndarray):
    """The z-scores of the valid values in exact arithmetic (each double, or integer, as a Python
    integer times a common power of two), each then rounded once or twice, with the exact mean and
    standard deviation; (None, mean, 0.0) when every value is the same."""
    x = values[valid]
    if np.issubdtype(x.dtype, np.integer):
        scaled, exponent = [int(v) for v in x.tolist()], 0
    else:
        m, e = np.frexp(x.astype(np.float64))
        mantissas = (m * 2.0**53).astype(np.int64).tolist()
        low = int(e.min())
        scaled = [a << s for a, s in zip(mantissas, (e - low).tolist())]
        exponent = low - 53
    n = len(scaled)
    s1 = sum(scaled)
    spread = n * sum(v * v for v in scaled) - s1 * s1  # n (n - 1) var, in scaled units squared
    mean = math.ldexp(s1 / n, exponent)
    if spread == 0:
        return None, mean, 0.0
    sd_scaled = math.sqrt(spread / (n * (n - 1)))
    z = np.full(len(values), np.nan)
    z[valid] = [float(n * v - s1) / (n * sd_scaled) for v in scaled]
    return z, mean, math.ldexp(sd_scaled, exponent)


def assert_near_exact(got: np.ndarray, values: np.ndarray, valid: np.ndarray) -> None:
    """Within 1e-12 * max(1, |z|), plus the rounding of the mean itself (4 eps |mean| / sd), of
    the exact z-scores."""
    want, mean, sd = exact_zscores(values, valid)
    assert want is not None
    assert np.array_equal(np.isnan(got), ~valid)
    allowed = 1e-12 * np.maximum(1.0, np.abs(want[valid])) + 4 * np.finfo(np.float64).eps * abs(mean) / sd
    assert np.all(np.abs(got[valid] - want[valid]) <= allowed)


def cent_prices(level: float, sd: float, rows: int, seed: int = 5) -> np.ndarray:
    return np.round(level + np.random.default_rng(seed).normal(0.0, sd, rows), 2)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(lambda: cent_prices(10_000, 0.1, 200_000), id="10000-sd0.1"),
        pytest.param(lambda: cent_prices(10_000, 0.05, 200_000), id="10000-sd0.05"),
        pytest.param(lambda: cent_prices(10_000, 0.03, 1_000_000), id="10000-sd0.03-1e6-rows"),
        pytest.param(lambda: cent_prices(100_000, 0.5, 200_000), id="100000-sd0.5"),
        pytest.param(lambda: cent_prices(3_600, 0.02, 200_000), id="3600-sd0.02"),
        pytest.param(lambda: cent_prices(1e7, 0.05, 300_000), id="1e7-sd0.05"),
        pytest.param(lambda: 0.01 + np.random.default_rng(1).normal(0, 1e-6, 100_000), id="0.01-sd1e-6"),
        pytest.param(lambda: cent_prices(3_600, 5.0, 50_000).astype(np.float32), id="float32-prices"),
        pytest.param(lambda: np.random.default_rng(2).integers(2_000_000_000, 2**31, 100_000).astype(np.int32), id="int32-near-2e9"),
        pytest.param(lambda: 2**62 + np.random.default_rng(3).integers(-500, 500, 100_000), id="int64-near-2^62"),
        pytest.param(lambda: np.array([2.0, 3.0]), id="two-values"),
    ],
)
def test_zscore_is_exact_at_any_level_and_length(values):
    # The sums of x and x**2 lose the spread of such columns (0.5 % to 62 % of the variance,
    # or all of it, on these); deviations about the mean keep it.
    values = values()
    n = len(values)
    valid = np.random.default_rng(9).random(n) > 0.03
    valid[:2] = True
    cuts = [n // 3, n // 3, n - 2 * (n // 3)] if n > 10 else [n]
    series = chunked("v", values.tolist(), cuts, pl.Series(values[:1]).dtype)
    frame = pl.DataFrame([series]).select(pl.when(pl.Series(valid)).then(pl.col("v")).alias("v"))
    got = frame.select(kestrel.zscore("v")).get_column("v").to_numpy()
    assert_near_exact(got, values, valid)


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([0.07], pl.Float64),
        ([100.05], pl.Float64),
        ([3601.87], pl.Float64),
        ([10005000.07], pl.Float64),
        ([2**62 + 3], pl.Int64),
        ([2_000_000_001], pl.Int32),
        ([16777217.0], pl.Float32),
    ],
)
@pytest.mark.parametrize("rows", [10, 300_000])
def test_zscore_equal_values_are_null_at_any_level(run, values, dtype, rows):
    # The mean of equal values, as computed, need not equal them; they are still flat.
    out = run(pl.DataFrame({"v": pl.Series(values * rows, dtype=dtype)}), kestrel.zscore("v"))
    assert out.get_column("v").null_count() == rows


@pytest.mark.parametrize("dtype", [pl.Float64, pl.Int64])
def test_zscore_same_bits_for_every_chunking_and_thread_count(tmp_path, dtype):
    # Long enough for the statistics and the final pass to run on the pool.
    rng = np.random.default_rng(4)
    n = 700_003
    values = (cent_prices(5_000, 2.0, n) * 100).astype(np.int64) if dtype == pl.Int64 else cent_prices(5_000, 2.0, n)
    valid = rng.random(n) > 0.01
    path = tmp_path / "v.parquet"
    pl.DataFrame({"v": values}).select(pl.when(pl.Series(valid)).then(pl.col("v")).alias("v")).write_parquet(path)
    script = (
        "import hashlib, sys, polars as pl, kestrel\n"
        "v = pl.read_parquet(sys.argv[1])['v'].rechunk()\n"
        "cuts = [int(c) for c in sys.argv[2].split(',')] if sys.argv[2] else []\n"
        "parts, at = [], 0\n"
        "for c in cuts + [len(v) - sum(cuts)]:\n"
        "    parts.append(v.slice(at, c)); at += c\n"
        "s = parts[0]\n"
        "for p in parts[1:]: s = s.append(p)\n"
        "assert s.n_chunks() == len(parts)\n"
        "z = pl.DataFrame([s]).select(kestrel.zscore('v'))['v']\n"
        "print(hashlib.sha256(z.to_numpy().tobytes() + z.is_null().to_numpy().tobytes()).hexdigest())\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "POLARS_MAX_THREADS"}
    digests = set()
    for threads, cuts in [("1", ""), ("2", ""), ("2", "1,4095,300001"), ("1", "250000,17")]:
        out = subprocess.run([sys.executable, "-c", script, str(path), cuts], env={**env, "POLARS_MAX_THREADS": threads},
                             capture_output=True, text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


@st.composite
def stretches(draw):
    """A column of a few stretches of values, each of its own scale, sign and level, sometimes
    after a large first value: columns whose spread is far from their level, or spans binades."""
    parts = []
    if draw(st.booleans()):
        parts.append(np.array([draw(st.sampled_from([2.0**52 + 3, 2.0**40, -(2.0**30), 1e6]))]))
    for _ in range(draw(st.integers(1, 4))):
        rows = draw(st.integers(1, 5000))
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        scale = 2.0 ** draw(st.integers(-20, 30))
        centre = draw(st.sampled_from([0.0, 1.0, 100.0, 1e5]))
        v = (centre + rng.standard_normal(rows)) * scale
        places = draw(st.sampled_from([None, 0, 2]))
        if places is not None:
            v = np.round(v, places)
        parts.append(v)
    return np.concatenate(parts)


@settings(max_examples=60, deadline=None)
@given(values=stretches(), null_every=st.sampled_from([0, 7, 300]))
def test_zscore_property_against_exact(values, null_every):
    valid = np.ones(len(values), dtype=bool)
    if null_every:
        valid[null_every - 1::null_every] = False
    frame = pl.Series("v", values).to_frame().select(pl.when(pl.Series(valid)).then(pl.col("v")).alias("v"))
    got = frame.select(kestrel.zscore("v")).get_column("v").to_numpy()
    want, mean, sd = exact_zscores(values, valid)
    population_variance = sd * sd * (valid.sum() - 1) / valid.sum() if valid.sum() > 1 else 0.0
    if valid.sum() < 2 or want is None or population_variance <= 1e-14:
        assert np.isnan(got).all()
    elif population_variance > 2e-14 and sd >= 1e-9 * abs(mean):
        assert_near_exact(got, values, valid)


def test_zscore_keyword_checks():
    with pytest.raises(ValueError, match="min_periods"):
        kestrel.zscore("v", min_periods=-1)
    with pytest.raises(TypeError, match="min_periods"):
        kestrel.zscore("v", min_periods=2.0)
    with fails("could not parse kwargs: 'decoding error: invalid value: integer `-1`, expected usize'"):
        pl.DataFrame({"v": [1.0]}).select(call("zscore", ["v"], {"min_periods": -1}))


# ---------------------------------------------------------------------------------------------
# cut


@pytest.mark.parametrize(
    "values, edges, labels, right, add_bounds, expected",
    [
        ([1, 5, 10], [3, 7], [0, 1, 2], True, True, [0.0, 1.0, 2.0]),
        ([1, 5, 10], [1, 5, 10], [10, 20, 30, 40], False, True, [20.0, 30.0, 40.0]),
        ([0], [0, 10], [1], False, False, [1.0]),
        ([1, None, 5, 10], [3, 7], [0, None, 2], True, True, [0.0, None, None, 2.0]),
        ([5, 1, 9], pl.lit(pl.Series([0, 10, 4, 6])), [7, 8, 9], True, False, [7.0, 7.0, 7.0]),
        ([3, 4], [3.9, 5.2], [0, 1, 2], True, True, [0.0, 1.0]),  # edges truncated to 3 and 5
        ([], [1], [0, 1], True, True, []),
    ],
    ids=["worked", "left-closed", "no-bounds", "null-value-and-label", "unsorted", "truncated-edges", "empty"],
)
def test_cut_values(run, values, edges, labels, right, add_bounds, expected):
    frame = pl.DataFrame({"v": pl.Series(values, dtype=pl.Int64)})
    out = run(frame, kestrel.cut("v", edges, labels, right=right, add_bounds=add_bounds))
    assert out.schema == pl.Schema({"v": pl.Float64})
    assert out.get_column("v").to_list() == expected


@pytest.mark.parametrize(
    "dtype, values, message",
    [
        (pl.Int64, [0], "value: 0 not in bins"),
        (pl.Int32, [-(2**31)], "value: -2147483648 not in bins"),
        (pl.Int64, [-(2**63), 3], "value: -9223372036854775808 not in bins"),
        (pl.Float64, [5.0], "value: 5.0 not in bins"),
        (pl.Float64, [0.1], "value: 0.1 not in bins"),
        (pl.Float64, [-0.0], "value: -0.0 not in bins"),
        (pl.Float64, [1e16], "value: 1e16 not in bins"),
        (pl.Float64, [1.5e16], "value: 1.5e16 not in bins"),
        (pl.Float64, [9999999999999998.0], "value: 9999999999999998.0 not in bins"),
        (pl.Float64, [0.0001], "value: 0.0001 not in bins"),
        (pl.Float64, [1.5e-5], "value: 1.5e-5 not in bins"),
        (pl.Float64, [0.30000000000000004], "value: 0.30000000000000004 not in bins"),
        (pl.Float64, [NAN], "value: NaN not in bins"),
        (pl.Float64, [INF], "value: inf not in bins"),
        (pl.Float64, [-INF], "value: -inf not in bins"),
        (pl.Float64, [-2.5], "value: -2.5 not in bins"),
        (pl.Float32, [0.1], "value: 0.1 not in bins"),
        (pl.Float32, [16777217.0], "value: 16777216.0 not in bins"),
        (pl.Float32, [3.4028234663852886e38], "value: 3.4028235e38 not in bins"),
        (pl.Float32, [1e-5], "value: 1e-5 not in bins"),
    ],
)
def test_cut_value_not_in_bins_names_it(dtype, values, message):
    # Edges (1, 2] only; the first value outside names the failure, in its own type's shortest form.
    frame = pl.DataFrame({"v": pl.Series([1.5, *values], dtype=dtype) if dtype in (pl.Float32, pl.Float64) else pl.Series([2, *values], dtype=dtype)})
    with fails("function cut: " + message):
        frame.select(kestrel.cut("v", [1, 2], [0], add_bounds=False))


@pytest.mark.parametrize(
    "dtype, values, expected",
    [
        (pl.Int32, [-(2**31) + 1, 0, 2**31 - 1], [0.0, 0.0, 1.0]),
        (pl.Int64, [2**62, 2**62 + 1, 2**63 - 1], [0.0, 1.0, 1.0]),  # equal as doubles, not as Int64
        (pl.Float32, [0.1, 0.15, 3.4028234663852886e38], [0.0, 1.0, 1.0]),  # 0.1f sits on the edge 0.1f
        (pl.Float64, [-1e308, 0.1, 1.7976931348623157e308], [0.0, 0.0, 1.0]),
    ],
)
def test_cut_edges_in_the_values_type(run, dtype, values, expected):
    edge = {pl.Int32: 0, pl.Int64: 2**62, pl.Float32: 0.1, pl.Float64: 0.1}[dtype]
    out = run(pl.DataFrame({"v": pl.Series(values, dtype=dtype)}), kestrel.cut("v", [edge], [0, 1]))
    assert out.get_column("v").to_list() == expected


def test_cut_matches_polars_cut(run):
    if not hasattr(pl.Expr, "bin_intervals"):
        pytest.skip("this Polars has no bin_intervals")
    rng = random.Random(11)
    edges = sorted({round(rng.uniform(-3, 3), 1) for _ in range(12)})
    values = [round(rng.uniform(-4, 4), 1) for _ in range(3000)] + edges + [None]
    frame = chunked("v", values, [1000, len(values) - 1000]).to_frame()
    for right in (True, False):
        ours = run(frame, kestrel.cut("v", edges, list(range(len(edges) + 1)), right=right)).get_column("v")
        theirs = frame.select(
            pl.col("v").bin_intervals(edges, labels=False, right_closed=right).cast(pl.Float64)
        ).get_column("v")
        assert ours.to_list() == theirs.to_list()


def test_cut_labels_and_edges_as_expressions(run):
    frame = pl.DataFrame({"v": [1.0, 4.0, 9.0]})
    out = run(frame, kestrel.cut("v", pl.lit(pl.Series([2, 5])), pl.Series([0.5, 1.5, 2.5])))
    assert out.get_column("v").to_list() == [0.5, 1.5, 2.5]


@pytest.mark.parametrize(
    "frame, edges, labels, kw, message",
    [
        (pl.DataFrame({"v": ["a"]}), [1], [0, 1], {}, f"dtype str not supported for cut{EXPECTED}"),
        (pl.DataFrame({"v": pl.Series([1], dtype=pl.UInt8)}), [1], [0, 1], {}, f"dtype u8 not supported for cut{EXPECTED}"),
        (pl.DataFrame({"v": [1.0]}), pl.lit(pl.Series([3, 7])), [0, 1], {},
         "function cut: Number of labels must be one more than the number of bin edges, label: 2, bins: 2"),
        (pl.DataFrame({"v": [1.0]}), pl.lit(pl.Series([3, 7])), [0, 1, 2], {"add_bounds": False},
         "function cut: Number of labels must be one fewer than the number of bin edges, label: 3, bins: 2"),
        (pl.DataFrame({"v": [1.0]}), pl.lit(pl.Series([3, None])), [0, 1, 2], {},
         "function cut: bin edge 1 is null or not representable as f64"),
        (pl.DataFrame({"v": pl.Series([1], dtype=pl.Int32)}), [0, 3_000_000_000], [0, 1, 2], {},
         "function cut: bin edge 1 is null or not representable as i32"),
    ],
    ids=["str", "u8", "one-more", "one-fewer", "null-edge", "edge-out-of-range"],
)
def test_cut_failures(frame, edges, labels, kw, message):
    with fails(message):
        frame.select(kestrel.cut("v", edges, labels, **kw))


def test_cut_python_checks():
    with pytest.raises(TypeError, match="edges"):
        kestrel.cut("v", "edges", [0, 1])
    with pytest.raises(TypeError, match="labels"):
        kestrel.cut("v", [1], ["low", "high"])
    with pytest.raises(TypeError, match="right"):
        kestrel.cut("v", [1], [0, 1], right=1)
    with fails("could not parse kwargs: 'decoding error: invalid type: integer `1`, expected a boolean'"):
        pl.DataFrame({"v": [1.0]}).select(call("cut", ["v", pl.lit(pl.Series([1])), pl.lit(pl.Series([0, 1]))], {"right": 1, "add_bounds": None}))


# ---------------------------------------------------------------------------------------------
# if_then

FRAME = pl.DataFrame({"a": [1, None, 3], "b": ["x", "y", "z"], "c": [10, 20, 30], "t": [True, False, True]})


@pytest.mark.parametrize("flag", [True, False])
def test_if_then_chooses_a_whole_column(run, flag):
    out = run(FRAME, kestrel.if_then(flag, "a", "c"), kestrel.if_then(pl.lit(flag), pl.col("c") * 2, "a").alias("d"))
    assert out.get_column("a").to_list() == ([1, None, 3] if flag else [10, 20, 30])
    assert out.get_column("d").to_list() == ([20, 40, 60] if flag else [1, None, 3])


# Queries that go on with the result: each must plan with the type that arrives.
IF_THEN_QUERIES = {
    "select": lambda lf, e: lf.select(e),
    "fill_null": lambda lf, e: lf.select(e.fill_null(0)),
    "group_by": lambda lf, e: lf.group_by("t", maintain_order=True).agg(e),
    "join": lambda lf, e: lf.with_columns(e.alias("key")).join(lf, left_on="key", right_on="c"),
}


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("name", IF_THEN_QUERIES)
def test_if_then_branches_of_other_types_are_an_error(flag, name):
    lf, query = FRAME.lazy(), IF_THEN_QUERIES[name]
    with fails("if_then: then (i64) and otherwise (str) must have the same type; cast one of them"):
        query(lf, kestrel.if_then(flag, "a", "b")).collect()
    with fails("if_then: then (f64) and otherwise (i64) must have the same type; cast one of them"):
        query(lf, kestrel.if_then(flag, pl.col("a").cast(pl.Float64), "c")).collect()


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("name", IF_THEN_QUERIES)
def test_if_then_plans_with_the_column_that_arrives(flag, name):
    # The branches may differ in name: the result is named after `then` either way.
    lf = FRAME.lazy().with_columns(d=pl.col("c") * 2)
    planned = IF_THEN_QUERIES[name](lf, kestrel.if_then(flag, "c", "d"))
    out = planned.collect()
    assert out.schema == planned.collect_schema()
    # Two groups of t; the join keys match every c (flag true) or only c = 20 (d = 2c).
    heights = {"select": 3, "fill_null": 3, "group_by": 2, "join": 3 if flag else 1}
    assert out.height == heights[name]


@pytest.mark.parametrize(
    "condition, message",
    [
        (pl.col("c"), "invalid series dtype: expected `Boolean`, got `i64` for series with name `c`"),
        (pl.col("t"), "if_then expects a single boolean value"),
        (pl.col("t").head(0), "if_then expects a single boolean value"),
        (pl.lit(None, dtype=pl.Boolean), "if_then: the condition is null"),
    ],
    ids=["not-boolean", "three-rows", "empty", "null"],
)
def test_if_then_failures(condition, message):
    with fails(message):
        FRAME.select(kestrel.if_then(condition, "a", "c"))


@pytest.mark.parametrize("flag", [True, False])
def test_if_then_needs_both_branches(flag):
    # Without `otherwise` there is no type to check `then` against, whichever branch is taken.
    with fails("if_then needs 3 inputs (condition, then, otherwise), got 2"):
        FRAME.select(call("if_then", [pl.lit(flag), "a"]))


def test_if_then_python_checks():
    with pytest.raises(TypeError, match="condition"):
        kestrel.if_then(1, "a", "c")


# ---------------------------------------------------------------------------------------------
# compose_by


@pytest.mark.parametrize(
    "values, by, expected",
    [
        ([1, 2, 3, 4, 5], 5, [0, 0, 0, 1, 1]),
        ([5, 5, 5], 5, [0, 1, 2]),
        ([-3, -3, 1], 5, [0, 0, 1]),
        ([1, None, 4, None], 5, [0, 0, 0, 1]),
        ([1, 2, 3], 0, [0, 1, 2]),
        ([1, 2, 3], -2.5, [0, 1, 2]),
        ([1, 2, 3], NAN, [0, 0, 0]),
        ([], 5, []),
    ],
    ids=["worked", "each-reaches", "negative", "nulls", "zero-threshold", "negative-threshold", "nan-threshold", "empty"],
)
def test_compose_by_values(run, values, by, expected):
    out = run(pl.DataFrame({"q": pl.Series(values, dtype=pl.Int64)}), kestrel.compose_by("q", by))
    assert out.schema == pl.Schema({"q": pl.Int32})
    assert out.get_column("q").to_list() == expected


def test_compose_by_nan_value_stalls(run):
    out = run(pl.DataFrame({"q": [1.0, NAN, 10.0, 10.0]}), kestrel.compose_by("q", 5))
    assert out.get_column("q").to_list() == [0, 0, 0, 0]


@pytest.mark.parametrize("by_dtype", NUMERIC)
def test_compose_by_threshold_of_every_numeric_type(run, by_dtype):
    frame = pl.DataFrame({"q": [1, 2, 3, None, 4, 2]})
    out = run(frame, kestrel.compose_by("q", pl.lit(3, dtype=by_dtype))).get_column("q")
    assert out.to_list() == [0, 0, 1, 2, 2, 3]


def plain_loop(values, by):
    groups, group, total = [], 0, 0.0
    for v in values:
        groups.append(group)
        if v is not None:
            total += v
            if by <= abs(total):
                group, total = group + 1, 0.0
    return groups


def test_compose_by_against_a_plain_loop():
    rng = random.Random(5)
    values = [rng.choice([None, *range(1, 200)]) for _ in range(3000)]
    frame = pl.DataFrame({"q": values}, schema={"q": pl.Int32})
    assert frame.select(kestrel.compose_by("q", by=1000)).get_column("q").to_list() == plain_loop(values, 1000)


@pytest.mark.parametrize(
    "frame, by, message",
    [
        (pl.DataFrame({"q": [1, 2]}), pl.col("q"), "By should be a scalar value."),
        (pl.DataFrame({"q": [1, 2]}), pl.col("q").head(0), "By should be a scalar value."),
        (pl.DataFrame({"q": [1, 2]}), pl.lit("5"), f"dtype of value: str not supported for compose_by{EXPECTED}"),
        (pl.DataFrame({"q": ["a"]}), pl.lit(5, dtype=pl.UInt8), f"dtype of value: u8 not supported for compose_by{EXPECTED}"),
        (pl.DataFrame({"q": ["a"]}), 5, f"dtype of expr str not supported for compose_by{EXPECTED}"),
        (pl.DataFrame({"q": pl.Series([1], dtype=pl.Int16)}), 5, f"dtype of expr i16 not supported for compose_by{EXPECTED}"),
        (pl.DataFrame({"q": [1, 2]}), pl.lit(None, dtype=pl.Float64), "compose_by: the threshold by is null"),
    ],
    ids=["two-rows", "no-rows", "str-threshold", "threshold-checked-first", "str-values", "i16-values", "null-threshold"],
)
def test_compose_by_failures(frame, by, message):
    with fails(message):
        frame.select(kestrel.compose_by("q", by))


def test_compose_by_python_checks():
    with pytest.raises(TypeError, match="by"):
        kestrel.compose_by("q", True)
    with pytest.raises(TypeError, match="by"):
        kestrel.compose_by("q", [5])


# ---------------------------------------------------------------------------------------------
# linspace


@pytest.mark.parametrize(
    "start, end, num, expected",
    [
        (0.0, 1.0, 5, [0.0, 0.25, 0.5, 0.75, 1.0]),
        (2.0, 2.0, 3, [2.0, 2.0, 2.0]),
        (3.0, 9.0, 1, [3.0]),
        (3.0, 9.0, 0, []),
        (10.0, 0.0, 3, [10.0, 5.0, 0.0]),
        (NAN, 1.0, 3, [None, None, None]),
        (0, 10, 3, [0.0, 5.0, 10.0]),
        (pl.lit(0, dtype=pl.Int64), pl.lit(10, dtype=pl.Int64), pl.lit(3.7), [0.0, 5.0, 10.0]),
        (pl.lit(0, dtype=pl.Float32), pl.lit(1, dtype=pl.Int32), pl.lit(2, dtype=pl.Int64), [0.0, 1.0]),
    ],
    ids=["worked", "flat", "one", "zero", "descending", "nan-start", "ints", "cast-count", "mixed-types"],
)
def test_linspace_values(run, start, end, num, expected):
    out = run(pl.DataFrame(), kestrel.linspace(start, end, num))
    assert out.schema == pl.Schema({"literal": pl.Float64})
    assert out.to_series().to_list() == expected


def test_linspace_matches_polars_linear_space(run):
    if not hasattr(pl, "linear_space"):
        pytest.skip("this Polars has no linear_space")
    for start, end, num in [(0.0, 0.9, 10), (-3.5, 1e6, 1001), (1.0, -1.0, 7), (0.1, 0.7, 13)]:
        ours = run(pl.DataFrame(), kestrel.linspace(start, end, num).alias("s")).to_series()
        theirs = pl.select(pl.linear_space(start, end, num).alias("s")).to_series()
        assert ours.to_list() == theirs.to_list()


def test_linspace_in_a_frame_of_its_length():
    out = pl.DataFrame({"a": [1, 2, 3]}).with_columns(kestrel.linspace(0.0, 1.0, 3).alias("s"))
    assert out.get_column("s").to_list() == [0.0, 0.5, 1.0]


@pytest.mark.parametrize(
    "start, end, num, message",
    [
        (pl.lit(pl.Series([0.0, 1.0])), 1.0, 3, "linspace expects all inputs to be scalars"),
        (0.0, 1.0, pl.lit(pl.Series([], dtype=pl.Int32)), "linspace expects all inputs to be scalars"),
        (0.0, 1.0, -3, "linspace expects a count of at least 0, got -3"),
        (pl.lit(None, dtype=pl.Float64), 1.0, 3, "linspace: start is null after the cast to f64"),
        (0.0, pl.lit(None, dtype=pl.Int64), 3, "linspace: end is null after the cast to f64"),
        (0.0, 1.0, pl.lit(None, dtype=pl.Int32), "linspace: count is null after the cast to i32"),
        (0.0, 1.0, pl.lit(3_000_000_000), "linspace: count is null after the cast to i32"),
    ],
    ids=["two-row-start", "empty-count", "negative-count", "null-start", "null-end", "null-count", "count-out-of-range"],
)
def test_linspace_failures(start, end, num, message):
    with fails(message):
        pl.select(kestrel.linspace(start, end, num))


def test_linspace_python_checks():
    with pytest.raises(TypeError, match="num"):
        kestrel.linspace(0.0, 1.0, 2.5)
    with pytest.raises(TypeError, match="start"):
        kestrel.linspace(None, 1.0, 2)


# ---------------------------------------------------------------------------------------------
# NumPy values stand for their plain values


def test_numpy_values_are_plain_values():
    np = pytest.importorskip("numpy")
    frame = pl.DataFrame({"v": [1.0, 4.0, 9.0, 2.0]})
    plain = frame.select(
        z=kestrel.zscore("v", min_periods=2),
        c=kestrel.cut("v", [2.0, 5.0], [0, 1, 2], right=False),
        g=kestrel.compose_by("v", 5),
        i=kestrel.if_then(True, "v", "v"),
        s=kestrel.linspace(0, 3, 4),
    )
    numpy = frame.select(
        z=kestrel.zscore("v", min_periods=np.int64(2)),
        c=kestrel.cut("v", np.array([2.0, 5.0]), np.arange(3), right=np.bool_(False)),
        g=kestrel.compose_by("v", np.float32(5)),
        i=kestrel.if_then(np.bool_(True), "v", "v"),
        s=kestrel.linspace(np.int32(0), np.float64(3), np.int64(4)),
    )
    assert numpy.equals(plain)
