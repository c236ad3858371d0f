"""calc_tick_future_ret and calc_tick_future_ret_full in real Polars: tick replays of a position."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrel
from frames import random_positions, random_walk, same
from kestrel._plugin import call
from models import tick_account

# The worked examples' account: 1.0 per lot commission, 10 units per lot, 1000 in cash.
ACCOUNT = dict(init_cash=1_000, multiplier=10.0, c_rate=1.0, blowup=False, commission_type="fix")
EXAMPLE = dict(lots=[2.0, 3.0, 1.0, 1.0], bid=[99.0, 101.0, 104.0, 104.0], ask=[101.0, 103.0, 106.0, 106.0])
PROFIT = pl.Struct({"unrealized_profit": pl.Float64, "realized_profit": pl.Float64, "open_price": pl.Float64})


def ticks(lots, bid, ask, flag=None) -> pl.DataFrame:
    frame = {"lots": pl.Series(lots, dtype=pl.Float64), "bid": pl.Series(bid, dtype=pl.Float64),
             "ask": pl.Series(ask, dtype=pl.Float64)}
    if flag is not None:
        frame["roll"] = pl.Series(flag, dtype=pl.Boolean)
    return pl.DataFrame(frame)


def equity(df: pl.DataFrame, signal_type="fix", **terms) -> list:
    roll = "roll" if "roll" in df.columns else None
    expr = kestrel.calc_tick_future_ret("lots", "bid", "ask", signal_type=signal_type, contract_change=roll,
                                        **{**ACCOUNT, **terms})
    return df.select(expr).to_series().to_list()


def records(df: pl.DataFrame, open_price_method="average", **terms) -> list[tuple]:
    roll = "roll" if "roll" in df.columns else None
    expr = kestrel.calc_tick_future_ret_full("lots", "bid", "ask", open_price_method=open_price_method,
                                             contract_change=roll, **{**ACCOUNT, **terms})
    out = df.select(expr).unnest("lots")
    return list(out.iter_rows())


def test_worked_examples():
    same(equity(ticks([2.0, 2.0, 0.0], [99.0, 101.0, 100.0], [101.0, 103.0, 102.0])), [978.0, 1018.0, 976.0])
    got = records(ticks(**EXAMPLE))
    assert got[:3] == [(0.0, 0.0, None), (18.0, -2.0, 101.0), (97.0, -3.0, 305 / 3)]
    # The sale of 2 lots on tick 3 first shows on tick 4: 125/3 in exact arithmetic, and in the
    # realising order -3 + 2 * (104 - 305/3) * 10 - 2, whose subtraction exposes the rounding
    # of the open price.
    assert got[3] == (75.0, -3 + 2 * (104 - 305 / 3) * 10 - 2, 305 / 3)
    assert got[3][1] == pytest.approx(125 / 3, rel=1e-14)


@pytest.mark.parametrize(
    "lots, bid, ask, flag, terms, expected",
    [
        pytest.param(  # the null-bid tick leaves the last mid: tick 3 is marked from 100
            [2.0, 2.0, 2.0], [99.0, None, 101.0], [101.0, 107.0, 103.0], None, {}, [978.0, 978.0, 1018.0],
            id="null-bid-keeps-mid"),
        pytest.param(  # a null position or ask likewise repeats the equity
            [2.0, None, 2.0, 2.0], [99.0, 150.0, 150.0, 101.0], [101.0, 152.0, None, 103.0], None, {},
            [978.0, 978.0, 978.0, 1018.0], id="null-position-and-ask"),
        pytest.param(  # 0.5 of 10000 at mid 100: 5 lots bought at the ask, paying 5 * 1 * 10
            [0.5], [99.0], [101.0], None, {"init_cash": 10_000, "c_rate": 0.0, "signal_type": "pct"}, [9_950.0],
            id="fraction-sizing"),
        pytest.param(  # 5 lots rolled at mid 100 come back as floor(5 * 100 / 110) = 4 lots at mid 110
            [0.5, 0.5, 0.5, 0.5], [99.0, 99.0, 109.0, 110.0], [101.0, 101.0, 111.0, 112.0],
            [False, True, False, False], {"init_cash": 10_100, "c_rate": 0.0, "signal_type": "Percent"},
            [10_050.0, 10_000.0, 9_960.0, 10_000.0], id="fraction-roll-rescales"),
        pytest.param(  # an unchanged 3 lots pay the roll twice: closing (33) and reopening (33)
            [3.0, 3.0, 3.0, 3.0], [99.0, 101.0, 203.0, 205.0], [101.0, 103.0, 205.0, 207.0],
            [False, True, False, False], {}, [967.0, 994.0, 961.0, 1021.0], id="lots-roll"),
        pytest.param(  # a null flag reads as false
            [3.0, 3.0], [99.0, 101.0], [101.0, 103.0], [None, None], {}, [967.0, 1027.0], id="null-flag"),
        pytest.param(  # at or below 0 every complete tick outputs 0.0; a null tick shows the equity
            [2.0, 0.0, 0.0], [99.0, 101.0, None], [101.0, 103.0, 103.0], None, {"init_cash": 20, "blowup": True},
            [-2.0, 0.0, -2.0], id="blowup"),
        pytest.param(  # -0.0 equals 0.0: no trade
            [0.0, -0.0], [99.0, 99.0], [101.0, 101.0], None, {}, [1_000.0, 1_000.0], id="negative-zero"),
        pytest.param(  # a NaN quote poisons the equity once held
            [1.0, 1.0, 1.0], [99.0, math.nan, 99.0], [101.0, 101.0, 101.0], None, {}, [989.0, None, None],
            id="nan-bid"),
        pytest.param([], [], [], None, {}, [], id="empty"),
    ],
)
def test_tick_equity(lots, bid, ask, flag, terms, expected):
    assert equity(ticks(lots, bid, ask, flag), **terms) == expected


@pytest.mark.parametrize(
    "lots, bid, ask, flag, terms, expected",
    [
        pytest.param(  # "first" keeps the first open price when adding, "last" takes the fill
            [2.0, 3.0, 1.0], [99.0, 101.0, 104.0], [101.0, 103.0, 106.0], None, {"open_price_method": "FIRST"},
            [(0.0, 0.0, None), (18.0, -2.0, 101.0), (97.0, -3.0, 101.0)], id="increase-first"),
        pytest.param(
            [2.0, 3.0, 1.0], [99.0, 101.0, 104.0], [101.0, 103.0, 106.0], None, {"open_price_method": "Last"},
            [(0.0, 0.0, None), (18.0, -2.0, 101.0), (97.0, -3.0, 103.0)], id="increase-last"),
        pytest.param(  # 3 short reduced to 1, bought back at 103 over the open price 99: -80 realised
            [-3.0, -1.0, -1.0], [99.0, 101.0, 101.0], [101.0, 103.0, 103.0], None, {},
            [(0.0, 0.0, None), (-93.0, -3.0, 99.0), (-115.0, -85.0, 99.0)], id="reduce-short"),
        pytest.param(  # 2 long to 1 short: both old lots realised at the bid, which opens the short
            [2.0, -1.0, -1.0], [99.0, 99.0, 99.0], [101.0, 101.0, 101.0], None, {},
            [(0.0, 0.0, None), (-22.0, -2.0, 101.0), (-55.0, -45.0, 99.0)], id="reversal"),
        pytest.param(
            [2.0, 0.0, 0.0], [99.0, 100.0, 100.0], [101.0, 102.0, 102.0], None, {},
            [(0.0, 0.0, None), (-2.0, -2.0, 101.0), (-24.0, -24.0, None)], id="close-to-flat"),
        pytest.param(  # null quotes or positions record the state and change nothing
            [2.0, None, 0.0, 2.0], [99.0, 50.0, None, 101.0], [101.0, 52.0, 103.0, 103.0], None, {},
            [(0.0, 0.0, None), (-22.0, -2.0, 101.0), (-22.0, -2.0, 101.0), (18.0, -2.0, 101.0)], id="nulls"),
        pytest.param(  # below 0 the account stops: 0.0 as unrealised profit, R and P kept
            [2.0, 0.0, 0.0], [99.0, 101.0, None], [101.0, 103.0, 103.0], None, {"init_cash": 10, "blowup": True},
            [(0.0, 0.0, None), (0.0, -2.0, 101.0), (-22.0, -2.0, 101.0)], id="blowup"),
        pytest.param(  # a roll realises the long at the bid (103) after its record; the next tick
            # reopens at the ask (202) of the new contract, skipping the mark across the roll
            [2.0, 2.0, 2.0, 2.0], [99.0, 103.0, 200.0, 204.0], [101.0, 105.0, 202.0, 206.0],
            [False, True, None, False], {},
            [(0.0, 0.0, None), (58.0, -2.0, 101.0), (14.0, 34.0, 202.0), (94.0, 34.0, 202.0)], id="roll-long"),
        pytest.param(  # a roll while flat realises nothing; later trades keep a finite R
            [0.0, 2.0, 2.0, 0.0, 0.0], [99.0, 99.0, 101.0, 101.0, 101.0], [101.0, 101.0, 103.0, 103.0, 103.0],
            [True, False, False, False, False], {},
            [(0.0, 0.0, None), (0.0, 0.0, None), (18.0, -2.0, 101.0), (18.0, -2.0, 101.0), (-4.0, -4.0, None)],
            id="roll-while-flat"),
        pytest.param(  # the target set on a flat flag tick is opened next tick at the roll cost, at the ask
            [2.0, 2.0, 2.0], [99.0, 101.0, 103.0], [101.0, 103.0, 105.0], [True, False, False], {},
            [(0.0, 0.0, None), (-22.0, -2.0, 103.0), (18.0, -2.0, 103.0)], id="roll-from-flat-opens"),
    ],
)
def test_profit_records(lots, bid, ask, flag, terms, expected):
    assert records(ticks(lots, bid, ask, flag), **terms) == expected


RANDOM_TICKS = [
    # signal_type (None: the breakdown), positions
    ("fix", (-3.0, -1.0, 0.0, 1.0, 2.0, 4.0)),
    ("pct", (-0.5, -0.25, 0.0, 0.25, 0.5)),
    (None, (-3.0, -1.0, 0.0, 1.0, 2.0, 4.0)),
]


@pytest.mark.parametrize("commission_type", ["pct", "fix"])
@pytest.mark.parametrize("signal_type,levels", RANDOM_TICKS, ids=["lots", "fraction", "breakdown"])
def test_random_ticks_follow_the_replay(signal_type, levels, commission_type):
    rng = np.random.default_rng(len(levels))
    n = 300
    lots = random_positions(rng, n, levels)
    bid = random_walk(rng, n)
    ask = [None if b is None or rng.random() < 0.05 else b + 0.25 * float(rng.integers(1, 4)) for b in bid]
    terms = dict(init_cash=10_000, multiplier=10.0, c_rate=0.5 if commission_type == "fix" else 0.001, blowup=True,
                 commission_type=commission_type)
    df = ticks(lots, bid, ask)
    if signal_type is None:
        got = records(df, **terms)
        assert len({r[1] for r in got}) > n // 10  # profits are realised along the way
    else:
        got = equity(df, signal_type=signal_type, **terms)
        assert len(set(got)) > n // 4
    assert got == tick_account(lots, bid, ask, signal_type=signal_type, breakdown=signal_type is None, **terms)


def test_flag_forms_agree():
    df = ticks([1.0, 2.0, None, -1.0, 0.0, 3.0], [99.0, 100.0, 101.0, 100.5, 99.0, 98.0],
               [101.0, 102.0, 103.0, 101.5, 100.0, 99.5])
    plain_equity, plain_records = equity(df), records(df)
    for flag in ([False] * 6, [None] * 6, [None, False] * 3):
        flagged = df.with_columns(roll=pl.Series(flag, dtype=pl.Boolean))
        assert equity(flagged) == plain_equity
        assert records(flagged) == plain_records
    # Any Boolean-castable column serves as the flag: 1 on the second tick rolls there.
    rolled = df.with_columns(roll=pl.Series([0, 1, 0, 0, 0, 0]))
    assert equity(rolled) != plain_equity
    assert equity(rolled) == equity(df.with_columns(roll=pl.Series([False, True] + [False] * 4)))


def test_struct_result_in_later_expressions_of_one_lazy_query():
    query = (
        ticks(**EXAMPLE).lazy()
        .with_columns(
            equity=kestrel.calc_tick_future_ret("lots", "bid", "ask", signal_type="absolute", **ACCOUNT),
            profit=kestrel.calc_tick_future_ret_full("lots", "bid", "ask", open_price_method="average", **ACCOUNT),
        )
        .with_columns(realized=pl.col("profit").struct.field("realized_profit"))
        .with_columns(total=pl.col("realized") + pl.col("profit").struct.field("unrealized_profit"))
    )
    out = query.collect()
    assert query.collect_schema() == out.schema
    assert out.schema["profit"] == PROFIT
    assert out["realized"].to_list()[:3] == [0.0, -2.0, -3.0]
    assert out["total"].to_list()[:3] == [0.0, 16.0, 94.0]

    unnested = ticks(**EXAMPLE).lazy().select(
        kestrel.calc_tick_future_ret_full("lots", "bid", "ask", open_price_method="average", **ACCOUNT)
        .struct.field(*(f.name for f in PROFIT.fields))  # Polars 1.0 has no struct.unnest()
    )
    assert unnested.collect_schema() == unnested.collect().schema == pl.Schema({f.name: f.dtype for f in PROFIT.fields})
    selected = ticks(**EXAMPLE).lazy().select(
        kestrel.calc_tick_future_ret_full("lots", "bid", "ask", open_price_method="average", **ACCOUNT))
    assert selected.collect_schema() == selected.collect().schema == pl.Schema({"lots": PROFIT})


FULL_KWARGS = {**ACCOUNT, "signal_type": "fix", "open_price_method": "average"}
TICK_KWARGS = {**ACCOUNT, "signal_type": "fix"}


@pytest.mark.parametrize(
    "name, change, message",
    [
        ("calc_tick_future_ret", {"signal_type": "percentage"}, "invalid signal type"),
        ("calc_tick_future_ret", {"signal_type": None}, "missing field `signal_type`"),
        ("calc_tick_future_ret", {"commission_type": "fix "}, "invalid commission type"),
        ("calc_tick_future_ret_full", {"open_price_method": "avg"}, "invalid open price method"),
        ("calc_tick_future_ret_full", {"open_price_method": None}, "missing field `open_price_method`"),
        ("calc_tick_future_ret_full", {"init_cash": 1_000.0},
         "invalid type: floating point `1000.0`, expected usize"),
    ],
)
def test_keyword_errors(name, change, message):
    base = FULL_KWARGS if name.endswith("full") else TICK_KWARGS
    kwargs = {k: v for k, v in {**base, **change}.items() if v is not None}
    with pytest.raises(pl.exceptions.ComputeError, match=f"could not parse kwargs: 'decoding error: {message}'"):
        ticks(**EXAMPLE).select(call(name, ["lots", "bid", "ask"], kwargs))


@pytest.mark.parametrize("name", ["calc_tick_future_ret", "calc_tick_future_ret_full"])
def test_input_errors(name):
    kwargs = FULL_KWARGS if name.endswith("full") else TICK_KWARGS
    df = ticks(**EXAMPLE).with_columns(listed=pl.concat_list("bid"))
    with pytest.raises(pl.exceptions.ComputeError, match=name + r" needs 3 inputs .*, got 2"):
        df.select(call(name, ["lots", "bid"], kwargs))
    with pytest.raises(pl.exceptions.ComputeError, match="casting from list"):
        df.select(call(name, ["lots", "listed", "ask"], kwargs))
    with pytest.raises(pl.exceptions.ComputeError, match="casting from list"):
        df.select(call(name, ["lots", "bid", "ask", "listed"], kwargs))
    # Inputs past the flag are ignored, even ones that could not be cast.
    df = df.with_columns(roll=pl.Series([False, True, False, False]))
    assert df.select(call(name, ["lots", "bid", "ask", "roll", "listed"], kwargs)).equals(
        df.select(call(name, ["lots", "bid", "ask", "roll"], kwargs)))


@pytest.mark.parametrize("name", ["calc_tick_future_ret", "calc_tick_future_ret_full"])
def test_row_alignment(name):
    kwargs = FULL_KWARGS if name.endswith("full") else TICK_KWARGS
    df = ticks(**EXAMPLE)
    # Literal quotes and flag are broadcast to every tick.
    literal = df.select(call(name, ["lots", pl.lit(99.0), pl.lit(101.0), pl.lit(False)], kwargs))
    columns = df.with_columns(b=pl.lit(99.0), a=pl.lit(101.0), f=pl.lit(False)).select(
        call(name, ["lots", "b", "a", "f"], kwargs))
    assert literal.height == 4 and literal.equals(columns)
    # Any other difference of lengths is refused, never cut to the shortest input.
    with pytest.raises(pl.exceptions.ComputeError, match=f"the inputs of {name} have different lengths: 4 and 2"):
        df.select(call(name, ["lots", "bid", "ask", pl.lit(pl.Series([True, False]))], kwargs))


def test_fraction_signal_in_the_breakdown():
    with pytest.raises(ValueError, match="signal_type"):
        kestrel.calc_tick_future_ret_full("lots", "bid", "ask", signal_type="PCT", open_price_method="average",
                                          **ACCOUNT)
    kwargs = {**FULL_KWARGS, "signal_type": "percent"}
    # Reached through the plugin all the same, it fails the query, but not on an empty frame.
    with pytest.raises(pl.exceptions.ComputeError, match="panicked"):
        ticks(**EXAMPLE).select(call("calc_tick_future_ret_full", ["lots", "bid", "ask"], kwargs))
    empty = ticks([], [], []).select(call("calc_tick_future_ret_full", ["lots", "bid", "ask"], kwargs))
    assert empty.height == 0 and empty.schema == pl.Schema({"lots": PROFIT})


mids = st.integers(400, 600).map(lambda k: k / 4)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.integers(-4, 4).map(float), mids), min_size=1, max_size=40))
def test_costless_breakdown_adds_up(rows):
    """With no costs and Average, realised plus the open holding at the mid is the profit."""
    lots = [r[0] for r in rows]
    mid = [r[1] for r in rows]
    df = ticks(lots, mid, mid)
    terms = dict(init_cash=100_000, multiplier=5.0, c_rate=0.0, blowup=False, commission_type="pct")
    got = records(df, **terms)
    held = [0.0] + lots[:-1]  # the holding before each tick's own trade
    for (unrealized, realized, open_price), h, m in zip(got, held, mid):
        open_part = 0.0 if open_price is None else h * (m - open_price) * terms["multiplier"]
        assert (open_price is None) == (h == 0.0)
        assert unrealized == pytest.approx(realized + open_part, rel=1e-12, abs=1e-9)
    assert [e - 100_000 for e in equity(df, **terms)] == [r[0] for r in got]
