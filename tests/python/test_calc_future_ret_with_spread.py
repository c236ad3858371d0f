"""calc_future_ret_with_spread in real Polars: the bar replay paying each bar's own spread."""

from __future__ import annotations

import math

import numpy as np
import polars as pl
import pytest

import kestrel
from frames import random_positions, random_walk, same
from kestrel._plugin import call
from models import bar_equity

# The worked example's account: 10 units per lot, 2.0 per lot commission.
EXAMPLE = dict(init_cash=10_000, multiplier=10.0, leverage=1.0, c_rate=2.0, blowup=False, commission_type="fix")


def bars(pos, open_, close, spread, flag=None) -> pl.DataFrame:
    frame = {"pos": pl.Series(pos, dtype=pl.Float64), "o": pl.Series(open_, dtype=pl.Float64),
             "c": pl.Series(close, dtype=pl.Float64), "d": pl.Series(spread, dtype=pl.Float64)}
    if flag is not None:
        frame["f"] = pl.Series(flag, dtype=pl.Boolean)
    return pl.DataFrame(frame)


def replay(df: pl.DataFrame, **terms) -> list:
    expr = kestrel.calc_future_ret_with_spread("pos", "o", "c", "d", contract_change="f" if "f" in df.columns else None,
                                               **{**EXAMPLE, **terms})
    return df.select(expr).to_series().to_list()


@pytest.mark.parametrize(
    "pos, spread, terms, expected",
    [
        # Zero spread: the worked example of the slippage replay, 10040 and 9990.
        pytest.param([0.5, 0.5], [0.0, 0.0], {}, [10040.0, 9990.0], id="zero-spread"),
        # 5 lots with a spread of 0.3: 5 * (2.0 + 10 * 0.3) = 25.
        pytest.param([0.5, 0.5], [0.3, 0.3], {}, [10025.0, 9975.0], id="spread"),
        # A null spread charges the commission twice: 5 * (2.0 + 2.0) = 20.
        pytest.param([0.5, 0.5], [None, 0.3], {}, [10030.0, 9980.0], id="null-spread-charges-commission-twice"),
        # A null or NaN spread on a bar that does not trade is never read.
        pytest.param([0.5, 0.5], [0.0, None], {}, [10040.0, 9990.0], id="null-spread-idle"),
        pytest.param([0.5, 0.5], [0.0, math.nan], {}, [10040.0, 9990.0], id="nan-spread-idle"),
        # A NaN spread is a value: the trade on it makes the equity NaN for good.
        pytest.param([0.5, 0.0], [0.0, math.nan], {}, [10040.0, None], id="nan-spread-trades"),
        # A null position makes the bar incomplete; a null spread does not: bar 2 buys
        # floor(0.5 * 10000 / 1020) = 4 lots at 102 for 4 * (2.0 + 2.0), then loses 4 * 2 * 10.
        pytest.param([None, 0.5], [None, None], {}, [10000.0, 9904.0], id="null-position"),
    ],
)
def test_costs(pos, spread, terms, expected):
    df = bars(pos, [100.0, 102.0], [101.0, 100.0], spread)
    same(replay(df, **terms), expected)


@pytest.mark.parametrize("commission_type", ["pct", "fix"])
def test_random_bars_follow_the_replay(commission_type):
    rng = np.random.default_rng(4)
    n = 300
    pos, open_ = random_positions(rng, n), random_walk(rng, n)
    close = [None if o is None or rng.random() < 0.05 else o + float(rng.normal(0.0, 0.5)) for o in open_]
    spread = [None if v is None else abs(v - 50.0) / 100 for v in random_walk(rng, n, 0.1)]
    terms = dict(init_cash=1_000, multiplier=10.0, leverage=2.0, c_rate=0.5 if commission_type == "fix" else 0.001,
                 blowup=True, commission_type=commission_type)
    got = replay(bars(pos, open_, close, spread), **terms)
    assert got == bar_equity(pos, open_, close, spread, **terms)
    assert len(set(got)) > n // 4


def test_percent_commission():
    # 3 lots at 100 with 10 units per lot: 3 * 10 * (100 * 0.0001 + d), and 0.6 with d null.
    terms = dict(init_cash=3_500, commission_type="PCT", c_rate=0.0001)
    got = replay(bars([0.9, 0.9], [100.0, 100.0], [100.0, 100.0], [0.25, 0.25]), **terms)
    assert got[0] == 3_500 - 3 * 10.0 * (100 * 0.0001 + 0.25)
    got = replay(bars([0.9], [100.0], [100.0], [None]), **terms)
    assert got == [3_500 - 3 * 10.0 * (100 * 0.0001 + 100 * 0.0001)]
    assert got[0] == pytest.approx(3_500 - 0.6, abs=1e-12)


def test_flag_is_the_fifth_input():
    df = bars([0.5, 0.5], [100.0, 102.0], [101.0, 100.0], [0.0, 0.0], flag=[False, True])
    # A roll with an unchanged position: no gap, 2 * 4 lots reopened at 2.0 each.
    assert replay(df) == [10040.0, 10040.0 - 16.0 - 80.0]
    # Four inputs give no flag.
    unflagged = df.select(call("calc_future_ret_with_spread", ["pos", "o", "c", "d"], EXAMPLE)).to_series()
    assert unflagged.to_list() == [10040.0, 9990.0]
    # A null flag on a complete bar fails the query; on an incomplete one it is never read.
    with pytest.raises(pl.exceptions.ComputeError, match="panicked"):
        replay(df.with_columns(f=pl.Series([False, None])))
    assert replay(df.with_columns(f=pl.Series([False, None]), pos=pl.Series([0.5, None]))) == [10040.0, 10040.0]


def test_row_alignment():
    df = bars([0.5, 0.5, 0.0], [100.0, 102.0, 101.0], [101.0, 100.0, 100.0], [0.3, 0.3, 0.3])
    literal = df.select(kestrel.calc_future_ret_with_spread("pos", "o", "c", pl.lit(0.3), **EXAMPLE))
    assert literal.height == 3 and literal.equals(df.select(
        kestrel.calc_future_ret_with_spread("pos", "o", "c", "d", **EXAMPLE)))
    with pytest.raises(pl.exceptions.ComputeError,
                       match="the inputs of calc_future_ret_with_spread have different lengths: 3 and 2"):
        df.select(kestrel.calc_future_ret_with_spread("pos", "o", "c", pl.lit(pl.Series([0.3, 0.3])), **EXAMPLE))


@pytest.mark.parametrize(
    "change, message",
    [
        ({"commission_type": "percentage"}, "invalid commission type"),
        ({"leverage": None}, "missing field `leverage`"),
        ({"init_cash": 10_000.0}, "invalid type: floating point `10000.0`, expected usize"),
    ],
)
def test_keyword_errors(change, message):
    kwargs = {k: v for k, v in {**EXAMPLE, **change}.items() if v is not None}
    with pytest.raises(pl.exceptions.ComputeError, match=f"could not parse kwargs: 'decoding error: {message}'"):
        bars([0.5], [100.0], [101.0], [0.0]).select(call("calc_future_ret_with_spread", ["pos", "o", "c", "d"], kwargs))


def test_input_errors():
    df = bars([0.5], [100.0], [101.0], [0.0]).with_columns(listed=pl.concat_list("d"))
    with pytest.raises(pl.exceptions.ComputeError, match=r"calc_future_ret_with_spread needs 4 inputs .*, got 3"):
        df.select(call("calc_future_ret_with_spread", ["pos", "o", "c"], EXAMPLE))
    with pytest.raises(pl.exceptions.ComputeError, match="casting from list"):
        df.select(kestrel.calc_future_ret_with_spread("pos", "o", "c", "listed", **EXAMPLE))
