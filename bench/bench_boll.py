"""kestrel.boll on 10 million rows, side by side with what it is up against.

  (a) Polars' own rolling_mean + rolling_std of the same column: the floor any
      implementation pays for the two rolling statistics.
  (b) The tests' reference model of the same state machine (tests/python/models.py: running
      sums, then the band walk) compiled with numba, which is what a researcher would write
      otherwise.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_boll.py [rows]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, best_of, record

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import rules  # noqa: E402  (the reference models the tests use)

RULES = rules(lambda fn: numba.njit(fn, inline="always"))  # one loop, as written by hand

WINDOW, OPEN, STOP = 20, 2.0, 0.5
LONG, SHORT, CLOSE = 1.0, -1.0, 0.0


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeat = 7
    rng = np.random.default_rng(42)
    prices = 100.0 + np.cumsum(rng.normal(0.0, 0.1, size=rows))
    df = pl.DataFrame({"close": prices})
    min_periods = WINDOW // 2

    boll_expr = kestrel.boll("close", params=(WINDOW, OPEN, STOP, None), delay_open=False, zscore=True,
                             long_signal=LONG, short_signal=SHORT, close_signal=CLOSE)
    got = df.select(boll_expr)

    rolling = [pl.col("close").rolling_mean(WINDOW, min_samples=min_periods).alias("m"),
               pl.col("close").rolling_std(WINDOW, min_samples=min_periods).alias("s")]
    t_polars, _ = best_of(lambda: df.select(rolling), repeat)

    valid = np.ones(rows, dtype=np.bool_)
    no_filters = np.zeros((4, 0), dtype=np.int8)

    def boll_numba(n=rows):
        return RULES.boll(prices[:n], valid[:n], no_filters, WINDOW, min_periods, OPEN, STOP, np.nan, False,
                          True, LONG, SHORT, CLOSE)

    boll_numba(1000)  # compile before timing
    expected = boll_numba()
    same = np.array_equal(got["close"].to_numpy(), expected)
    assert same, "boll and the numba loop disagree"
    t_boll, t_numba = alternate(lambda: df.select(boll_expr), boll_numba, repeat)
    record("boll", "numba loop", rows, t_boll, t_numba)
    record("boll", "polars rolling_mean + std", rows, t_boll, t_polars)
    moves = int(np.count_nonzero(np.diff(expected)))
    print(f"rows: {rows:,}  window {WINDOW}, open {OPEN}, stop {STOP}; best of {repeat}")
    print(f"  {'':32}{'wall ms':>9}{'cpu ms':>9}{'boll/x wall':>13}{'boll/x cpu':>12}")
    for label, (wall, cpu) in (("kestrel.boll", t_boll), ("(a) polars rolling_mean + std", t_polars),
                               ("(b) numba state machine", t_numba)):
        print(f"  {label:32}{wall * 1e3:9.1f}{cpu * 1e3:9.1f}{t_boll[0] / wall:13.2f}{t_boll[1] / cpu:12.2f}")
    print(f"  positions identical to (b): {same}; position changes: {moves:,}")


if __name__ == "__main__":
    main()
