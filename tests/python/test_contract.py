"""What every expression owes a Polars query, whatever it computes: each numeric (or Boolean)
input type reads the same values, chunk layouts and sliced inputs (buffers read from an offset)
change nothing, a lazy query plans the schema it gets, group_by and over compute each group on
its own, and an input of a type it cannot read is refused with a message naming it.

One row per expression in CASES; the family files test what each one computes."""

from __future__ import annotations

import datetime as dt
import re
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple

import numpy as np
import polars as pl
import pytest

import kestrel
from conftest import EXPRESSIONS
from frames import chunked

FAILED = "the plugin failed with message: "
NUMERIC = (pl.Int32, pl.Int64, pl.Float32)
N = 90


def _frame() -> pl.DataFrame:
    """Integer-valued data (so every numeric type holds it exactly) with nulls in most columns,
    and a group key whose groups interleave irregularly."""
    rng = np.random.default_rng(22)

    def holes(values, rate):
        return [None if rng.random() < rate else v for v in values]

    price = np.round(np.cumsum(rng.normal(size=N)) * 4 + 500).tolist()
    bid = np.round(np.cumsum(rng.normal(size=N)) * 2 + 300).tolist()
    return pl.DataFrame({
        "g": rng.choice(["a", "b", "c"], size=N, p=[0.4, 0.35, 0.25]).tolist(),
        "x": pl.Series(holes(price, 0.05), dtype=pl.Float64),
        "score": pl.Series(holes(rng.integers(-3, 4, N).astype(float).tolist(), 0.05), dtype=pl.Float64),
        "prob": pl.Series(holes(rng.integers(0, 11, N).astype(float).tolist(), 0.05), dtype=pl.Float64),
        "qty": pl.Series(holes(rng.integers(-2, 9, N).astype(float).tolist(), 0.05), dtype=pl.Float64),
        "pos": pl.Series(holes(rng.choice([-1.0, 0.0, 1.0, 2.0], N).tolist(), 0.05), dtype=pl.Float64),
        "o": pl.Series(price, dtype=pl.Float64) - 1.0,
        "c": pl.Series(price, dtype=pl.Float64),
        "bid": pl.Series(bid, dtype=pl.Float64),
        "ask": pl.Series(bid, dtype=pl.Float64) + 2.0,
        "queue": pl.Series(holes(rng.integers(0, 6, N).astype(float).tolist(), 0.05), dtype=pl.Float64),
        "spread": pl.Series(holes(rng.integers(0, 3, N).astype(float).tolist(), 0.05), dtype=pl.Float64),
        "roll": pl.Series(rng.random(N) < 0.05),
        "t": pl.datetime_range(dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1) + dt.timedelta(hours=N - 1), "1h",
                               eager=True),
        "up": pl.Series(holes((rng.random(N) < 0.5).tolist(), 0.05), dtype=pl.Boolean),
        **{name: pl.Series(holes((rng.random(N) < p).tolist(), 0.1), dtype=pl.Boolean)
           for name, p in (("lo", 0.85), ("ls", 0.1), ("so", 0.85), ("ss", 0.1))},
    })


FRAME = _frame()
FILTERS = ("lo", "ls", "so", "ss")
SIGNALS = dict(long_signal=1.0, short_signal=-1.0, close_signal=0.0)
BAR = dict(init_cash=100_000, multiplier=1.0, leverage=1.0, c_rate=0.0, blowup=False, commission_type="pct")
TICK = dict(init_cash=100_000, multiplier=1.0, c_rate=1.0, blowup=False, commission_type="fix")

# Types no numeric input takes, as the message shows each one.
NOT_NUMERIC = [
    (pl.Int8, "i8"), (pl.Int16, "i16"), (pl.UInt32, "u32"), (pl.UInt64, "u64"),
    *([(pl.Int128, "i128")] if hasattr(pl, "Int128") else []),  # from Polars 1.18
    (pl.Boolean, "bool"), (pl.String, "str"), (pl.Date, "date"), (pl.Datetime("ms"), "datetime[ms]"),
    (pl.Datetime("us", "UTC"), "datetime[μs, UTC]"), (pl.Duration("ns"), "duration[ns]"),
    (pl.List(pl.Int64), "list[i64]"), (pl.Categorical, "cat"), (pl.Decimal(10, 2), "decimal[10,2]"),
    (pl.Null, "null"),
]
EXPECTED = ", expected Int32, Int64, Float32, Float64."
PROFIT = pl.Struct({"unrealized_profit": pl.Float64, "realized_profit": pl.Float64, "open_price": pl.Float64})
TRADE = pl.Struct({"time": pl.Datetime("ns"), "side": pl.String, "price": pl.Float64, "num": pl.Float64})
SUMMARY = pl.Struct({**{name: pl.Float64 for name in ("total_return", "cagr", "volatility", "sharpe", "sortino",
                                                     "max_drawdown")},
                     "max_drawdown_duration": pl.Int64, "calmar": pl.Float64, "exposure": pl.Float64,
                     "turnover": pl.Float64,
                     # Each path's records per segment (none unless asked for).
                     "segments": pl.Struct({name: pl.List(pl.Float64) for name in (
                         "values first first_row last last_row low high worst returns mean m2 m3 m4 shortfall "
                         "held exposed first_held first_held_row last_held last_held_row traded join").split()})})
TRIP = pl.Struct({"entry_time": pl.Datetime("ns"), "exit_time": pl.Datetime("ns"), "direction": pl.String,
                  "max_size": pl.Float64, "entry_price": pl.Float64, "exit_price": pl.Float64, "pnl": pl.Float64,
                  "return": pl.Float64, "rows_held": pl.Int64, "open": pl.Boolean})


@dataclass(frozen=True)
class Case:
    build: Callable[[], pl.Expr]
    # The inputs whose type may vary ("x c": both at once), the types they take and the type
    # they are compared with.
    typed: Tuple[str, ...]
    types: Tuple[pl.DataType, ...] = NUMERIC
    reference: pl.DataType = pl.Float64
    # The result's type (planned and returned).
    output: pl.DataType = pl.Float64
    # "one": the result is one chunk; otherwise the input whose chunks the result keeps.
    chunks: str = "one"
    # A result per row of its group (False: one per group, or a length of its own).
    over: bool = True
    # (input replaced, its type, the message) for types the expression cannot read; a message
    # holding {shown} stands for every row of NOT_NUMERIC.
    wrong: Tuple[Tuple[str, Optional[pl.DataType], str], ...] = ()


def numeric(name: str, column: str = "x", text: str = "dtype {shown} not supported for {name}" + EXPECTED):
    return ((column, None, text.replace("{name}", name)),)


def sweep_case(name: str, **grid: Any) -> Case:
    """A sweep's case: its strategy's keywords `grid` (three combinations) with the account and
    year terms every sweep case shares, on price x, open o, close c and time t."""
    return Case(lambda: getattr(kestrel, name)("x", "o", "c", "t", **grid, slippage=1.0, risk_free=0.01, **BAR),
                ("x", "o", "c"), output=SUMMARY, over=False,
                wrong=(("x", None, f"dtype {{shown}} not supported for {name}"),
                       ("o", pl.List(pl.Float64), "casting from list[f64]")))


CASES = {
    # Rolling statistics and the whole-column ones.
    "rolling_zscore": Case(lambda: kestrel.rolling_zscore("x", window=5, min_periods=2), ("x",),
                           wrong=numeric("rolling_zscore")),
    "rolling_skew": Case(lambda: kestrel.rolling_skew("x", window=6), ("x",), wrong=numeric("rolling_skew")),
    "rolling_kurt": Case(lambda: kestrel.rolling_kurt("x", window=7), ("x",), wrong=numeric("rolling_kurt")),
    "rolling_rank": Case(lambda: kestrel.rolling_rank("x", window=5, pct=True, rev=False), ("x",),
                         wrong=numeric("rolling_rank")),
    "rolling_ewm": Case(lambda: kestrel.rolling_ewm("x", window=4), ("x",), wrong=numeric("rolling_ewm")),
    "fdiff": Case(lambda: kestrel.fdiff("x", d=0.4, window=5), ("x",), wrong=numeric("fdiff")),
    "half_life": Case(lambda: kestrel.half_life("x"), ("x",), output=pl.Int32, over=False, wrong=numeric("half_life")),
    "zscore": Case(lambda: kestrel.zscore("x"), ("x",), chunks="x", wrong=numeric("zscore")),
    "cut": Case(lambda: kestrel.cut("score", [-1, 1], [-1.0, 0.0, 1.0]), ("score",), wrong=numeric("cut", "score")),
    "compose_by": Case(lambda: kestrel.compose_by("qty", 7), ("qty",), output=pl.Int32, chunks="qty",
                       wrong=numeric("compose_by", "qty", "dtype of expr {shown} not supported for {name}" + EXPECTED)),
    "if_then": Case(lambda: kestrel.if_then(True, "x", "c"), ("x c",), chunks="x", over=False,
                    wrong=(("x", pl.String, "if_then: then (str) and otherwise (f64) must have the same type; "
                                            "cast one of them"),)),
    "linspace": Case(lambda: kestrel.linspace(pl.col("c").min(), pl.col("c").max(), 7).alias("r"), ("c",),
                     over=False, wrong=(("c", pl.String, "linspace: start is null after the cast to f64"),)),
    # Strategies.
    "boll": Case(lambda: kestrel.boll("x", params=(8, 1.0, 0.3, 2.0), delay_open=False, zscore=True,
                                      filters=FILTERS, **SIGNALS), ("x",),
                 wrong=numeric("boll", text="dtype {shown} not supported for {name}")),
    "auto_boll": Case(lambda: kestrel.auto_boll("x", params=(8, 1.0, 0.3), delay_open=False, filters=FILTERS,
                                                **SIGNALS), ("x",),
                      wrong=numeric("auto_boll", text="dtype {shown} not supported for {name}")),
    "delay_boll": Case(lambda: kestrel.delay_boll("x", params=(8, 1.2, 0.3, 0.8, None), filters=FILTERS, **SIGNALS),
                       ("x",), wrong=numeric("delay_boll", text="dtype {shown} not supported for {name}")),
    "auto_tangqian": Case(lambda: kestrel.auto_tangqian("x", params=(6, 0.0, 0.3), pos_map=([0], [1.0, 2.0]),
                                                        filters=FILTERS, **SIGNALS), ("x",),
                          wrong=numeric("auto_tangqian", text="dtype {shown} not supported for {name}")),
    "martingale": Case(lambda: kestrel.martingale("x", n=6, step=2, init_pos=0.1, pos_mul=1.5, take_profit=0.5, b=1.0,
                                                  filters=FILTERS), ("x",),
                       wrong=numeric("martingale", text="dtype {shown} not supported for {name}")),
    "fix_time": Case(lambda: kestrel.fix_time("score", n=3, extend_time=True, filters=FILTERS), ("score",),
                     wrong=numeric("fix_time", "score", "dtype {shown} not supported for {name}")),
    "prob_threshold": Case(lambda: kestrel.prob_threshold("prob", thresholds=(6.0, 5.0, 4.0, 5.0), per_hand=1.0,
                                                          max_hand=3.0, filters=FILTERS), ("prob",),
                           wrong=numeric("prob_threshold", "prob", "dtype {shown} not supported for {name}")),
    # Accounts and trades: inputs are cast to Float64 (a flag to Boolean).
    "calc_future_ret": Case(lambda: kestrel.calc_future_ret("pos", "o", "c", contract_change="roll", slippage=1.0, **BAR),
                            ("pos", "o", "c"), wrong=(("o", pl.List(pl.Float64), "casting from list[f64]"),)),
    "calc_future_ret_with_spread": Case(
        lambda: kestrel.calc_future_ret_with_spread("pos", "o", "c", "spread", contract_change="roll", **BAR),
        ("pos", "o", "c", "spread"), wrong=(("spread", pl.List(pl.Float64), "casting from list[f64]"),)),
    "calc_tick_future_ret": Case(
        lambda: kestrel.calc_tick_future_ret("pos", "bid", "ask", signal_type="fix", contract_change="roll", **TICK),
        ("pos", "bid", "ask"), wrong=(("bid", pl.List(pl.Float64), "casting from list[f64]"),)),
    "calc_tick_future_ret_full": Case(
        lambda: kestrel.calc_tick_future_ret_full("pos", "bid", "ask", open_price_method="average",
                                                  contract_change="roll", **TICK),
        ("pos", "bid", "ask"), output=PROFIT, wrong=(("ask", pl.List(pl.Float64), "casting from list[f64]"),)),
    "to_trades": Case(lambda: kestrel.to_trades("pos", "t", "bid", "ask"), ("pos", "bid", "ask"), output=TRADE,
                      over=False,
                      wrong=(("t", pl.String, "casting from str to datetime[ns] not supported"),
                             ("bid", pl.List(pl.Float64), "casting from list[f64]"))),
    "round_trips": Case(lambda: kestrel.round_trips("pos", "t", "c", multiplier=2.0), ("pos", "c"), output=TRIP,
                        over=False,
                        wrong=(("t", pl.String, "casting from str to datetime[ns] not supported"),
                               ("c", pl.List(pl.Float64), "casting from list[f64]"))),
    # The sweeps: one summary row per combination (three here, two sharing a window).
    "sweep_boll": sweep_case("sweep_boll", params=[(8, 1.0, 0.3, 2.0), (8, 0.5, 0.0, None), (5, 1.0, 0.0, None)],
                             min_periods=[None, 3, None], delay_open=[False, True, False], zscore=[True, True, True],
                             long_signal=[1.0] * 3, short_signal=[-1.0] * 3, close_signal=[0.0] * 3),
    "sweep_delay_boll": sweep_case("sweep_delay_boll",
                                   params=[(8, 1.5, 0.2, 0.8, 2.0), (8, 1.2, 0.0, 0.6, None), (5, 1.5, 0.2, 0.8, None)],
                                   min_periods=[None, 3, None], long_signal=[1.0] * 3, short_signal=[-1.0] * 3,
                                   close_signal=[0.0] * 3),
    "sweep_auto_boll": sweep_case("sweep_auto_boll", params=[(8, 1.0, 0.3), (8, 0.5, 0.0), (5, 1.0, 0.0)],
                                  min_periods=[None, 3, None], pos_map=[None, ([-1, 1], [1.0, 0.5, 0.25]), None],
                                  delay_open=[False, True, False], long_signal=[1.0] * 3, short_signal=[-1.0] * 3,
                                  close_signal=[0.0] * 3),
    "sweep_auto_tangqian": sweep_case("sweep_auto_tangqian", params=[(8, 0.0, 0.3), (8, 0.2, 0.5), (5, 0.0, 0.5)],
                                      min_periods=[None, 3, None], pos_map=[None, ([-1, 1], [1.0, 0.5, 0.25]), None],
                                      long_signal=[1.0] * 3, short_signal=[-1.0] * 3, close_signal=[0.0] * 3),
    "sweep_martingale": sweep_case("sweep_martingale", n=[8, 8, 5], step=[None, 2, None], init_pos=[0.1] * 3,
                                   win_p_addup=[0.1, None, 0.2], pos_mul=[None, 2.0, None],
                                   take_profit=[0.5, 1.0, 0.5], b=[1.0] * 3, stop_loss_m=[None] * 3),
    "sweep_fix_time": sweep_case("sweep_fix_time", n=[3, 5, 3],
                                 pos_map=[([500.0, 530.0], [-1.0, 0.0, 1.0])] * 2 + [([510.0], [1.0, -1.0])],
                                 extend_time=[False, True, False]),
    "sweep_prob_threshold": sweep_case("sweep_prob_threshold",
                                       thresholds=[(530.0, 510.0, 495.0, 505.0), (520.0, 500.0, 490.0, 510.0),
                                                   (540.0, 530.0, 485.0, 490.0)],
                                       per_hand=[0.5, 1.0, 0.5], max_hand=[1.0, 2.0, 1.5]),
    # Boolean patterns read any column cast to Boolean; the order-book model reads two numbers.
    "binary_pattern_vote": Case(lambda: kestrel.binary_pattern_vote("up", lookup_len=12, pattern_len=2, alpha=0.8,
                                                                    lambda_=1.5),
                                ("up",), types=(pl.Int64, pl.Int32, pl.UInt8, pl.Float64), reference=pl.Boolean,
                                wrong=(("up", pl.String, "casting from str to bool not supported"),)),
    "binary_consecutive_prop": Case(lambda: kestrel.binary_consecutive_prop("up", window=4, min_periods=1),
                                    ("up",), types=(pl.Int64, pl.Int32, pl.UInt8, pl.Float64), reference=pl.Boolean,
                                    wrong=(("up", pl.String, "casting from str to bool not supported"),)),
    "tick_up_prob": Case(lambda: kestrel.tick_up_prob("queue", "bid", degree=64), ("queue", "bid"),
                         wrong=numeric("tick_up_prob", "queue", "dtype1 {shown} and dtype2 f64 not\n"
                                       "            supported for {name}" + EXPECTED)),
}


def result(frame: pl.DataFrame, name: str) -> pl.Series:
    return frame.select(CASES[name].build()).to_series()


def fresh(frame: pl.DataFrame) -> pl.DataFrame:
    """The same values in new buffers: one chunk each, read from offset 0."""
    return pl.DataFrame([pl.Series(c, frame[c].to_list(), dtype=frame[c].dtype) for c in frame.columns])


def test_every_expression_has_a_case():
    assert sorted(CASES) == sorted(EXPRESSIONS)


@pytest.mark.parametrize("name", sorted(CASES))
def test_result_type_and_a_frame_that_exercises_it(name):
    got = result(FRAME, name)
    assert got.dtype == CASES[name].output
    # Every check below compares results; a column of nulls or of one value would prove nothing.
    values = got.struct.unnest().to_dicts() if got.dtype == pl.Struct else got.drop_nulls().to_list()
    assert len({repr(v) for v in values}) > (0 if name == "half_life" else 2)


TYPED = [(name, column, dtype) for name, case in sorted(CASES.items()) for column in case.typed
         for dtype in case.types]


@pytest.mark.parametrize("name, column, dtype", TYPED)
def test_every_input_type_reads_the_same_values(name, column, dtype):
    case = CASES[name]
    columns = column.split()
    reference = FRAME.with_columns(pl.col(columns).cast(case.reference))
    typed = reference.with_columns(pl.col(columns).cast(dtype))
    got, want = result(typed, name), result(reference, name)
    if name == "zscore" and dtype.is_integer():
        # Integers deviate from the integer nearest their mean, floats from the mean itself: the
        # same z-scores, each rounded its own way.
        assert got.is_null().to_list() == want.is_null().to_list()
        assert (got - want).abs().max() <= 1e-15 * want.abs().max()
    else:
        assert got.to_list() == want.to_list()
    assert typed.lazy().select(case.build()).collect_schema() == typed.select(case.build()).schema


def _cut(frame: pl.DataFrame) -> pl.DataFrame:
    """Every column in chunks of its own sizes, so no two columns end a chunk on the same row."""
    n = frame.height
    sizes = [[n // 3, 1, n - n // 3 - 1], [7, n - 7], [1, 1, 1, n - 3], [n - 1, 1], [n // 2, n - n // 2]]
    return pl.DataFrame([chunked(c, frame[c].to_list(), sizes[k % len(sizes)], frame[c].dtype)
                         for k, c in enumerate(frame.columns)])


LAYOUTS = {
    "cut": _cut,
    # A slice reads every buffer from an offset (3: not on a byte of the validity bits).
    "sliced": lambda frame: frame.slice(3, frame.height - 8),
    "cut and sliced": lambda frame: _cut(frame).slice(5, frame.height - 9),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("name", sorted(CASES))
def test_chunk_layouts_and_offsets_change_nothing(name, layout):
    frame = LAYOUTS[layout](FRAME)
    got = result(frame, name)
    assert got.to_list() == result(fresh(frame), name).to_list()
    chunks = CASES[name].chunks
    kept = [len(got)] if chunks == "one" else [len(c) for c in frame[chunks].get_chunks()]
    assert [len(c) for c in got.get_chunks()] == kept


@pytest.mark.parametrize("name", sorted(CASES))
def test_lazy_plans_the_schema_it_gets(name):
    expr = CASES[name].build()
    lazy = FRAME.lazy().select(expr)
    eager = FRAME.select(expr)
    assert lazy.collect_schema() == eager.schema
    assert lazy.collect().equals(eager)
    # Later steps of the same query plan on the planned type.
    if eager.height in (1, FRAME.height):
        assert FRAME.lazy().with_columns(r=expr).collect_schema() == FRAME.with_columns(r=expr).schema


def _alone(name: str) -> dict:
    return {g: result(FRAME.filter(pl.col("g") == g), name).to_list() for g in ("a", "b", "c")}


@pytest.mark.parametrize("name", sorted(CASES))
def test_group_by_computes_each_group_on_its_own(name):
    alone = _alone(name)
    grouped = FRAME.group_by("g", maintain_order=True).agg(CASES[name].build().alias("r"))
    got = dict(zip(grouped["g"], grouped["r"].to_list()))
    if name == "half_life":
        got = {g: [v] for g, v in got.items()}
    assert got == alone


@pytest.mark.parametrize("name", sorted(n for n, case in CASES.items() if case.over or n == "half_life"))
def test_over_puts_each_group_back_on_its_rows(name):
    alone = {g: iter(v * (FRAME["g"] == g).sum() if name == "half_life" else v) for g, v in _alone(name).items()}
    got = FRAME.select(CASES[name].build().over("g").alias("r"))["r"].to_list()
    assert got == [next(alone[g]) for g in FRAME["g"]]


WRONG = [
    (name, column, dtype, text)
    for name, case in sorted(CASES.items())
    for column, one, message in case.wrong
    for dtype, text in ([(one, message)] if one is not None
                        else [(d, message.replace("{shown}", shown)) for d, shown in NOT_NUMERIC])
]


@pytest.mark.parametrize("name, column, dtype, message", WRONG, ids=[f"{w[0]}-{w[1]}-{w[2]}" for w in WRONG])
def test_an_input_of_the_wrong_type_is_refused_by_name(name, column, dtype, message):
    if dtype == pl.String:
        replaced = "#" + FRAME[column].cast(pl.String)  # text that is no number
    else:
        replaced = pl.Series(column, [None] * FRAME.height, dtype=dtype)
    frame = FRAME.with_columns(replaced.alias(column))
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        frame.select(CASES[name].build())
