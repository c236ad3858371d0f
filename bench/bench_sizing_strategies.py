"""kestrel.martingale, kestrel.fix_time and kestrel.prob_threshold on 10 million rows, each side
by side with the same loop compiled with numba (what a researcher would write otherwise).

  martingale      a random-walk price; the rolling standard deviation's running sums and the
                  betting rule in one loop
  fix_time        a random normal score, default position map, hold 10 rows
  prob_threshold  a random uniform probability, thresholds (0.6, 0.5, 0.4, 0.5), up to 5 hands

Both sides must agree bit for bit (the "identical" column). The two are run in alternation and
the best of each is kept; on a shared machine the CPU-time ratio is the steadier one.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_sizing_strategies.py [rows]
"""

from __future__ import annotations

import sys

import numpy as np
import polars as pl
from numba import njit

import kestrel
from _record import alternate, record

# martingale
N, STEP, INIT_POS, POS_MUL, TAKE_PROFIT, B = 20, 5, 0.1, 2.0, 1.0, 1.0
# fix_time
HOLD = 10
# prob_threshold
THRESHOLDS, PER_HAND, MAX_HAND = (0.6, 0.5, 0.4, 0.5), 1.0, 5.0


@njit(cache=False)
def martingale_numba(x, n, step, init_pos, pos_mul, take_profit, b):
    rows = x.shape[0]
    out = np.empty(rows)
    std_min = max(2, n // 2)
    cnt = 0
    s1 = 0.0
    s2 = 0.0
    p0 = (b * init_pos + 1.0) / (b + 1.0)
    pos = init_pos
    counter = 0
    has_ref = False
    ref = 0.0
    for i in range(rows):
        v = x[i]
        cnt += 1
        s1 += v
        s2 += v * v
        if cnt >= std_min:
            counter += 1
            if counter >= step:
                counter = 0
                if not has_ref:
                    ref = v
                    has_ref = True
                else:
                    m = s1 / cnt
                    var = s2 / cnt - m * m
                    s = np.sqrt(var * cnt / (cnt - 1)) if var > 1e-14 else 0.0
                    d = v - ref
                    t = s * take_profit
                    if d > t:
                        pos = init_pos
                        ref = v
                    elif d < -t:
                        if pos == 0.0:
                            pos = min(init_pos, 1.0)
                        else:
                            pos = min(pos * pos_mul, 1.0)
                        ref = v
        out[i] = pos
        if i >= n - 1:
            w = x[i - n + 1]
            cnt -= 1
            s1 -= w
            s2 -= w * w
    return out


@njit(cache=False)
def fix_time_numba(x, n, bounds, positions):
    rows = x.shape[0]
    out = np.empty(rows)
    pos = 0.0
    count = 0
    c = min(positions.shape[0], bounds.shape[0] - 1)
    for i in range(rows):
        if count == 0:
            pos = 0.0
        else:
            count -= 1
            if count == 0:
                pos = 0.0
        v = x[i]
        q = np.nan
        for k in range(c):
            if v < 0.0:
                if bounds[k] < v and v <= bounds[k + 1]:
                    q = positions[k]
            elif bounds[k] <= v and v < bounds[k + 1]:
                q = positions[k]
        if not q == 0.0:
            pos = q
            if count == 0:
                count = n
        out[i] = pos
    return out


@njit(cache=False)
def prob_threshold_numba(x, long_open, long_stop, short_open, short_stop, per_hand, max_hand):
    rows = x.shape[0]
    out = np.empty(rows)
    pos = 0.0
    for i in range(rows):
        v = x[i]
        added = False
        if v >= long_open:
            if pos + per_hand <= max_hand:
                pos = per_hand if pos < 0.0 else pos + per_hand
                added = True
        elif v <= short_open:
            if pos - per_hand >= -max_hand:
                pos = -per_hand if pos > 0.0 else pos - per_hand
                added = True
        if not added:
            if pos > 0.0:
                if v <= long_stop:
                    pos = 0.0
            elif pos < 0.0:
                if v >= short_stop:
                    pos = 0.0
        out[i] = pos
    return out


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeat = 7
    rng = np.random.default_rng(42)
    df = pl.DataFrame(
        {
            "close": 100.0 + np.cumsum(rng.normal(0.0, 0.1, size=rows)),
            "score": rng.normal(0.0, 1.0, size=rows),
            "p_up": rng.uniform(0.0, 1.0, size=rows),
        }
    )
    close, score, p_up = (df[c].to_numpy() for c in ("close", "score", "p_up"))
    bounds = np.array([-np.finfo(np.float64).max, -1.5, 1.5, np.finfo(np.float64).max])
    positions = np.array([-1.0, 0.0, 1.0])

    cases = [
        (
            "martingale",
            kestrel.martingale("close", n=N, step=STEP, init_pos=INIT_POS, pos_mul=POS_MUL,
                               take_profit=TAKE_PROFIT, b=B),
            lambda: martingale_numba(close, N, STEP, INIT_POS, POS_MUL, TAKE_PROFIT, B),
        ),
        (
            "fix_time",
            kestrel.fix_time("score", n=HOLD, extend_time=False),
            lambda: fix_time_numba(score, HOLD, bounds, positions),
        ),
        (
            "prob_threshold",
            kestrel.prob_threshold("p_up", thresholds=THRESHOLDS, per_hand=PER_HAND, max_hand=MAX_HAND),
            lambda: prob_threshold_numba(p_up, *THRESHOLDS, PER_HAND, MAX_HAND),
        ),
    ]
    print(f"rows: {rows:,}; best of {repeat}")
    print(f"  {'':16}{'kestrel ms':>11}{'numba ms':>10}{'wall ratio':>12}{'cpu ratio':>11}  identical  changes")
    for name, expr, numba_fn in cases:
        numba_fn()  # compile before timing
        got = df.select(expr).to_series().to_numpy()
        expected = numba_fn()
        same = np.array_equal(got, expected)
        assert same, f"{name}: kestrel and numba disagree"
        t_k, t_n = alternate(lambda: df.select(expr), numba_fn, repeat)
        record(name, "numba loop", rows, t_k, t_n)
        changes = int(np.count_nonzero(np.diff(expected)))
        print(f"  {name:16}{t_k[0] * 1e3:11.1f}{t_n[0] * 1e3:10.1f}{t_k[0] / t_n[0]:12.2f}{t_k[1] / t_n[1]:11.2f}"
              f"  {str(same):9}  {changes:,}")


if __name__ == "__main__":
    main()
