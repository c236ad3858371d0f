"""The Python functions' keyword handling: NumPy scalars stand for their plain values, and a
keyword of the wrong kind or out of range is refused by name before any query runs."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

import kestrel

FUTURE = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=False,
              commission_type="pct")
BOLL = dict(params=(3, 1.0, 0.5, None), delay_open=False, zscore=True, long_signal=1.0, short_signal=-1.0,
            close_signal=0.0)


def frame():
    return pl.DataFrame({"x": [1.0, 2.0, 4.0, 3.0, 5.0], "o": [1.0] * 5, "c": [1.1] * 5})


def test_numpy_scalars_are_their_plain_values():
    df = frame()
    plain = df.select(
        z=kestrel.rolling_zscore("x", window=3, min_periods=1),
        e=kestrel.calc_future_ret("x", "o", "c", **FUTURE),
        b=kestrel.boll("x", **BOLL),
    )
    numpy = df.select(
        z=kestrel.rolling_zscore("x", window=np.int64(3), min_periods=np.uint8(1)),
        e=kestrel.calc_future_ret("x", "o", "c", **{**FUTURE, "init_cash": np.int64(1_000_000),
                                                    "leverage": np.float32(1.0), "blowup": np.bool_(False)}),
        b=kestrel.boll("x", **{**BOLL, "params": (np.int32(3), np.float64(1.0), 0.5, None),
                               "zscore": np.bool_(True)}),
    )
    assert numpy.equals(plain)


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: kestrel.rolling_zscore("x", window=0), ValueError, "window must be >= 1, got 0"),
        (lambda: kestrel.rolling_zscore("x", window=2.5), TypeError, "window must be an integer, got float 2.5"),
        (lambda: kestrel.rolling_zscore("x", window=True), TypeError, "window must be an integer, got bool True"),
        (lambda: kestrel.rolling_zscore("x", window=3, min_periods=-1), ValueError, "min_periods must be >= 0"),
        (lambda: kestrel.calc_future_ret("x", "o", "c", **{**FUTURE, "init_cash": 1e6}), TypeError,
         "init_cash must be an integer, got float 1000000.0"),
        (lambda: kestrel.calc_future_ret("x", "o", "c", **{**FUTURE, "commission_type": "percentage"}), ValueError,
         "commission_type must be one of 'pct', 'percent', 'fix', 'fixed', 'absolute', got 'percentage'"),
        (lambda: kestrel.calc_future_ret("x", "o", "c", **{**FUTURE, "blowup": 1}), TypeError,
         "blowup must be True or False, got int 1"),
        (lambda: kestrel.calc_future_ret("x", "o", "c", **{**FUTURE, "c_rate": "0.1"}), TypeError,
         "c_rate must be a number, got str '0.1'"),
        (lambda: kestrel.boll("x", **{**BOLL, "params": (3, 1.0, 0.5)}), ValueError,
         r"params must hold 4 values, got 3"),
        (lambda: kestrel.boll("x", **{**BOLL, "params": (3.0, 1.0, 0.5, None)}), TypeError,
         r"params\[0\] \(window\) must be an integer, got float 3.0"),
        (lambda: kestrel.boll("x", **{**BOLL, "long_signal": None}), TypeError, "long_signal is required, got None"),
        (lambda: kestrel.boll("x", **BOLL, filters=("x", "x")), ValueError, "filters must be four Boolean"),
    ],
)
def test_refused_by_name(build, error, message):
    with pytest.raises(error, match=message):
        build()
