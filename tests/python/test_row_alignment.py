"""Inputs read row by row together: a literal (one row) is broadcast to the frame's length, and
inputs of other different lengths are refused with an error naming the expression and both
lengths, never cut to the shortest."""

from __future__ import annotations

import polars as pl
import pytest

import kestrel

FUTURE = dict(init_cash=1000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=False,
              commission_type="pct")
BOLL = dict(params=(2, 0.5, 0.1, None), delay_open=False, zscore=False, long_signal=1.0, short_signal=-1.0,
            close_signal=0.0)
DF = pl.DataFrame({
    "pos": [0.0, 1.0, 0.0, 1.0],
    "t": [1, 2, 3, 4],
    "px": [10.0, 10.0, 10.0, 10.0],
    "o": [100.0] * 4,
    "c": [101.0] * 4,
    "yes": [True] * 4,
    "no": [False] * 4,
})


@pytest.mark.parametrize(
    "literal, column",
    [
        (lambda: kestrel.to_trades("pos", "t", pl.lit(10.0)), lambda: kestrel.to_trades("pos", "t", "px")),
        (lambda: kestrel.round_trips("pos", "t", pl.lit(10.0)), lambda: kestrel.round_trips("pos", "t", "px")),
        (lambda: kestrel.calc_future_ret("pos", pl.lit(100.0), pl.lit(101.0), **FUTURE),
         lambda: kestrel.calc_future_ret("pos", "o", "c", **FUTURE)),
        (lambda: kestrel.calc_future_ret("pos", "o", "c", contract_change=pl.lit(False), **FUTURE),
         lambda: kestrel.calc_future_ret("pos", "o", "c", contract_change="no", **FUTURE)),
        (lambda: kestrel.boll("pos", filters=(pl.lit(True), "no", pl.lit(True), "no"), **BOLL),
         lambda: kestrel.boll("pos", filters=("yes", "no", "yes", "no"), **BOLL)),
    ],
)
def test_a_literal_is_broadcast(literal, column):
    got = DF.select(literal())
    assert got.height > 1
    assert got.equals(DF.select(column()))


@pytest.mark.parametrize(
    "build, name",
    [
        (lambda: kestrel.to_trades("pos", "t", pl.lit(pl.Series([10.0, 11.0]))), "to_trades"),
        (lambda: kestrel.round_trips("pos", "t", pl.lit(pl.Series([10.0, 11.0]))), "round_trips"),
        (lambda: kestrel.calc_future_ret("pos", "o", pl.lit(pl.Series([1.0, 2.0, 3.0])), **FUTURE),
         "calc_future_ret"),
        (lambda: kestrel.boll("pos", filters=(pl.lit(pl.Series([True, False])), "no", "yes", "no"), **BOLL), "boll"),
    ],
)
def test_other_lengths_are_an_error(build, name):
    with pytest.raises(pl.exceptions.ComputeError, match=f"the inputs of {name} have different lengths: 4 and [23]"):
        DF.select(build())
