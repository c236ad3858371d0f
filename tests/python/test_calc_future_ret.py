"""calc_future_ret in real Polars: the account replay of a position column on bar data."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import kestrel
from frames import random_positions, random_walk
from kestrel._plugin import call
from models import bar_equity

ROOT = Path(__file__).resolve().parents[2]
# Daily Oracle prices: the repository's copy, or the shared one it was taken from.
DATA = next((p for p in (ROOT / "data", ROOT.parent / "shared" / "data") if (p / "orcl-1995-2014.csv").exists()),
            ROOT / "data") / "orcl-1995-2014.csv"

# The worked example's account: 10 units per lot, 2.0 per lot commission, no slippage.
EXAMPLE = dict(init_cash=10_000, multiplier=10.0, leverage=1.0, slippage=0.0, c_rate=2.0, blowup=False,
               commission_type="fix")


def replay(pos, open_, close, flag=None, **terms):
    """Equity per row for the given columns, on the example's terms unless overridden."""
    frame = {"pos": pl.Series(pos, dtype=pl.Float64), "o": pl.Series(open_, dtype=pl.Float64),
             "c": pl.Series(close, dtype=pl.Float64)}
    if flag is not None:
        frame["f"] = pl.Series(flag, dtype=pl.Boolean)
    expr = kestrel.calc_future_ret("pos", "o", "c", contract_change="f" if flag is not None else None,
                                   **{**EXAMPLE, **terms})
    return pl.DataFrame(frame).select(expr).to_series().to_list()


def test_worked_example():
    assert replay([0.5, 0.5], [100.0, 102.0], [101.0, 100.0]) == [10040.0, 9990.0]


@pytest.mark.parametrize(
    "pos, open_, close, flag, terms, expected",
    [
        pytest.param(  # the null-close bar is transparent: the gap runs from 101, the last close present
            [0.5, 0.5, 0.5], [100.0, 103.0, 102.0], [101.0, None, 100.0], None, {},
            [10040.0, 10040.0, 9990.0], id="null-close-keeps-last-close"),
        pytest.param(  # 5 lots long to 5 lots short trades 10 lots: 20 in commission
            [0.5, -0.5], [100.0, 100.0], [100.0, 100.0], None, {"init_cash": 10_010},
            [10_000.0, 9_980.0], id="reversal-trades-both-legs"),
        pytest.param(  # 3 lots at 100: 3 * 10 * (100 * 0.0001 + 0.2)
            [0.5], [100.0], [100.0], None,
            {"init_cash": 6_000, "commission_type": "PCT", "c_rate": 0.0001, "slippage": 0.2},
            [6_000 - 3 * 10.0 * (100 * 0.0001 + 0.2)], id="percent-cost"),
        pytest.param(  # a roll with an unchanged position: no gap, 2 * 4 lots traded
            [0.5, 0.5], [100.0, 102.0], [101.0, 100.0], [False, True], {},
            [10040.0, 10040.0 - 16.0 - 80.0], id="flag-reopens-and-skips-gap"),
        pytest.param(  # a roll while flat trades nothing and costs nothing
            [0.0, 0.0], [100.0, 102.0], [101.0, 100.0], [True, True], {}, [10_000.0, 10_000.0],
            id="flag-while-flat"),
        pytest.param(  # a null flag on a bar missing its position is never read
            [0.5, None], [100.0, 102.0], [101.0, 100.0], [False, None], {}, [10040.0, 10040.0],
            id="null-flag-on-incomplete-bar"),
        pytest.param(  # the holding is kept, not rebalanced, while the position stays
            [0.5, 0.5, 0.5], [100.0, 200.0, 200.0], [100.0, 200.0, 210.0], None, {"c_rate": 0.0},
            [10_000.0, 15_000.0, 15_500.0], id="no-rebalance"),
        pytest.param(
            [None, None], [100.0, 102.0], [101.0, 100.0], None, {}, [10_000.0, 10_000.0], id="all-null-position"),
        pytest.param(  # -0.0 equals 0.0: nothing trades, nothing is charged
            [0.0, -0.0, 0.0], [100.0, 100.0, 100.0], [100.0, 100.0, 100.0], None, {"c_rate": 0.0},
            [10_000.0] * 3, id="negative-zero"),
        pytest.param(  # a NaN position trades every bar and poisons the equity
            [0.5, float("nan"), 0.0], [100.0, 100.0, 100.0], [100.0, 100.0, 100.0], None, {},
            [9_990.0, None, None], id="nan-position"),
        pytest.param([], [], [], None, {}, [], id="empty"),
    ],
)
def test_edge_cases(pos, open_, close, flag, terms, expected):
    assert replay(pos, open_, close, flag, **terms) == expected


@pytest.mark.parametrize(
    "blowup, expected",
    [
        # Bar 1 loses 1100 (equity -100); once blown up, complete bars output 0.0 and a bar with a
        # null price shows the equity itself.
        (True, [-100.0, 0.0, -100.0, 0.0]),
        # Without the rule the account keeps its 10 lots and goes on losing.
        (False, [-100.0, -200.0, -200.0, -300.0]),
    ],
)
def test_blowup(blowup, expected):
    got = replay([1.0, 1.0, 1.0, 1.0], [100.0, -20.0, None, -30.0], [-10.0, -20.0, 5.0, -30.0],
                 init_cash=1_000, multiplier=1.0, c_rate=0.0, blowup=blowup)
    assert got == expected


def test_blowup_at_exactly_zero_stops_trading():
    # Bar 1 leaves exactly 0; bar 2 would earn its gap and bar profit on the held 10 lots.
    args = ([1.0, 1.0], [100.0, 10.0], [0.0, 20.0])
    terms = dict(init_cash=1_000, multiplier=1.0, c_rate=0.0)
    assert replay(*args, blowup=True, **terms) == [0.0, 0.0]
    assert replay(*args, blowup=False, **terms) == [0.0, 200.0]


def test_inputs_are_cast_and_result_named_after_position():
    df = pl.DataFrame({"sig": [1, 1], "o": [100, 102], "c": [101, 100], "roll": [0, 1]})
    expr = kestrel.calc_future_ret("sig", "o", "c", contract_change="roll", **{**EXAMPLE, "init_cash": 2_000})
    out = df.with_columns(equity=expr)
    # Integer inputs and an integer flag: 1.0 of 2000 is 2 lots; bar 2 rolls 2 * 1 lots.
    assert out["equity"].to_list() == [2_000 - 4 + 20, 2_016 - 4 - 20]
    assert df.lazy().select(expr).collect_schema() == pl.Schema({"sig": pl.Float64})
    assert df.select(expr).columns == ["sig"]


def test_null_flag_on_a_complete_bar_fails():
    with pytest.raises(pl.exceptions.ComputeError, match="panicked"):
        replay([0.5, 0.5], [100.0, 102.0], [101.0, 100.0], flag=[False, None])


@pytest.mark.parametrize(
    "change, message",
    [
        ({"commission_type": "percentage"}, "invalid commission type"),
        ({"commission_type": " pct"}, "invalid commission type"),
        ({"init_cash": 10_000.0}, "invalid type: floating point `10000.0`, expected usize"),
        ({"c_rate": None}, "missing field `c_rate`"),
    ],
)
def test_keyword_errors(change, message):
    kwargs = {k: v for k, v in {**EXAMPLE, **change}.items() if v is not None}
    df = pl.DataFrame({"pos": [0.5], "o": [100.0], "c": [101.0]})
    with pytest.raises(pl.exceptions.ComputeError, match=f"could not parse kwargs: 'decoding error: {message}'"):
        df.select(call("calc_future_ret", ["pos", "o", "c"], kwargs))


def test_input_errors():
    df = pl.DataFrame({"pos": [0.5], "o": [100.0], "c": [101.0], "l": [[1.0]]})
    with pytest.raises(pl.exceptions.ComputeError, match=r"calc_future_ret needs 3 inputs .*, got 2"):
        df.select(call("calc_future_ret", ["pos", "o"], EXAMPLE))
    with pytest.raises(pl.exceptions.ComputeError, match="casting from list"):
        df.select(kestrel.calc_future_ret("pos", "l", "c", **EXAMPLE))


@pytest.mark.parametrize("commission_type", ["pct", "fix"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_bars_follow_the_replay(seed, commission_type):
    rng = np.random.default_rng(seed)
    n = 300
    pos, open_ = random_positions(rng, n), random_walk(rng, n)
    close = [None if o is None or rng.random() < 0.05 else o + float(rng.normal(0.0, 0.5)) for o in open_]
    terms = dict(init_cash=1_000, multiplier=10.0, leverage=2.0, slippage=0.05, c_rate=0.5 if commission_type == "fix"
                 else 0.001, blowup=seed != 3, commission_type=commission_type)
    got = replay(pos, open_, close, **terms)
    assert got == bar_equity(pos, open_, close, **terms)
    assert len(set(got)) > n // 4  # the account trades and moves


def moving_average_position(df: pl.DataFrame) -> pl.Expr:
    """Long 0.8 of equity above the 50-day mean, short below it, null while the mean warms up."""
    diff = pl.col("Close") - pl.col("Close").rolling_mean(50)
    return pl.when(diff >= 0).then(0.8).when(diff < 0).then(-0.8).otherwise(None)


POSITIONS = {
    "moving-average": moving_average_position,
    "boll": lambda df: kestrel.boll("Close", params=(20, 2.0, 0.5, None), delay_open=False, zscore=True,
                                    long_signal=1.0, short_signal=-1.0, close_signal=0.0),
}


@pytest.mark.parametrize("source", sorted(POSITIONS))
def test_real_prices_end_to_end(source):
    if source == "boll" and not hasattr(kestrel, "boll"):
        pytest.skip("boll is not built")
    df = pl.read_csv(DATA, try_parse_dates=True)
    # Decided on a bar's close, so traded at the next bar's open.
    out = df.with_columns(pos=POSITIONS[source](df).shift(1)).with_columns(
        equity=kestrel.calc_future_ret("pos", "Open", "Close", init_cash=1_000_000, multiplier=1.0, leverage=1.0,
                                       slippage=0.01, c_rate=0.0003, blowup=True, commission_type="pct"))
    equity = out["equity"]
    assert equity.null_count() == 0 and equity.is_finite().all()
    assert equity.len() == df.height
    # Flat rows before the first trade keep the starting cash; no trading rule turns a million
    # into a hundred million on these prices without looking ahead.
    first_trade = out["pos"].fill_null(0.0).ne(0.0).arg_true()[0]
    assert (equity[: first_trade] == 1_000_000).all()
    assert 0 < equity.max() < 1e8 and equity.min() > 0

    trades = out.select(kestrel.to_trades("pos", "Date", "Close")).unnest("pos")
    signed = trades.select(pl.when(pl.col("side") == "buy").then(pl.col("num")).otherwise(-pl.col("num")).sum())
    positions = out["pos"].drop_nulls()
    assert signed.item() == pytest.approx(positions[-1] - positions[0], abs=1e-12)
    assert trades["time"].is_sorted() and trades["price"].null_count() == 0
    assert trades.height == (positions.diff().drop_nulls() != 0).sum()
