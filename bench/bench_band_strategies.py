"""kestrel.auto_boll, delay_boll and auto_tangqian on 10 million rows, side by side with:

  (a) Polars' own rolling statistics of the same column: rolling_mean + rolling_std for the
      band strategies, and rolling_max + rolling_min + rolling_std for the channel: the floor
      any implementation pays for the statistics alone.
  (b) The tests' reference model of the same state machine (tests/python/models.py: running
      sums, the channel's monotonic queues and the sizing memory in one loop) compiled with
      numba, which is what a researcher would write otherwise.

Positions are checked identical to (b) before anything is timed.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_band_strategies.py [rows]
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import List

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, best_of, record

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import rules  # noqa: E402  (the reference models the tests use)

RULES = rules(lambda fn: numba.njit(fn, inline="always"))  # one loop, as written by hand
NO_FILTERS = np.zeros((4, 0), dtype=np.int8)

LONG, SHORT, CLOSE = 1.0, -1.0, 0.0
BOUNDS, FACTORS = [-4, -2, 2], [1.0, 0.75, 0.5, 0.2]
AUTO = dict(window=20, open_w=2.0, stop_w=0.5)
DELAY = dict(window=20, open_w=2.5, stop_w=0.5, delay_w=1.5)
CHANNEL = dict(window=55, open_w=0.5, stop_w=1.0)


def floor(window: int, *statistics: str) -> List[pl.Expr]:
    """Polars' own rolling statistics of the close over a strategy's window (min_samples as the
    strategy's default min_periods): what a strategy computes before its walk."""
    close = pl.col("close")
    return [getattr(close, f"rolling_{s}")(window, min_samples=window // 2).alias(s) for s in statistics]


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeat = 5
    rng = np.random.default_rng(42)
    prices = 100.0 + np.cumsum(rng.normal(0.0, 0.1, size=rows))
    valid = np.ones(rows, dtype=np.bool_)
    df = pl.DataFrame({"close": prices})
    ext = np.array([-(2**31), *BOUNDS, 2**31 - 1], dtype=np.int64)
    factors = np.array(FACTORS)
    k = max(abs(b) for b in BOUNDS)
    signals = dict(long_signal=LONG, short_signal=SHORT, close_signal=CLOSE)

    cases = []
    a = AUTO
    cases.append((
        "auto_boll",
        kestrel.auto_boll("close", params=(a["window"], a["open_w"], a["stop_w"]), pos_map=(BOUNDS, FACTORS),
                          delay_open=False, **signals),
        lambda p, a=a: RULES.auto_boll(p, valid[:len(p)], NO_FILTERS, a["window"], a["window"] // 2, a["open_w"],
                                       a["stop_w"], ext, factors, k, False, LONG, SHORT, CLOSE),
        floor(a["window"], "mean", "std"),
        "rolling_mean + std",
    ))
    d = DELAY
    cases.append((
        "delay_boll",
        kestrel.delay_boll("close", params=(d["window"], d["open_w"], d["stop_w"], d["delay_w"], None), **signals),
        lambda p, d=d: RULES.delay_boll(p, valid[:len(p)], NO_FILTERS, d["window"], d["window"] // 2, d["open_w"],
                                        d["stop_w"], d["delay_w"], np.nan, LONG, SHORT, CLOSE),
        floor(d["window"], "mean", "std"),
        "rolling_mean + std",
    ))
    c = CHANNEL
    cases.append((
        "auto_tangqian",
        kestrel.auto_tangqian("close", params=(c["window"], c["open_w"], c["stop_w"]), pos_map=(BOUNDS, FACTORS),
                              **signals),
        lambda p, c=c: RULES.auto_tangqian(p, valid[:len(p)], NO_FILTERS, c["window"], c["window"] // 2,
                                           c["open_w"], c["stop_w"], ext, factors, k, LONG, SHORT, CLOSE,
                                           np.zeros(0, np.bool_)),
        floor(c["window"], "max", "min", "std"),
        "rolling_max + min + std",
    ))

    print(f"rows: {rows:,}; best of {repeat}; ratios are kestrel / other (below 1: kestrel faster)")
    print(f"  {'':40}{'wall ms':>9}{'cpu ms':>9}{'ratio wall':>12}{'ratio cpu':>11}")
    for name, expr, numba_fn, floor_exprs, floor_label in cases:
        numba_fn(prices[:1000])  # compile before timing
        got = df.select(expr)["close"].to_numpy()
        expected = numba_fn(prices)
        assert np.array_equal(got, expected), f"{name}: kestrel and numba disagree"
        moves = int(np.count_nonzero(np.diff(expected)))
        t_kestrel, t_numba = alternate(lambda: df.select(expr), lambda: numba_fn(prices), repeat)
        t_floor, _ = best_of(lambda: df.select(floor_exprs), repeat)
        record(name, "numba loop", rows, t_kestrel, t_numba)
        record(name, f"polars {floor_label}", rows, t_kestrel, t_floor)
        print(f"  {name} ({moves:,} position changes, identical to numba)")
        for label, (wall, cpu) in ((f"kestrel.{name}", t_kestrel), (f"(a) polars {floor_label}", t_floor),
                                   ("(b) numba state machine", t_numba)):
            print(f"    {label:38}{wall * 1e3:9.1f}{cpu * 1e3:9.1f}{t_kestrel[0] / wall:12.2f}"
                  f"{t_kestrel[1] / cpu:11.2f}")


if __name__ == "__main__":
    main()
