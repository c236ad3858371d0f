"""to_trades in real Polars: the trade list of a position column as a struct column."""

from __future__ import annotations

import math
import re
from datetime import date, datetime, timezone

import numpy as np
import polars as pl
import pytest

import kestrel
from frames import random_positions, random_walk
from kestrel._plugin import call
from models import trade_list

T0 = datetime(2024, 1, 1)


def frame(pos, price=None, time=None, **extra):
    n = len(pos)
    return pl.DataFrame({
        "pos": pl.Series(pos, dtype=pl.Float64),
        "t": time if time is not None else pl.datetime_range(T0, T0.replace(day=n), "1d", eager=True),
        "p": pl.Series(price if price is not None else [float(i + 1) for i in range(n)], dtype=pl.Float64),
        **extra,
    })


def trades(df, *args):
    return df.select(kestrel.to_trades("pos", "t", "p", *args)).unnest("pos").rows()


def day(d):
    return T0.replace(day=d)


@pytest.mark.parametrize(
    "pos, expected",
    [
        # The null row is skipped without moving the baseline: -1 -> 0 is a buy of 1.
        ([0.0, 1.0, 1.0, -1.0, None, 0.0],
         [(day(2), "buy", 2.0, 1.0), (day(4), "sell", 4.0, 2.0), (day(6), "buy", 6.0, 1.0)]),
        # The first position is a baseline, not a trade, even when it is not flat.
        ([1.0, 1.0, 0.0], [(day(3), "sell", 3.0, 1.0)]),
        # A NaN position trades nothing and is the next baseline.
        ([1.0, float("nan"), 0.5, 1.0], [(day(4), "buy", 4.0, 0.5)]),
        # -0.0 equals 0.0.
        ([0.0, -0.0, 0.0, 0.25], [(day(4), "buy", 4.0, 0.25)]),
    ],
)
def test_position_changes(pos, expected):
    assert trades(frame(pos)) == expected


def test_random_positions_follow_the_trade_list():
    rng = np.random.default_rng(8)
    n = 400
    pos = random_positions(rng, n, levels=(-1.0, -0.25, 0.0, 0.5, 1.0, math.nan))
    price = random_walk(rng, n)
    stamps = [None if rng.random() < 0.05 else 1_000 * i for i in range(n)]
    df = pl.DataFrame({"pos": pl.Series(pos, dtype=pl.Float64), "t": pl.Series(stamps, dtype=pl.Int64),
                       "p": pl.Series(price, dtype=pl.Float64)})
    got = df.select(kestrel.to_trades("pos", "t", "p")).unnest("pos").with_columns(pl.col("time").to_physical())
    assert got.rows() == trade_list(pos, stamps, price)
    assert len(got) > n // 10  # the list has trades of every kind: buys, sells, around NaN and null rows


def test_long_column_walked_in_halves_gives_one_chunk_of_the_same_trades():
    # Long enough to be walked in two halves on two threads: nulls run across the halfway row and a
    # chunk boundary, so the second half's first trade is against a position well before it.
    rng = np.random.default_rng(26)
    n = 1 << 20
    levels = rng.integers(-4, 5, n) * 0.25
    pos = levels[np.maximum.accumulate(np.where(rng.random(n) < 0.02, np.arange(n), 0))]
    mask = np.zeros(n, dtype=bool)
    mask[n // 2 - 300:n // 2 + 5] = True
    mask[rng.random(n) < 0.01] = True
    series = pl.Series("pos", pos).set(pl.Series(mask), None)
    cut = n // 2 - 100
    df = pl.DataFrame({
        "pos": pl.concat([series[:cut], series[cut:]], rechunk=False),
        "t": pl.Series(np.arange(n) * 1_000, dtype=pl.Datetime("ns")),
        "p": pl.Series(np.where(rng.random(n) < 0.01, np.nan, rng.random(n) + 10.0)),
    })
    assert df["pos"].n_chunks() == 2
    got = df.select(kestrel.to_trades("pos", "t", "p"))["pos"]
    assert got.n_chunks() == 1
    want = (df.filter(pl.col("pos").is_not_null())
            .with_columns(step=pl.col("pos") - pl.col("pos").shift(1))
            .filter(pl.col("step") != 0.0)
            .select(time="t", side=pl.when(pl.col("step") > 0).then(pl.lit("buy")).otherwise(pl.lit("sell")),
                    price=pl.col("p").fill_nan(None), num=pl.col("step").abs()))
    assert len(want) > 10_000
    assert got.struct.unnest().with_columns(pl.col("side").cast(pl.String)).equals(want)


def test_four_inputs_buy_at_ask_sell_at_bid():
    df = frame([0.0, 2.0, -1.0], price=[10.0, 11.0, 12.0], ask=[20.0, 21.0, 22.0])
    assert trades(df, "ask") == [(day(2), "buy", 21.0, 2.0), (day(3), "sell", 12.0, 3.0)]


def test_null_time_and_price_are_null_fields():
    times = pl.Series([day(1), None, day(3)], dtype=pl.Datetime("ns"))
    df = frame([0.0, 1.0, 0.0], price=[1.0, 2.0, None], time=times)
    assert trades(df) == [(None, "buy", 2.0, 1.0), (day(3), "sell", None, 1.0)]


@pytest.mark.parametrize(
    "time, expected",
    [
        # A zone is dropped and the instant kept: 09:00 in Shanghai is 01:00 UTC.
        (pl.Series([datetime(2024, 1, 1, 9), datetime(2024, 1, 1, 10)]).dt.replace_time_zone("Asia/Shanghai")
         .cast(pl.Datetime("ms", "Asia/Shanghai")), datetime(2024, 1, 1, 2)),
        (pl.Series([T0, datetime(2024, 1, 1, 0, 0, 0, 5)], dtype=pl.Datetime("us")), datetime(2024, 1, 1, 0, 0, 0, 5)),
        # Integers are nanoseconds; this one has no exact double.
        (pl.Series([0, 2**62 + 1], dtype=pl.Int64), 2**62 + 1),
        (pl.Series([0.0, -2.9]), -2),  # floats truncate towards zero
        (pl.Series([date(2024, 1, 1), date(2024, 1, 2)]), datetime(2024, 1, 2)),
    ],
)
def test_time_columns_become_nanoseconds(time, expected):
    df = frame([0.0, 1.0], time=time)
    out = df.select(kestrel.to_trades("pos", "t", "p")).unnest("pos")
    assert out.schema["time"] == pl.Datetime("ns")
    got = out["time"].to_physical()[0] if isinstance(expected, int) else out["time"][0]
    assert got == expected


def test_constant_position_gives_no_rows():
    out = frame([1.0, 1.0, 1.0]).select(kestrel.to_trades("pos", "t", "p"))
    assert out.height == 0
    assert out.schema == pl.Schema({"pos": pl.Struct(
        {"time": pl.Datetime("ns"), "side": pl.String, "price": pl.Float64, "num": pl.Float64})})


def test_struct_result_is_planned_as_a_struct():
    # The field export declares the struct, so later struct expressions plan in the same query.
    lf = frame([0.0, 1.0, 3.0, 0.0]).lazy().select(kestrel.to_trades("pos", "t", "p").alias("tr"))
    prices = lf.select(pl.col("tr").struct.field("price"), pl.col("tr").struct.field("side").alias("s"))
    assert prices.collect_schema() == pl.Schema({"price": pl.Float64, "s": pl.String})
    assert prices.collect().rows() == [(2.0, "buy"), (3.0, "buy"), (4.0, "sell")]
    unnested = lf.unnest("tr").filter(pl.col("num") > 1.0).select("time", "num")
    assert unnested.collect().rows() == [(day(3), 2.0), (day(4), 3.0)]


def test_integer_inputs_are_cast():
    df = pl.DataFrame({"pos": [0, 2, 1], "t": [1, 2, 3], "p": [5, 6, 7]})
    assert df.select(kestrel.to_trades("pos", "t", "p")).unnest("pos")["price"].to_list() == [6.0, 7.0]


@pytest.mark.parametrize(
    "columns, message",
    [
        # The time input is cast before a count other than 3 or 4 is refused.
        (["pos", "l"], "casting from list"),
        (["pos", "l", "p", "p", "p"], "casting from list"),
        (["pos", "t", "p", "p", "p"], "invalid number of arguments, arguments must be 3 or 4"),
        (["pos", "t", "l"], "casting from list"),
    ],
)
def test_errors(columns, message):
    df = frame([0.0, 1.0], l=pl.Series([[1.0], [2.0]]))
    with pytest.raises(pl.exceptions.ComputeError, match=message):
        df.select(call("to_trades", columns, changes_length=True))


FAILED = "the plugin failed with message: "
FEW = "to_trades needs 3 inputs (position, time, price), got "
WRONG = "invalid number of arguments, arguments must be 3 or 4"


@pytest.mark.parametrize("count, message", [(1, FEW + "1"), (2, WRONG), (3, None), (4, None), (5, WRONG), (6, WRONG)])
def test_input_counts(count, message):
    # Without a position and a time the call says what it needs; any other count but 3 and 4 gets
    # the host's message. (A call without inputs fails inside Polars before it reaches the plugin;
    # the C++ tests make it.)
    columns = ["pos", "t", "p", "p", "p", "p"][:count]

    def run():
        return frame([0.0, 1.0]).select(call("to_trades", columns, changes_length=True))

    if message is None:
        assert run().height == 1
        return
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        run()
