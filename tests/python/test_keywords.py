"""The Python functions' keyword handling: NumPy scalars stand for their plain values, and a
keyword of the wrong kind or out of range is refused by name before any query runs."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel.sweeps import sweep_boll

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


# Calls that build with good values; each row of the refusal table below changes one keyword.
GOOD = {
    "calc_future_ret": lambda **kw: kestrel.calc_future_ret("x", "o", "c", **{**FUTURE, **kw}),
    "calc_future_ret_with_spread": lambda **kw: kestrel.calc_future_ret_with_spread(
        "x", "o", "c", "o", **{k: v for k, v in {**FUTURE, **kw}.items() if k != "slippage"}),
    "calc_tick_future_ret": lambda **kw: kestrel.calc_tick_future_ret(
        "x", "o", "c", **{"init_cash": 1000, "multiplier": 1.0, "c_rate": 0.0, "blowup": False,
                          "commission_type": "fix", "signal_type": "fix", **kw}),
    "calc_tick_future_ret_full": lambda **kw: kestrel.calc_tick_future_ret_full(
        "x", "o", "c", **{"init_cash": 1000, "multiplier": 1.0, "c_rate": 0.0, "blowup": False,
                          "commission_type": "fix", "open_price_method": "average", **kw}),
    "boll": lambda **kw: kestrel.boll("x", **{**BOLL, **kw}),
    "auto_boll": lambda **kw: kestrel.auto_boll(
        "x", **{"params": (3, 1.0, 0.5), "delay_open": False, "long_signal": 1.0, "short_signal": -1.0,
                "close_signal": 0.0, **kw}),
    "delay_boll": lambda **kw: kestrel.delay_boll(
        "x", **{"params": (3, 2.0, 0.5, 1.0, None), "long_signal": 1.0, "short_signal": -1.0,
                "close_signal": 0.0, **kw}),
    "auto_tangqian": lambda **kw: kestrel.auto_tangqian(
        "x", **{"params": (3, 0.0, 0.5), "long_signal": 1.0, "short_signal": -1.0, "close_signal": 0.0, **kw}),
    "martingale": lambda **kw: kestrel.martingale(
        "x", **{"n": 3, "init_pos": 0.1, "pos_mul": 2.0, "take_profit": 1.0, "b": 1.0, **kw}),
    "fix_time": lambda **kw: kestrel.fix_time("x", **{"n": 2, "extend_time": False, **kw}),
    "prob_threshold": lambda **kw: kestrel.prob_threshold(
        "x", **{"thresholds": (0.7, 0.5, 0.3, 0.5), "per_hand": 1.0, "max_hand": 3.0, **kw}),
    "binary_pattern_vote": lambda **kw: kestrel.binary_pattern_vote(
        "x", **{"lookup_len": 5, "pattern_len": 2, "alpha": 0.5, "lambda_": 1.0, **kw}),
    "tick_up_prob": lambda **kw: kestrel.tick_up_prob("o", "c", **kw),
    "cut": lambda **kw: kestrel.cut("x", **{"edges": [1.0, 2.0], "labels": [0.0, 1.0, 2.0], **kw}),
    "rolling_zscore": lambda **kw: kestrel.rolling_zscore("x", **{"window": 3, **kw}),
    "fdiff": lambda **kw: kestrel.fdiff("x", **{"d": 0.5, "window": 3, **kw}),
}

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "function, keyword, value, error, message",
    [
        # account replays: a value that never trades or makes every equity null
        ("calc_future_ret", "init_cash", 0, ValueError, "init_cash must be >= 1, got 0"),
        ("calc_future_ret", "leverage", -1, ValueError, "leverage must be > 0, got -1.0"),
        ("calc_future_ret", "leverage", 0.0, ValueError, "leverage must be > 0, got 0.0"),
        ("calc_future_ret", "multiplier", 0, ValueError, "multiplier must be > 0, got 0.0"),
        ("calc_future_ret", "multiplier", NAN, ValueError, "multiplier must be finite, got nan"),
        ("calc_future_ret", "slippage", NAN, ValueError, "slippage must be finite, got nan"),
        ("calc_future_ret", "c_rate", INF, ValueError, "c_rate must be finite, got inf"),
        ("calc_future_ret_with_spread", "leverage", NAN, ValueError, "leverage must be finite, got nan"),
        ("calc_tick_future_ret", "multiplier", -2.0, ValueError, "multiplier must be > 0, got -2.0"),
        ("calc_tick_future_ret_full", "init_cash", 0, ValueError, "init_cash must be >= 1, got 0"),
        ("calc_tick_future_ret_full", "c_rate", NAN, ValueError, "c_rate must be finite, got nan"),
        # every integer keyword stays within what the decoder reads
        ("rolling_zscore", "window", 2**63, ValueError, "window must be between 1 and 9223372036854775807"),
        ("rolling_zscore", "min_periods", 2**64, ValueError, "min_periods must be between 0 and 9223372036854775807"),
        # band strategies: levels finite and nested, the sizing map one factor longer than its bounds
        ("boll", "params", (3, NAN, 0.5, None), ValueError, r"params\[1\] \(open_width\) must be finite, got nan"),
        ("boll", "params", (3, 1.0, 0.5, INF), ValueError, r"params\[3\] \(exit_width\) must be finite, got inf"),
        ("boll", "long_signal", INF, ValueError, "long_signal must be finite or NaN, got inf"),
        ("auto_boll", "pos_map", ([-1, 1], [1.0, 0.5]), ValueError,
         "pos_map must hold one factor more than bounds, got 2 bounds and 2 factors"),
        ("auto_boll", "pos_map", ([1], []), ValueError, r"pos_map\[1\] \(factors\) must hold at least 1 values, got 0"),
        ("auto_boll", "pos_map", ([], [1.0]), ValueError, r"pos_map\[0\] \(bounds\) must hold at least 1 values, got 0"),
        ("auto_tangqian", "pos_map", ([-(2**31)], [1.0, 2.0]), ValueError,
         r"pos_map\[0\] \(bounds\)\[0\] must be between -2147483647 and 2147483647, got -2147483648"),
        ("auto_tangqian", "pos_map", ([2], [1.0, -INF]), ValueError,
         r"pos_map\[1\] \(factors\)\[1\] must be finite or NaN, got -inf"),
        ("delay_boll", "params", (3, 2.0, 0.5, 2.0, None), ValueError,
         "params must nest stop_width < delay_width < open_width, got stop_width 0.5, delay_width 2.0, open_width 2.0"),
        ("delay_boll", "params", (3, 2.0, 0.5, 1.0, 2.0), ValueError,
         r"params\[4\] \(chase_param\) must be > open_width 2.0, got 2.0"),
        # sizing strategies
        ("martingale", "win_p_addup", 0.1, ValueError, "give exactly one of win_p_addup and pos_mul"),
        ("martingale", "take_profit", NAN, ValueError, "take_profit must be finite, got nan"),
        ("fix_time", "n", 0, ValueError, "n must be >= 1, got 0"),
        ("fix_time", "pos_map", ([0.0], [1.0]), ValueError,
         "pos_map must hold one position more than bounds, got 1 bounds and 1 positions"),
        ("fix_time", "pos_map", ([NAN], [-1.0, 1.0]), ValueError, r"pos_map\[0\] \(bounds\)\[0\] must be finite"),
        ("prob_threshold", "thresholds", {101.0, 100.0, 99.0, 100.5}, TypeError,
         "thresholds must be a tuple of 4 values, got set"),
        ("prob_threshold", "thresholds", (0.7, 0.5, NAN, 0.5), ValueError,
         r"thresholds\[2\] \(short_open\) must be finite, got nan"),
        ("prob_threshold", "thresholds", (0.5, 0.5, 0.3, 0.5), ValueError, "thresholds must satisfy long_open > long_stop"),
        ("prob_threshold", "thresholds", (0.7, 0.5, 0.5, 0.5), ValueError, "thresholds must satisfy short_open < short_stop"),
        ("prob_threshold", "thresholds", (0.4, 0.3, 0.4, 0.5), ValueError,
         "thresholds must satisfy long_open > short_open"),
        ("prob_threshold", "per_hand", 0.0, ValueError, "per_hand must be > 0, got 0.0"),
        ("prob_threshold", "max_hand", 0.5, ValueError, "max_hand must be >= per_hand 1.0, got 0.5"),
        # patterns
        ("binary_pattern_vote", "lookup_len", 2, ValueError, "lookup_len must be >= pattern_len \\+ predict_n = 3, got 2"),
        ("binary_pattern_vote", "predict_n", 0, ValueError, "predict_n must be >= 1, got 0"),
        ("binary_pattern_vote", "alpha", NAN, ValueError, "alpha must be finite, got nan"),
        ("binary_pattern_vote", "lambda_", -INF, ValueError, "lambda_ must be finite, got -inf"),
        ("tick_up_prob", "degree", 10_000_001, ValueError, "degree must be between 1 and 10000000, got 10000001"),
        ("tick_up_prob", "degree", 0, ValueError, "degree must be between 1 and 10000000, got 0"),
        # cut: edges known when the call is built
        ("cut", "edges", [2.0, 1.0], ValueError, r"edges must be in ascending order, got 2.0 at edges\[0\] before 1.0"),
        ("cut", "edges", pl.Series([1.0, None]), ValueError, r"edges must hold numbers \(no null or NaN\), got None"),
        ("cut", "edges", [1.0, NAN], ValueError, r"edges must hold numbers \(no null or NaN\), got nan at edges\[1\]"),
        ("cut", "labels", [0.0, 1.0], ValueError, r"labels must hold 3 values for 2 edges \(add_bounds=True\), got 2"),
        ("fdiff", "d", NAN, ValueError, "d must be finite, got nan"),
    ],
)
def test_bad_keyword_values_are_refused_when_built(function, keyword, value, error, message):
    with pytest.raises(error, match=message):
        GOOD[function](**{keyword: value})


@pytest.mark.parametrize(
    "function, keywords",
    [
        ("calc_future_ret", dict(init_cash=1, leverage=1e-9, multiplier=5e-324, slippage=-0.5, c_rate=-1e-4)),
        ("calc_tick_future_ret_full", dict(init_cash=2**63 - 1, multiplier=1e300)),
        ("rolling_zscore", dict(window=2**63 - 1, min_periods=0)),
        ("boll", dict(params=(0, 1.0, 0.5, None), zscore=False, close_signal=NAN)),
        ("auto_boll", dict(pos_map=([-(2**31) + 1, 2**31 - 1], [1.0, 0.5, 0.25]))),
        ("delay_boll", dict(params=(3, 2.0, 0.5, 1.0, 2.5))),
        ("martingale", dict(pos_mul=None, win_p_addup=0.1, step=0)),
        ("fix_time", dict(n=1, pos_map=([], [1.0]))),
        ("prob_threshold", dict(thresholds=[0.7, 0.5, 0.3, 0.5], per_hand=3.0, max_hand=3.0)),
        ("binary_pattern_vote", dict(lookup_len=4, pattern_len=2, predict_n=2, lambda_=0.0)),
        ("binary_pattern_vote", dict(lookup_len=1, pattern_len=0, predict_n=None)),
        ("tick_up_prob", dict(degree=10_000_000)),
        ("cut", dict(edges=pl.Series([1.0, 1.0]), labels=[0.0, 1.0, None])),
        ("cut", dict(edges=[1, 2, 3], labels=[0.0, 1.0], add_bounds=False)),
        ("cut", dict(edges=pl.lit(pl.Series([2.0, 1.0])), labels=[0.0])),
    ],
)
def test_boundary_values_build(function, keywords):
    assert isinstance(GOOD[function](**keywords), pl.Expr)


# Every function taking a window refuses a negative one and a zero one in the same words ("must be
# >= 1"), naming the window as the call names it.
WINDOWS = {
    "rolling_zscore": (lambda w: kestrel.rolling_zscore("x", window=w), "window"),
    "rolling_skew": (lambda w: kestrel.rolling_skew("x", window=w), "window"),
    "rolling_kurt": (lambda w: kestrel.rolling_kurt("x", window=w), "window"),
    "rolling_rank": (lambda w: kestrel.rolling_rank("x", window=w, pct=True, rev=False), "window"),
    "rolling_ewm": (lambda w: kestrel.rolling_ewm("x", window=w), "window"),
    "fdiff": (lambda w: kestrel.fdiff("x", d=0.5, window=w), "window"),
    "binary_consecutive_prop": (lambda w: kestrel.binary_consecutive_prop("x", window=w), "window"),
    "boll": (lambda w: kestrel.boll("x", **{**BOLL, "params": (w, 1.0, 0.5, None)}), "params[0] (window)"),
    # Without zscore the window goes unused and 0 stands for none; a negative one is still wrong.
    "boll without zscore": (lambda w: kestrel.boll("x", **{**BOLL, "params": (w, 1.0, 0.5, None), "zscore": False}),
                            "params[0] (window)"),
    "auto_boll": (lambda w: kestrel.auto_boll("x", params=(w, 1.0, 0.5), delay_open=False), "params[0] (window)"),
    "delay_boll": (lambda w: kestrel.delay_boll("x", params=(w, 2.0, 0.5, 1.0, None)), "params[0] (window)"),
    "auto_tangqian": (lambda w: kestrel.auto_tangqian("x", params=(w, 0.0, 0.5)), "params[0] (window)"),
    # The native sweep's list of windows, which may be combined with zscore=False (0 for none).
    "sweep_boll": (lambda w: sweep_boll(
        "p", "o", "c", params=[(5, 1.0, 0.5, None), (w, 1.0, 0.5, None)], min_periods=[None], delay_open=[False],
        zscore=[False], long_signal=[1.0], short_signal=[-1.0], close_signal=[0.0], init_cash=1_000_000,
        multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True, commission_type="pct",
        periods_per_year=252.0), "params[1][0] (window)"),
}


@pytest.mark.parametrize("window", [-5, -1, 0])
@pytest.mark.parametrize("function", list(WINDOWS))
def test_every_invalid_window_gets_one_message(function, window):
    build, name = WINDOWS[function]
    if function in ("boll without zscore", "sweep_boll") and window == 0:
        assert isinstance(build(0), pl.Expr)
        return
    with pytest.raises(ValueError) as raised:
        build(window)
    assert str(raised.value) == f"{name} must be >= 1, got {window}"
