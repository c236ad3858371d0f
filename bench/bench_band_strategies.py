"""kestrel.auto_boll, delay_boll and auto_tangqian on 10 million rows, side by side with:

  (a) Polars' own rolling statistics of the same column: rolling_mean + rolling_std for the
      band strategies, and rolling_max + rolling_min + rolling_std for the channel: the floor
      any implementation pays for the statistics alone.
  (b) The same state machine compiled with numba (running sums, the channel's monotonic queues
      and the sizing memory in one loop), which is what a researcher would write otherwise.

Positions are checked identical to (b) before anything is timed.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_band_strategies.py [rows]
"""

from __future__ import annotations

import sys

import numpy as np
import polars as pl
from numba import njit

import kestrel
from _record import alternate, best_of, record

LONG, SHORT, CLOSE = 1.0, -1.0, 0.0
BOUNDS, FACTORS = [-4, -2, 2], [1.0, 0.75, 0.5, 0.2]
AUTO = dict(window=20, open_w=2.0, stop_w=0.5)
DELAY = dict(window=20, open_w=2.5, stop_w=0.5, delay_w=1.5)
CHANNEL = dict(window=55, open_w=0.5, stop_w=1.0)


@njit(cache=False)
def lookup(balance, ext, factors):
    out = np.nan
    for i in range(min(len(factors), len(ext) - 1)):
        if balance < 0:
            if ext[i] < balance <= ext[i + 1]:
                out = factors[i]
        elif ext[i] <= balance < ext[i + 1]:
            out = factors[i]
    return out


@njit(cache=False)
def sign(r):
    return 1 if r > 0.0 else (-1 if r < 0.0 else 0)


@njit(cache=False)
def auto_boll_numba(x, window, min_periods, open_w, stop_w, ext, factors, k, long_s, short_s, close_s):
    n = x.shape[0]
    out = np.empty(n)
    memory = np.zeros(max(k, 1))  # a ring of the last k returns (the latest only when k is 0)
    head = 0
    balance = 0
    cnt, s1, s2 = 0, 0.0, 0.0
    pos, prev, entry = close_s, 0.0, np.nan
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
                opened = True
                if pos <= close_s and long_c:
                    pos, entry = lookup(balance, ext, factors) * long_s, v
                elif pos == close_s and short_c:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                elif pos > close_s and short_c:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                else:
                    opened = False
                if not opened and pos != close_s and ((prev > stop_w and z <= stop_w) or (prev < -stop_w and z >= -stop_w)):
                    r = pos * (v / entry - 1.0)
                    balance += sign(r) - sign(memory[head])
                    memory[head] = r
                    head = head + 1 if head + 1 < memory.shape[0] else 0
                    pos, entry = close_s, np.nan
                prev = z
        out[i] = pos
        if i >= window - 1:
            w = x[i - window + 1]
            cnt -= 1
            s1 -= w
            s2 -= w * w
    return out


@njit(cache=False)
def delay_boll_numba(x, window, min_periods, open_w, stop_w, delay_w, long_s, short_s, close_s):
    n = x.shape[0]
    out = np.empty(n)
    cnt, s1, s2 = 0, 0.0, 0.0
    pos, prev, armed = close_s, 0.0, False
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
                if armed:
                    if prev > delay_w and z <= delay_w:
                        pos, armed = long_s, False
                    elif prev < -delay_w and z >= -delay_w:
                        pos, armed = short_s, False
                elif pos == close_s:
                    armed = z >= open_w or z <= -open_w
                elif pos < close_s:
                    armed = z >= open_w
                elif pos > close_s:
                    armed = z <= -open_w
                if pos != close_s and ((prev > stop_w and z <= stop_w) or (prev < -stop_w and z >= -stop_w)):
                    pos, armed = close_s, False
                prev = z
        out[i] = pos
        if i >= window - 1:
            w = x[i - window + 1]
            cnt -= 1
            s1 -= w
            s2 -= w * w
    return out


@njit(cache=False)
def auto_tangqian_numba(x, window, min_periods, open_w, stop_w, ext, factors, k, long_s, short_s, close_s):
    n = x.shape[0]
    out = np.empty(n)
    memory = np.zeros(max(k, 1))
    head = 0
    balance = 0
    # Monotonic queues of positions (each pushed once, so plain arrays with two ends suffice).
    qmax = np.empty(n, np.int64)
    qmin = np.empty(n, np.int64)
    max_head, max_tail, min_head, min_tail = 0, 0, 0, 0
    w = min(window, n)
    cnt, s1, s2 = 0, 0.0, 0.0
    pos, prev, entry = close_s, 0.0, np.nan
    top, bottom = np.nan, np.nan
    std_min = max(2, min(min_periods, window))
    for i in range(n):
        v = x[i]
        cnt += 1
        s1 += v
        s2 += v * v
        while max_tail > max_head and x[qmax[max_tail - 1]] <= v:
            max_tail -= 1
        qmax[max_tail] = i
        max_tail += 1
        while min_tail > min_head and x[qmin[min_tail - 1]] >= v:
            min_tail -= 1
        qmin[min_tail] = i
        min_tail += 1
        u, d = top, bottom
        if cnt >= min_periods:
            top, bottom = x[qmax[max_head]], x[qmin[min_head]]
        else:
            top, bottom = np.nan, np.nan
        if not np.isnan(u) and not np.isnan(d) and cnt >= std_min:
            m = s1 / cnt
            var = s2 / cnt - m * m
            s = np.sqrt(var * cnt / (cnt - 1)) if var > 1e-14 else 0.0
            if s > 1e-14:
                margin = s * open_w
                f = (v - (u + d) / 2.0) / s
                long_b = v >= u + margin
                short_b = v <= d - margin
                opened = True
                if pos == close_s and long_b:
                    pos, entry = lookup(balance, ext, factors) * long_s, v
                elif pos == close_s and short_b:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                elif pos < close_s and long_b:
                    pos, entry = lookup(balance, ext, factors) * long_s, v
                elif pos > close_s and short_b:
                    pos, entry = lookup(balance, ext, factors) * short_s, v
                else:
                    opened = False
                if not opened and pos != close_s and ((prev > stop_w and f <= stop_w) or (prev < -stop_w and f >= -stop_w)):
                    r = pos * (v / entry - 1.0)
                    balance += sign(r) - sign(memory[head])
                    memory[head] = r
                    head = head + 1 if head + 1 < memory.shape[0] else 0
                    pos, entry = close_s, np.nan
                prev = f
        out[i] = pos
        if i >= w - 1:
            leaving = i - w + 1
            if qmax[max_head] == leaving:
                max_head += 1
            if qmin[min_head] == leaving:
                min_head += 1
            lv = x[leaving]
            cnt -= 1
            s1 -= lv
            s2 -= lv * lv
    return out


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeat = 5
    rng = np.random.default_rng(42)
    prices = 100.0 + np.cumsum(rng.normal(0.0, 0.1, size=rows))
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
        lambda p, a=a: auto_boll_numba(p, a["window"], a["window"] // 2, a["open_w"], a["stop_w"], ext, factors, k,
                                       LONG, SHORT, CLOSE),
        [pl.col("close").rolling_mean(a["window"], min_samples=a["window"] // 2).alias("m"),
         pl.col("close").rolling_std(a["window"], min_samples=a["window"] // 2).alias("s")],
        "rolling_mean + std",
    ))
    d = DELAY
    cases.append((
        "delay_boll",
        kestrel.delay_boll("close", params=(d["window"], d["open_w"], d["stop_w"], d["delay_w"], None), **signals),
        lambda p, d=d: delay_boll_numba(p, d["window"], d["window"] // 2, d["open_w"], d["stop_w"], d["delay_w"],
                                        LONG, SHORT, CLOSE),
        [pl.col("close").rolling_mean(d["window"], min_samples=d["window"] // 2).alias("m"),
         pl.col("close").rolling_std(d["window"], min_samples=d["window"] // 2).alias("s")],
        "rolling_mean + std",
    ))
    c = CHANNEL
    cases.append((
        "auto_tangqian",
        kestrel.auto_tangqian("close", params=(c["window"], c["open_w"], c["stop_w"]), pos_map=(BOUNDS, FACTORS),
                              **signals),
        lambda p, c=c: auto_tangqian_numba(p, c["window"], c["window"] // 2, c["open_w"], c["stop_w"], ext, factors,
                                           k, LONG, SHORT, CLOSE),
        [pl.col("close").rolling_max(c["window"], min_samples=c["window"] // 2).alias("u"),
         pl.col("close").rolling_min(c["window"], min_samples=c["window"] // 2).alias("d"),
         pl.col("close").rolling_std(c["window"], min_samples=c["window"] // 2).alias("s")],
        "rolling_max + min + std",
    ))

    print(f"rows: {rows:,}; best of {repeat}; ratios are kestrel / other (below 1: kestrel faster)")
    print(f"  {'':40}{'wall ms':>9}{'cpu ms':>9}{'ratio wall':>12}{'ratio cpu':>11}")
    for name, expr, numba_fn, floor, floor_label in cases:
        numba_fn(prices[:1000])  # compile before timing
        got = df.select(expr)["close"].to_numpy()
        expected = numba_fn(prices)
        assert np.array_equal(got, expected), f"{name}: kestrel and numba disagree"
        moves = int(np.count_nonzero(np.diff(expected)))
        t_kestrel, t_numba = alternate(lambda: df.select(expr), lambda: numba_fn(prices), repeat)
        t_floor, _ = best_of(lambda: df.select(floor), repeat)
        record(name, "numba loop", rows, t_kestrel, t_numba)
        record(name, f"polars {floor_label}", rows, t_kestrel, t_floor)
        print(f"  {name} ({moves:,} position changes, identical to numba)")
        for label, (wall, cpu) in ((f"kestrel.{name}", t_kestrel), (f"(a) polars {floor_label}", t_floor),
                                   ("(b) numba state machine", t_numba)):
            print(f"    {label:38}{wall * 1e3:9.1f}{cpu * 1e3:9.1f}{t_kestrel[0] / wall:12.2f}"
                  f"{t_kestrel[1] / cpu:11.2f}")


if __name__ == "__main__":
    main()
