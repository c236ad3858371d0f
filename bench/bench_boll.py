"""kestrel.boll on 10 million rows, side by side with what it is up against.

  (a) Polars' own rolling_mean + rolling_std of the same column: the floor any
      implementation pays for the two rolling statistics.
  (b) The same state machine compiled with numba (running sums and the band walk in one
      loop), which is what a researcher would write otherwise.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_boll.py [rows]
"""

from __future__ import annotations

import sys

import numpy as np
import polars as pl
from numba import njit

import kestrel
from _record import alternate, best_of, record

WINDOW, OPEN, STOP = 20, 2.0, 0.5
LONG, SHORT, CLOSE = 1.0, -1.0, 0.0


@njit(cache=False)
def boll_numba(x, window, min_periods, open_w, stop_w, long_s, short_s, close_s):
    n = x.shape[0]
    out = np.empty(n)
    cnt = 0
    s1 = 0.0
    s2 = 0.0
    pos = close_s
    prev = 0.0
    std_min = max(2, min(min_periods, window))
    for i in range(n):
        v = x[i]
        cnt += 1
        s1 += v
        s2 += v * v
        if cnt >= std_min:
            m = s1 / cnt
            var = s2 / cnt - m * m
            s = np.sqrt(var * cnt / (cnt - 1)) if var > 1e-14 else 0.0
            if not np.isnan(m) and s > 0.0:
                z = (v - m) / s
                long_c = z >= open_w and prev < open_w
                short_c = z <= -open_w and prev > -open_w
                opened = False
                if pos == long_s:
                    if pos != short_s and short_c:
                        pos = short_s
                        opened = True
                elif long_c:
                    pos = long_s
                    opened = True
                elif pos != short_s and short_c:
                    pos = short_s
                    opened = True
                if not opened and pos != close_s:
                    if (prev > stop_w and z <= stop_w) or (prev < -stop_w and z >= -stop_w):
                        pos = close_s
                prev = z
        out[i] = pos
        if i >= window - 1:
            w = x[i - window + 1]
            cnt -= 1
            s1 -= w
            s2 -= w * w
    return out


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

    args = (prices, WINDOW, min_periods, OPEN, STOP, LONG, SHORT, CLOSE)
    boll_numba(prices[:1000], *args[1:])  # compile before timing
    expected = boll_numba(*args)
    same = np.array_equal(got["close"].to_numpy(), expected)
    assert same, "boll and the numba loop disagree"
    t_boll, t_numba = alternate(lambda: df.select(boll_expr), lambda: boll_numba(*args), repeat)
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
