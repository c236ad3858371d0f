"""The pattern and order-book expressions against straightforward computations, side by side.

- tick_up_prob on a million rows at the default degree (one million subintervals), with few and
  with many distinct (ask, bid) pairs, against
    * the row-by-row rule compiled with numba, timed on a sample of rows and extrapolated (at this
      degree it would take hours on the whole column), and
    * NumPy evaluating the integrand once per distinct pair (np.unique, then one vectorised
      midpoint sum per pair), what one would write by hand.
- binary_pattern_vote on a million rows (lookup_len 250, pattern_len 10) against the
  straightforward loop (every candidate compared position by position, one power of e per
  candidate): the tests' reference model compiled with numba.
- binary_consecutive_prop against Polars' rolling_mean of the same Boolean column: not the same
  statistic, but the floor of any rolling pass over it.

Before timing, each side is checked against the other: bit for bit where both follow the same
order of operations (the numba loops), to rounding where they do not (NumPy's pairwise sum).

Run: PYTHONPATH=<build>/pkg python3 bench/bench_patterns.py [rows]
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from _record import best_of, best_wall, record

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import rules  # noqa: E402  (the reference models the tests use)

RULES = rules(numba.njit)
tick_up_prob_rule = RULES.tick_up_prob
LOOPS = rules(lambda fn: numba.njit(fn, inline="always"))  # the column loops, each one loop as by hand
vote_loop, prop_loop = LOOPS.binary_pattern_vote, LOOPS.binary_consecutive_prop

DEGREE = 1_000_000


# --- tick_up_prob -----------------------------------------------------------------------------


@numba.njit(cache=True)
def tick_rows(a, b, degree):
    out = np.empty(a.shape[0])
    for r in range(a.shape[0]):
        out[r] = tick_up_prob_rule(a[r], b[r], degree)
    return out


def tick_numpy(a, b, degree):
    theta = math.pi / degree * (np.arange(degree) + 0.5)
    c = np.cos(theta)
    g = 2.0 - c - np.sqrt((2.0 - c) * (2.0 - c) - 1.0)
    ratio = np.cos(theta / 2.0) / np.sin(theta / 2.0)
    pairs, index = np.unique(np.stack([a.astype(np.float64), b]), axis=1, return_inverse=True)
    values = np.array([(math.pi / degree) * np.sum(g ** pa * np.sin(pb * theta) * ratio) / math.pi for pa, pb in pairs.T])
    return values[index.ravel()]


def bench_tick(rows):
    rng = np.random.default_rng(11)
    print(f"tick_up_prob, {rows:,} rows, degree {DEGREE:,}")
    print(f"{'distinct pairs':>16} {'kestrel':>10} {'numpy':>10} {'ratio':>7} {'row by row':>12} {'ratio':>9}")
    for asks, bids in ((12, 25), (30, 60)):
        # Queue sizes as a book gives them: a handful of small sizes, repeated.
        a = rng.integers(1, asks + 1, rows).astype(np.int64)
        b = rng.integers(1, bids + 1, rows).astype(np.float64)
        df = pl.DataFrame({"ask": a, "bid": b})
        distinct = df.n_unique()
        (t_ours, _), ours = best_of(lambda: df.select(kestrel.tick_up_prob("ask", "bid")).get_column("ask").to_numpy())
        (t_numpy, _), theirs = best_of(lambda: tick_numpy(a, b, DEGREE))
        assert np.allclose(ours, theirs, rtol=0, atol=1e-10)
        sample = 3
        tick_rows(a[:1], b[:1], 10)  # compile
        (t_sample, _), rowwise = best_of(lambda: tick_rows(a[:sample], b[:sample], DEGREE))
        assert np.array_equal(rowwise, ours[:sample]), "the row-by-row rule gives the same bits"
        t_rows = t_sample / sample * rows
        record(f"tick_up_prob {distinct:,} pairs", "numpy", rows, t_ours, t_numpy)
        print(f"{distinct:>16,} {t_ours:>9.2f}s {t_numpy:>9.2f}s {t_numpy / t_ours:>6.1f}x "
              f"{t_rows / 3600:>10.1f}h* {t_rows / t_ours:>8.0f}x")
    print("  * extrapolated from the rule's time on a few rows")


# --- binary_pattern_vote ----------------------------------------------------------------------


def bench_vote(rows):
    rng = np.random.default_rng(5)
    up = rng.random(rows) < 0.52
    valid = rng.random(rows) > 0.01
    df = pl.DataFrame({"up": pl.Series(up).set(pl.Series(~valid), None)})
    params = dict(lookup_len=250, pattern_len=10, alpha=0.9, lambda_=1.0)
    expr = kestrel.binary_pattern_vote("up", **params)
    vote_loop(valid[:300], up[:300], 250, 10, 0.9, 1.0, 1)  # compile
    (t_ours, _), ours = best_of(lambda: df.select(expr).get_column("up").fill_null(np.nan).to_numpy())
    (t_loop, _), theirs = best_of(lambda: vote_loop(valid, up & valid, 250, 10, 0.9, 1.0, 1))
    assert np.array_equal(ours, theirs, equal_nan=True), "same bits as the straightforward loop"
    record("binary_pattern_vote", "numba loop", rows, t_ours, t_loop)
    print(f"binary_pattern_vote, {rows:,} rows, lookup_len 250, pattern_len 10")
    print(f"  kestrel {t_ours:.2f}s   numba loop {t_loop:.2f}s   ratio {t_loop / t_ours:.1f}x")


# --- binary_consecutive_prop ------------------------------------------------------------------


def bench_prop(rows):
    rng = np.random.default_rng(3)
    up = rng.random(rows) < 0.5
    valid = rng.random(rows) > 0.01
    df = pl.DataFrame({"up": pl.Series(up).set(pl.Series(~valid), None)})
    w = 20
    ours_expr = kestrel.binary_consecutive_prop("up", window=w)
    floor_expr = pl.col("up").cast(pl.Float64).rolling_mean(w, min_samples=w // 2)
    prop_loop(valid[:100], up[:100], w, w // 2)  # compile
    got = df.select(ours_expr).get_column("up").fill_null(np.nan).to_numpy()
    assert np.array_equal(got, prop_loop(valid, up & valid, w, w // 2), equal_nan=True)
    df.select(floor_expr)
    t_ours = best_wall(lambda: df.select(ours_expr), 5)
    t_floor = best_wall(lambda: df.select(floor_expr), 5)
    record("binary_consecutive_prop", "polars rolling_mean", rows, t_ours, t_floor)
    print(f"binary_consecutive_prop, {rows:,} rows, window {w}")
    print(f"  kestrel {t_ours * 1e3:.1f}ms   polars rolling_mean {t_floor * 1e3:.1f}ms   ratio {t_ours / t_floor:.2f}")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"polars {pl.__version__}, numba {numba.__version__}, kestrel {kestrel.__version__}")
    bench_tick(rows)
    bench_vote(rows)
    bench_prop(rows)


if __name__ == "__main__":
    main()
