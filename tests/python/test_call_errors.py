"""Calls a user can get wrong, made straight through Polars' plugin registration: each is an
ordinary Polars error with a message naming the expression, never "the plugin panicked"."""

from __future__ import annotations

import re
import subprocess
import sys

import polars as pl
import pytest

import kestrel
from kestrel._plugin import call

FAILED = "the plugin failed with message: "
BAR = dict(init_cash=1000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=False,
           commission_type="pct")
SPREAD = {k: v for k, v in BAR.items() if k != "slippage"}
TICK = dict(init_cash=1000, multiplier=1.0, c_rate=0.0, blowup=False, commission_type="pct", signal_type="fix")
SWEEP = dict(params=[(2, 1.0, 0.0, None)], min_periods=[None], delay_open=[False], zscore=[True], long_signal=[1.0],
             short_signal=[-1.0], close_signal=[0.0], **BAR, periods_per_year=252.0, risk_free=0.0, initial=None)
FRAME = pl.DataFrame({"x": [1.0, 2.0, 3.0], "t": [1, 2, 3]})


@pytest.mark.parametrize(
    "name, columns, kwargs, message",
    [
        ("to_trades", ["x"], None, "to_trades needs 3 inputs (position, time, price), got 1"),
        ("round_trips", ["x", "t"], dict(multiplier=1.0), "round_trips needs 3 inputs (position, time, price), got 2"),
        ("calc_future_ret", ["x", "x"], BAR,
         "calc_future_ret needs 3 inputs (position, open_price, close_price), got 2"),
        ("calc_future_ret_with_spread", ["x", "x", "x"], SPREAD,
         "calc_future_ret_with_spread needs 4 inputs (position, open_price, close_price, spread), got 3"),
        ("calc_tick_future_ret", ["x"], TICK, "calc_tick_future_ret needs 3 inputs (position, bid, ask), got 1"),
        ("calc_tick_future_ret_full", ["x", "x"], {**TICK, "open_price_method": "average"},
         "calc_tick_future_ret_full needs 3 inputs (position, bid, ask), got 2"),
        ("cut", ["x", "x"], dict(right=None, add_bounds=None), "cut needs 3 inputs (expr, edges, labels), got 2"),
        ("linspace", [pl.lit(0.0), pl.lit(1.0)], None, "linspace needs 3 inputs (start, end, num), got 2"),
        ("if_then", [pl.lit(True)], None, "if_then needs 3 inputs (condition, then, otherwise), got 1"),
        ("compose_by", ["x"], None, "compose_by needs 2 inputs (expr, by), got 1"),
        ("tick_up_prob", ["x"], dict(degree=10), "tick_up_prob needs 2 inputs (ask, bid), got 1"),
        # A sweep takes price, open and close, then an optional time and the four optional filters.
        ("sweep_boll", ["x", "x"], SWEEP, "sweep_boll needs 3 inputs (price, open, close), got 2"),
        *(("sweep_boll", ["x"] * n, SWEEP, "sweep_boll takes 3, 4, 7 or 8 inputs (price, open, close[, time][, "
           f"long_open, long_stop, short_open, short_stop]), got {n}") for n in (5, 6, 9)),
    ],
)
def test_too_few_inputs_name_what_is_needed(name, columns, kwargs, message):
    with pytest.raises(pl.exceptions.ComputeError, match=re.escape(FAILED + message)):
        FRAME.lazy().select(call(name, columns, kwargs, changes_length=True)).collect()


# A column whose type no number is read from: the expression's message, then the column's name and
# the cast that makes it readable, where there is one.
TEXT_HINT = " (column 'Close'); cast it to a number first: pl.col('Close').cast(pl.Float64, strict=False)"
EXPECTED = ", expected Int32, Int64, Float32, Float64."
BOLL = dict(params=(3, 1.0, 0.5, None), delay_open=False, zscore=True)


@pytest.mark.parametrize(
    "build, values, message",
    [
        (lambda: kestrel.boll("Close", **BOLL), ["1.5", "n/a", "2"], "dtype str not supported for boll" + TEXT_HINT),
        (lambda: kestrel.zscore("Close"), ["1.5", "n/a", "2"],
         "dtype str not supported for zscore" + EXPECTED + TEXT_HINT),
        (lambda: kestrel.compose_by("Close", 2.0), ["1.5", "n/a", "2"],
         "dtype of expr str not supported for compose_by" + EXPECTED + TEXT_HINT),
        # Of two columns, the one refused is named.
        (lambda: kestrel.tick_up_prob(pl.lit(1.0), "Close"), ["1.5", "n/a", "2"],
         "dtype1 f64 and dtype2 str not\n            supported for tick_up_prob" + EXPECTED + TEXT_HINT),
        (lambda: kestrel.rolling_zscore("Close", window=2), pl.Series([1, 2, 3], dtype=pl.UInt8),
         "dtype u8 not supported for rolling_zscore" + EXPECTED
         + " (column 'Close'); cast it to a number first: pl.col('Close').cast(pl.Float64)"),
        # No cast makes a flag or a date the number meant: the column is named, nothing more.
        (lambda: kestrel.boll("Close", **BOLL), [True, False, True],
         "dtype bool not supported for boll (column 'Close')"),
        (lambda: kestrel.zscore("Close"), pl.Series([0, 1, 2], dtype=pl.Date),
         "dtype date not supported for zscore" + EXPECTED + " (column 'Close')"),
    ],
    ids=["boll-text", "zscore-text", "compose_by-text", "tick_up_prob-text", "rolling_zscore-u8", "boll-bool",
         "zscore-date"],
)
def test_a_column_of_the_wrong_type_is_named_with_its_cast(build, values, message):
    frame = pl.DataFrame({"Close": values})
    with pytest.raises(pl.exceptions.ComputeError) as raised:
        frame.select(build())
    # The message ends there (Polars 1.0 adds no line break after it, later releases do).
    assert re.search(re.escape(FAILED + message) + "$", str(raised.value), re.MULTILINE)


def test_the_cast_shown_makes_text_readable():
    frame = pl.DataFrame({"Close": ["1.5", "n/a", "2", "3.5", "4"]})
    with pytest.raises(pl.exceptions.ComputeError) as raised:
        frame.select(kestrel.boll("Close", **BOLL))
    shown = re.search(r"cast it to a number first: (.*)$", str(raised.value), re.MULTILINE).group(1)
    cast = eval(shown, {"pl": pl})  # the hint as a user would paste it
    read = frame.select(cast)
    assert read["Close"].to_list() == [1.5, None, 2.0, 3.5, 4.0]
    assert frame.select(kestrel.boll(cast, **BOLL)).height == frame.height
    assert frame.select(kestrel.zscore(cast))["Close"].null_count() == 1


def test_tick_up_prob_degree_has_a_limit():
    frame = pl.DataFrame({"a": [1, 2], "b": [1, 1]})
    with pytest.raises(pl.exceptions.ComputeError,
                       match=re.escape(FAILED + "tick_up_prob: degree must be at most 10000000, got 10000001")):
        frame.select(call("tick_up_prob", ["a", "b"], {"degree": 10_000_001}))
    at_limit = frame.select(call("tick_up_prob", ["a", "b"], {"degree": 10_000_000})).to_series()
    assert at_limit.to_list() == pytest.approx([0.5, 0.3023], abs=1e-4)


# Run in a process whose address space is capped, so that the allocation fails on any machine.
OUT_OF_MEMORY = """
import resource, polars as pl, kestrel
pl.select(pl.lit(1.0)).to_series()  # the host's own start-up allocations, before the cap
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
try:
    pl.select(kestrel.linspace(0.0, 1.0, 2**31 - 1))
except pl.exceptions.ComputeError as e:
    print(str(e).splitlines()[0])
print(pl.select(kestrel.linspace(0.0, 1.0, 3)).to_series().to_list())
"""


def test_a_result_the_memory_cannot_hold_is_an_error():
    proc = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        FAILED + "linspace: out of memory, the result could not be allocated",
        "[0.0, 0.5, 1.0]",
    ]
