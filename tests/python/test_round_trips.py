"""round_trips in real Polars: the life of each position as one struct row, per instrument, and
its profit adding up to the profit of the position row by row."""

from __future__ import annotations

import math
import os
import subprocess
import sys
from datetime import date, datetime, timedelta
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from frames import chunked
from kestrel._plugin import call

T0 = datetime(2024, 1, 1)
TRIP = pl.Struct({
    "entry_time": pl.Datetime("ns"), "exit_time": pl.Datetime("ns"), "direction": pl.String, "max_size": pl.Float64,
    "entry_price": pl.Float64, "exit_price": pl.Float64, "pnl": pl.Float64, "return": pl.Float64,
    "rows_held": pl.Int64, "open": pl.Boolean,
})
FIELDS = list(TRIP.to_schema())


def frame(pos, price, time=None) -> pl.DataFrame:
    n = len(pos)
    return pl.DataFrame({
        "pos": pl.Series(pos, dtype=pl.Float64),
        "t": time if time is not None else pl.datetime_range(T0, day(n), "1d", eager=True),
        "p": pl.Series(price, dtype=pl.Float64),
    })


def trips(df: pl.DataFrame, multiplier: float = 1.0) -> pl.DataFrame:
    return df.select(kestrel.round_trips("pos", "t", "p", multiplier=multiplier)).unnest("pos")


def day(d):
    return T0 + timedelta(days=d - 1)


# --- a NumPy model -------------------------------------------------------------------------------

def held(pos) -> np.ndarray:
    """The position held on each row: a null or NaN position holds the one before it (flat at first)."""
    values = np.array([math.nan if v is None else v for v in pos], dtype=float)
    known = ~np.isnan(values)
    last = np.maximum.accumulate(np.where(known, np.arange(len(values)), -1))
    return np.where(last >= 0, values[np.maximum(last, 0)], 0.0)


def profit(pos, price, multiplier) -> float:
    """sum of pos[t-1] * (price[t] - price[t-1]) * multiplier, the position held over null rows."""
    h = held(pos)
    return float(np.sum(h[:-1] * np.diff(np.asarray(price, dtype=float)) * multiplier))


def structure(pos):
    """(entry row, exit row or None, direction, max size) of each trip, from the signs of the held
    position: a trip opens where the sign becomes non-zero or flips, and closes where it leaves."""
    h = held(pos)
    sign = np.sign(h)
    before = np.concatenate([[0.0], sign[:-1]])
    entries = np.flatnonzero((sign != 0) & (sign != before))
    exits = list(np.flatnonzero((before != 0) & (sign != before)))
    out = []
    for k, entry in enumerate(entries):
        exit_row = int(exits[k]) if k < len(exits) else None
        size = np.abs(h[entry:exit_row if exit_row is not None else len(h)]).max()
        out.append((int(entry), exit_row, "long" if sign[entry] > 0 else "short", float(size)))
    return out


# --- hand-made paths -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "pos, price, multiplier, expected",
    [
        # The first row's position opens a trip at its price; 2 -> -1 splits the fill: 2 close
        # the long at 14, 1 opens the short at 14; the short is open, marked at 13.
        ([1.0, 1.0, 2.0, -1.0, -1.0], [10.0, 11.0, 12.0, 14.0, 13.0], 2.0,
         [(day(1), day(4), "long", 2.0, 11.0, 14.0, 12.0, 12.0 / 44.0, 3, False),
          (day(4), None, "short", 1.0, 14.0, None, 2.0, 2.0 / 28.0, 1, True)]),
        # Scale in (10, 14), scale out (16, 20); the null and NaN positions hold, the null price
        # off the fills changes nothing.
        ([0.0, 1.0, None, 2.0, math.nan, 1.0, 0.0], [9.0, 10.0, 11.0, 14.0, None, 16.0, 20.0], 1.0,
         [(day(2), day(7), "long", 2.0, 12.0, 18.0, 12.0, 0.5, 5, False)]),
        # A null price at a growing fill: the entry price, pnl and return are unknown, not wrong.
        ([0.0, -1.0, -2.0, 0.0], [5.0, 6.0, None, 4.0], 1.0,
         [(day(2), day(4), "short", 2.0, None, 4.0, None, None, 2, False)]),
        # At a shrinking fill: the exit price too.
        ([0.0, -1.0, -2.0, -1.0, 0.0], [5.0, 6.0, 6.0, math.nan, 4.0], 1.0,
         [(day(2), day(5), "short", 2.0, 6.0, None, None, None, 3, False)]),
    ],
)
def test_hand_made_paths(pos, price, multiplier, expected):
    got = trips(frame(pos, price), multiplier)
    assert got.rows() == expected


@pytest.mark.parametrize("side", [1.0, -1.0])
def test_a_size_whose_value_overflows_keeps_a_finite_gain(side):
    # 1e306 lots at 1,000 are worth more than the largest double; the gain of 10 points on them
    # (1e307) and its return are not. They are those of one lot, scaled by the size.
    huge = trips(frame([0.0, side * 1e306, 0.0], [1.0, 1_000.0, 1_010.0]))
    one = trips(frame([0.0, side, 0.0], [1.0, 1_000.0, 1_010.0]))
    assert huge["entry_price"].to_list() == [1_000.0] and huge["exit_price"].to_list() == [1_010.0]
    assert huge["pnl"][0] == pytest.approx(one["pnl"][0] * 1e306, rel=1e-15)
    assert huge["return"][0] == pytest.approx(one["return"][0], rel=1e-15)
    assert abs(huge["return"][0]) == pytest.approx(0.01, rel=1e-15)


def test_flat_column_gives_no_rows_of_the_struct_type():
    for pos in ([0.0, 0.0, -0.0], [None, math.nan, 0.0], []):
        df = frame(pos, [1.0] * len(pos))
        lazy = df.lazy().select(kestrel.round_trips("pos", "t", "p"))
        out = lazy.collect()
        assert out.height == 0
        assert out.schema == lazy.collect_schema() == pl.Schema({"pos": TRIP})


@pytest.mark.parametrize(
    "time, expected",
    [
        (pl.Series([0, 2**62 + 1, 2**62 + 2], dtype=pl.Int64), (2**62 + 1, 2**62 + 2)),  # no exact double
        (pl.Series([date(2024, 1, 1), date(2024, 1, 2), None]), (datetime(2024, 1, 2), None)),
    ],
)
def test_times_are_read_as_to_trades_reads_them(time, expected):
    df = frame([0.0, 1.0, 0.0], [1.0, 2.0, 3.0], time=time)
    got = trips(df).select("entry_time", "exit_time")
    if isinstance(expected[0], int):
        got = got.select(pl.all().to_physical())
    assert got.row(0) == expected


# --- the profit adds up --------------------------------------------------------------------------

LEVELS = st.sampled_from([-3.0, -1.0, 0.0, 0.0, 1.0, 2.0, None, math.nan])


@st.composite
def paths(draw, whole: bool):
    """Positions held in runs, with null and NaN rows; prices whole numbers or a float walk."""
    runs = draw(st.lists(st.tuples(LEVELS, st.integers(1, 40)), min_size=1, max_size=30))
    pos = [level for level, length in runs for _ in range(length)]
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    steps = rng.integers(-3, 4, len(pos)) if whole else rng.normal(size=len(pos))
    price = (1000.0 + np.cumsum(steps)).tolist()
    multiplier = draw(st.sampled_from([1.0, 2.5, 10.0]))
    return pos, price, multiplier


@settings(max_examples=150, deadline=None)
@given(paths(whole=True))
def test_pnl_sums_to_the_profit_of_the_position_exactly_on_whole_numbers(path):
    pos, price, multiplier = path
    got = trips(frame(pos, price), multiplier)
    assert got["pnl"].sum() == profit(pos, price, multiplier)
    # The trips are the lives of the held position's signs.
    rows = got.with_row_index().rows(named=True)
    shape = structure(pos)
    assert len(rows) == len(shape)
    n = len(pos)
    for row, (entry, exit_row, direction, size) in zip(rows, shape):
        assert row["entry_time"] == day(entry + 1)
        assert row["exit_time"] == (None if exit_row is None else day(exit_row + 1))
        assert (row["direction"], row["max_size"], row["open"]) == (direction, size, exit_row is None)
        assert row["rows_held"] == (n - 1 if exit_row is None else exit_row) - entry
        assert row["return"] == pytest.approx(row["pnl"] / (row["entry_price"] * size * multiplier))
    assert got["open"].sum() <= 1 and (got.is_empty() or not got["open"][:-1].any())


@settings(max_examples=60, deadline=None)
@given(paths(whole=False))
def test_pnl_sums_to_the_profit_of_the_position_on_any_prices(path):
    pos, price, multiplier = path
    got = trips(frame(pos, price), multiplier)["pnl"].sum()
    assert got == pytest.approx(profit(pos, price, multiplier), rel=1e-9, abs=1e-9)


# --- per instrument and in chunks -----------------------------------------------------------------

def instruments() -> pl.DataFrame:
    rng = np.random.default_rng(24)
    n = 600
    level = np.where(rng.random(n) < 0.08, rng.choice([-2.0, -1.0, 0.0, 1.0, 2.0], n), np.nan)
    pos = pl.Series(level).fill_nan(None).fill_null(strategy="forward").fill_null(0.0)
    return pl.DataFrame({
        "sym": rng.choice(["a", "b", "c"], n, p=[0.5, 0.3, 0.2]),
        "pos": pos.set(pl.Series(rng.random(n) < 0.03), None),
        "t": pl.datetime_range(T0, day(n), "1d", eager=True),
        "p": np.round(100 + np.cumsum(rng.normal(size=n)), 2),
    })


def test_per_instrument_with_group_by_agg_explode():
    df = instruments()
    expr = kestrel.round_trips("pos", "t", "p", multiplier=10.0).alias("trip")
    grouped = df.lazy().group_by("sym", maintain_order=True).agg(expr).explode("trip").unnest("trip").collect()
    alone = pl.concat([
        df.filter(pl.col("sym") == s).select(pl.lit(s).alias("sym"), expr).unnest("trip")
        for s in df["sym"].unique(maintain_order=True)
    ])
    assert grouped.equals(alone)
    assert grouped.schema == pl.Schema({"sym": pl.String, **TRIP.to_schema()})
    counts = dict(grouped.group_by("sym").len().rows())
    assert len(counts) == 3 and min(counts.values()) > 5


def test_several_chunks_change_nothing():
    df = instruments()
    sizes = [[17, 583], [100, 1, 250, 249], [300, 300]]
    cut = pl.DataFrame([chunked(c, df[c].to_list(), sizes[k % 3], df[c].dtype) for k, c in enumerate(df.columns)])
    assert cut["pos"].n_chunks() == 4
    assert trips(cut).equals(trips(df))


def long_frame() -> pl.DataFrame:
    """2^20 rows, enough to be walked in two halves on two threads, in chunks that line up with
    neither each other nor the halfway row: Float32 positions (read as Float64) with NaN rows and a
    run of nulls across the halfway row, NaN prices and null times."""
    rng = np.random.default_rng(19)
    n = 1 << 20
    levels = rng.integers(-4, 5, n) * 0.25
    pos = levels[np.maximum.accumulate(np.where(rng.random(n) < 0.01, np.arange(n), 0))]
    pos[rng.random(n) < 0.002] = np.nan
    null = rng.random(n) < 0.005
    null[n // 2 - 200:n // 2 + 3] = True
    price = 3_000.0 * np.exp(np.cumsum(rng.normal(0.0, 2e-4, n)))
    price[rng.random(n) < 0.001] = np.nan
    stamps = pl.Series("t", np.arange(n) * 60_000_000_000, dtype=pl.Datetime("ns"))

    def cut(series, at):
        return pl.concat([series[a:b] for a, b in zip([0, *at], [*at, n])], rechunk=False)

    return pl.DataFrame({
        "pos": cut(pl.Series("pos", pos, dtype=pl.Float32).set(pl.Series(null), None), [n // 2 - 100, n // 2 + 1]),
        "t": cut(stamps.scatter(pl.Series(rng.random(n) < 0.001).arg_true(), None), [1_000, n // 2]),
        "p": cut(pl.Series("p", price), [n // 3]),
    })


# The same trips in one walk: the library's pool allowed a single thread.
SERIAL = """
import sys
sys.path.insert(0, sys.argv[1])
import kestrel
from test_round_trips import long_frame
long_frame().select(kestrel.round_trips("pos", "t", "p", multiplier=2.5)).write_ipc(sys.argv[2])
"""


def test_long_column_walked_in_halves_gives_the_trips_of_one_walk(tmp_path):
    df = long_frame()
    assert [df[c].n_chunks() for c in df.columns] == [3, 3, 2]
    got = df.select(kestrel.round_trips("pos", "t", "p", multiplier=2.5))
    assert got["pos"].n_chunks() == 1
    serial = tmp_path / "serial.arrow"
    subprocess.run([sys.executable, "-c", SERIAL, str(Path(__file__).parent), str(serial)],
                   env={**os.environ, "POLARS_MAX_THREADS": "1"}, check=True)
    got, want = got.unnest("pos"), pl.read_ipc(serial).unnest("pos")
    assert got.equals(want)
    for name in ("max_size", "entry_price", "exit_price", "pnl", "return"):  # bit for bit
        assert np.array_equal(got[name].to_numpy().view(np.uint64), want[name].to_numpy().view(np.uint64))
    # A trip runs across the nulls and the halfway row, and the halves hold many trips each.
    row = lambda k: datetime(1970, 1, 1) + timedelta(minutes=k)  # noqa: E731
    half = len(df) // 2
    assert got.filter((pl.col("entry_time") < row(half - 200)) & (pl.col("exit_time") > row(half))).height == 1
    assert got.height > 5_000 and got["open"][-1]


# --- calls a user can get wrong -------------------------------------------------------------------

@pytest.mark.parametrize("multiplier", [0.0, -1.0, math.nan, math.inf])
def test_multiplier_must_be_positive_and_finite(multiplier):
    with pytest.raises(ValueError, match="multiplier must be"):
        kestrel.round_trips("pos", "t", "p", multiplier=multiplier)
    # Sent past the Python checks, the library refuses it too.
    with pytest.raises(pl.exceptions.ComputeError, match="round_trips: multiplier must be finite and > 0, got"):
        frame([0.0, 1.0], [1.0, 2.0]).select(call("round_trips", ["pos", "t", "p"], {"multiplier": multiplier},
                                                  changes_length=True))


def test_a_fourth_input_is_refused():
    with pytest.raises(pl.exceptions.ComputeError, match=r"round_trips takes 3 inputs \(position, time, price\), got 4"):
        frame([0.0, 1.0], [1.0, 2.0]).select(call("round_trips", ["pos", "t", "p", "p"], {"multiplier": 1.0},
                                                  changes_length=True))
