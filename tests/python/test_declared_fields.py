"""What the host plans with equals what it gets: for every expression, the output type declared
by its field export (a lazy query's schema) is the type of the column the evaluation returns."""

from __future__ import annotations

import polars as pl
import pytest

import kestrel
from conftest import EXPRESSIONS

FRAME = pl.DataFrame({
    "x": [1.0, 2.0, 4.0, 3.0, 5.0, 4.5],
    "i": pl.Series([1, 3, 2, 5, 4, 6], dtype=pl.Int32),
    "o": [1.0, 1.1, 1.2, 1.1, 1.0, 1.3],
    "c": [1.1, 1.2, 1.1, 1.0, 1.2, 1.4],
    "pos": [0.0, 1.0, 1.0, -1.0, 0.0, 0.5],
    "t": pl.datetime_range(pl.datetime(2024, 1, 1), pl.datetime(2024, 1, 6), "1d", eager=True),
    "b": [True, False, None, True, False, True],
})

# One representative call per expression; an expression of the library's table without one fails
# the test below.
REPRESENTATIVE = {
    "rolling_zscore": lambda: kestrel.rolling_zscore("i", window=3),
    "boll": lambda: kestrel.boll("x", params=(3, 1.0, 0.5, None), delay_open=False, zscore=True, long_signal=1.0,
                                 short_signal=-1.0, close_signal=0.0, filters=("b", "b", "b", "b")),
    "calc_future_ret": lambda: kestrel.calc_future_ret("pos", "o", "c", init_cash=1000, multiplier=1.0, leverage=1.0,
                                                       slippage=0.0, c_rate=0.0, blowup=False, commission_type="pct"),
    "to_trades": lambda: kestrel.to_trades("pos", "t", "c"),
    "auto_boll": lambda: kestrel.auto_boll("i", params=(3, 1.0, 0.5), delay_open=False, long_signal=1.0,
                                           short_signal=-1.0, close_signal=0.0, filters=("b", "b", "b", "b")),
    "delay_boll": lambda: kestrel.delay_boll("x", params=(3, 1.0, 0.2, 0.5, None), long_signal=1.0,
                                             short_signal=-1.0, close_signal=0.0),
    "auto_tangqian": lambda: kestrel.auto_tangqian("x", params=(3, 0.5, 0.5), pos_map=([0], [1.0, 2.0]),
                                                   long_signal=1.0, short_signal=-1.0, close_signal=0.0),
    "rolling_skew": lambda: kestrel.rolling_skew("i", window=4),
    "rolling_kurt": lambda: kestrel.rolling_kurt("x", window=5),
    "rolling_rank": lambda: kestrel.rolling_rank("i", window=3, pct=False, rev=True),
    "rolling_ewm": lambda: kestrel.rolling_ewm("x", window=3),
    "fdiff": lambda: kestrel.fdiff("x", d=0.4, window=3),
    "half_life": lambda: kestrel.half_life("x"),
    "zscore": lambda: kestrel.zscore("i"),
    "cut": lambda: kestrel.cut("i", [2, 4], [0.5, 1.5, 2.5]),
    "if_then": lambda: kestrel.if_then(False, "x", "o"),
    "compose_by": lambda: kestrel.compose_by("i", 3),
    "linspace": lambda: kestrel.linspace(0, 1, 6),
    "calc_future_ret_with_spread": lambda: kestrel.calc_future_ret_with_spread(
        "pos", "o", "c", "x", init_cash=1000, multiplier=1.0, leverage=1.0, c_rate=0.0, blowup=False,
        commission_type="pct"),
    "calc_tick_future_ret": lambda: kestrel.calc_tick_future_ret(
        "pos", "o", "c", init_cash=1000, multiplier=1.0, c_rate=0.0, blowup=False, commission_type="pct",
        signal_type="fix", contract_change="b"),
    "calc_tick_future_ret_full": lambda: kestrel.calc_tick_future_ret_full(
        "pos", "o", "c", init_cash=1000, multiplier=1.0, c_rate=0.0, blowup=False, commission_type="pct",
        open_price_method="average", contract_change="b"),
    "binary_pattern_vote": lambda: kestrel.binary_pattern_vote("b", lookup_len=4, pattern_len=2, alpha=0.9, lambda_=1.0),
    "binary_consecutive_prop": lambda: kestrel.binary_consecutive_prop("i", window=3),
    "tick_up_prob": lambda: kestrel.tick_up_prob("i", "x", degree=10),
    "martingale": lambda: kestrel.martingale("i", n=2, init_pos=0.1, pos_mul=2.0, take_profit=1.0, b=1.0,
                                             filters=("b", "b", "b", "b")),
    "fix_time": lambda: kestrel.fix_time("x", n=2, extend_time=False),
    "prob_threshold": lambda: kestrel.prob_threshold("x", thresholds=(0.6, 0.5, 0.4, 0.5), per_hand=1.0,
                                                     max_hand=2.0),
}


def test_every_expression_has_a_representative_call():
    assert sorted(REPRESENTATIVE) == sorted(EXPRESSIONS)
    assert sorted(kestrel.__all__) == sorted(["__version__", *EXPRESSIONS])


@pytest.mark.parametrize("name", sorted(REPRESENTATIVE))
def test_declared_type_is_the_returned_type(name):
    expr = REPRESENTATIVE[name]()
    planned = FRAME.lazy().select(expr).collect_schema()
    got = FRAME.select(expr)
    assert planned == got.schema
    assert got.height > 0
