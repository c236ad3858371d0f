"""The rolling statistics against what a user would reach for instead, side by side in one run.

- rolling_skew / rolling_kurt against Polars' rolling_skew / rolling_kurtosis (bias-corrected);
- rolling_rank against Polars' rolling_rank (average ties) and against a rescan of the window
  compiled with numba (the O(rows * window) definition);
- rolling_ewm against Polars' ewm_mean with the same alpha (not the same statistic: the windowed
  mean drops the values that leave the window; time only);
- fdiff against the same sums as np.convolve and as a numba loop;
- half_life against the same lag search with NumPy correlations.

Both sides are checked to agree before they are timed; each figure is the best of a few runs
(the rescan runs once). Ratios are kestrel's time over the other's: below 1 is faster.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_rolling_stats.py [--rows N] [--repeats R] [--cpu]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from _record import best_of, record

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import half_life  # noqa: E402  (the reference model the tests use)


ON_CPU = False  # --cpu: the process's CPU time instead of the wall clock


def seconds(timing) -> float:
    """The figure this run reports of a (wall, cpu) pair."""
    return timing[1] if ON_CPU else timing[0]


def best(run, repeats: int) -> tuple[float, float]:
    """The best (wall, cpu) seconds of `run`."""
    return best_of(run, repeats)[0]


def report(what: str, ours: tuple[float, float], others: dict[str, tuple[float, float]]) -> None:
    """Prints the figures of this run's clock; run.py gets both clocks."""
    parts = "  ".join(f"{name} {seconds(t) * 1e3:9.1f}ms ({seconds(ours) / seconds(t):5.2f}x)"
                      for name, t in others.items())
    print(f"{what:<28} kestrel {seconds(ours) * 1e3:9.1f}ms   {parts}")
    for name, t in others.items():
        record(what, name, ROWS, ours, t)


def column(frame: pl.DataFrame, expr: pl.Expr) -> np.ndarray:
    return frame.select(expr).to_series().to_numpy()


@numba.njit(cache=False)
def rank_rescan(x: np.ndarray, valid: np.ndarray, w: int, min_periods: int) -> np.ndarray:
    # The definition: each valid row counts the earlier valid values of its window below and
    # equal to its own; the window's valid count n comes and goes with the rows.
    out = np.full(len(x), np.nan)
    n = 0
    for i in range(len(x)):
        if valid[i]:
            n += 1
            less = 0
            equal = 0
            for k in range(max(0, i - w + 1), i):
                if valid[k]:
                    if x[k] < x[i]:
                        less += 1
                    if x[k] == x[i]:
                        equal += 1
            if n >= min_periods:
                out[i] = 1.0 + less + equal / 2.0
        if i >= w - 1 and valid[i - w + 1]:
            n -= 1
    return out


@numba.njit(cache=False)
def fdiff_loop(x: np.ndarray, weights: np.ndarray) -> np.ndarray:
    # weights oldest first; the sums in the same order as kestrel's.
    w = len(weights)
    out = np.empty(len(x) - w + 1)
    for t in range(w - 1, len(x)):
        acc = 0.0
        for i in range(w):
            acc += weights[i] * x[t - w + 1 + i]
        out[t - w + 1] = acc
    return out


@numba.njit(cache=False)
def ar1(noise: np.ndarray, phi: float) -> np.ndarray:
    out = np.empty(len(noise))
    level = 0.0
    for i in range(len(noise)):
        level = phi * level + noise[i]
        out[i] = level
    return out


def fdiff_weights(d: float, w: int) -> np.ndarray:
    """(-1)^k C(d, k) for k = w - 1 .. 0: oldest first."""
    c = np.empty(w)
    c[0] = 1.0
    for k in range(1, w):
        c[k] = -c[k - 1] * (d - k + 1) / k
    return c[::-1].copy()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpu", action="store_true",
                        help="time the process's CPU time instead of the wall clock (steadier on a busy machine)")
    args = parser.parse_args()
    global ON_CPU
    ON_CPU = args.cpu
    global ROWS
    rows, repeats = args.rows, args.repeats
    ROWS = rows
    rng = np.random.default_rng(7)
    returns = rng.standard_normal(rows) * 0.01
    prices = np.cumsum(returns) + 10.0
    frame = pl.DataFrame({"r": returns, "p": prices})
    print(f"{rows:,} Float64 rows, best of {repeats}; polars {pl.__version__}, numba {numba.__version__}, "
          f"kestrel {kestrel.__version__}")

    for w in (20, 2000):
        for name, ours, theirs in (
            ("rolling_skew", kestrel.rolling_skew("r", window=w, min_periods=w), pl.col("r").rolling_skew(w, bias=False)),
            ("rolling_kurt", kestrel.rolling_kurt("r", window=w, min_periods=w),
             pl.col("r").rolling_kurtosis(w, fisher=True, bias=False)),
        ):
            a, b = column(frame, ours), column(frame, theirs)
            np.testing.assert_allclose(a[w - 1:], b[w - 1:], rtol=1e-6, atol=1e-9)
            report(f"{name} w={w}", best(lambda: frame.select(ours), repeats),
                   {"polars": best(lambda: frame.select(theirs), repeats)})

    for w in (100, 1000):
        ours = kestrel.rolling_rank("r", window=w, min_periods=w, pct=False, rev=False)
        theirs = pl.col("r").rolling_rank(w, method="average")
        a = column(frame, ours)
        np.testing.assert_array_equal(a, column(frame, theirs).astype(np.float64))
        valid = np.ones(rows, dtype=np.bool_)
        rank_rescan(returns[:1000], valid[:1000], w, w)  # compile
        timing, rescanned = best_of(lambda: rank_rescan(returns, valid, w, w))
        t_rescan = timing
        np.testing.assert_array_equal(a, rescanned)
        report(f"rolling_rank w={w}", best(lambda: frame.select(ours), repeats),
               {"polars": best(lambda: frame.select(theirs), repeats), "rescan": t_rescan})

    w = 20
    ours = kestrel.rolling_ewm("p", window=w)
    theirs = pl.col("p").ewm_mean(alpha=2.0 / w, adjust=True)
    report(f"rolling_ewm w={w}", best(lambda: frame.select(ours), repeats),
           {"polars ewm_mean": best(lambda: frame.select(theirs), repeats)})

    d = 0.4
    for w in (10, 100):
        weights = fdiff_weights(d, w)
        ours = kestrel.fdiff("p", d=d, window=w)
        a = column(frame, ours)[w - 1:]
        np.testing.assert_allclose(a, np.convolve(prices, weights[::-1], mode="valid"), rtol=1e-9, atol=1e-9)
        fdiff_loop(prices[:1000], weights)  # compile
        b = fdiff_loop(prices, weights)
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12)
        report(f"fdiff d={d} w={w}", best(lambda: frame.select(ours), repeats),
               {"np.convolve": best(lambda: np.convolve(prices, weights[::-1], mode="valid"), repeats),
                "numba": best(lambda: fdiff_loop(prices, weights), repeats)})

    n = min(rows, 1_000_000)
    spread = ar1(rng.standard_normal(n), 0.98)  # a mean-reverting spread, half-life near 34
    small = pl.DataFrame({"s": spread})
    ours = kestrel.half_life("s")
    assert small.select(ours).item() == half_life(spread)
    report(f"half_life {n:,} rows", best(lambda: small.select(ours), repeats),
           {"numpy": best(lambda: half_life(spread), repeats)})


if __name__ == "__main__":
    main()
