"""zscore, cut and compose_by against what a user would write instead, on 10 million rows.

- zscore: Polars' (x - x.mean()) / x.std().
- cut with 10 and 100 edges: Polars' cut (categorical labels) and bin_intervals (the bin
  number, the closest to numeric labels).
- compose_by: a running sum that resets is not a Polars expression, so the anchor is the plain
  loop compiled with numba over the NumPy arrays (nulls as a mask), compile time excluded.

Each pair is checked to agree before it is timed; each figure is the best of a few repetitions.
Ratios are kestrel time / anchor time (below 1: kestrel is faster).

Run: PYTHONPATH=<build>/pkg python3 bench/bench_utilities.py [rows] [repeats]
"""

from __future__ import annotations

import sys
import warnings

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, best_of, record


@numba.njit(cache=False)
def compose_by_loop(values: np.ndarray, valid: np.ndarray, by: float) -> np.ndarray:
    out = np.empty(values.shape[0], dtype=np.int32)
    group = 0
    total = 0.0
    for i in range(values.shape[0]):
        out[i] = group
        if valid[i]:
            total += values[i]
            if by <= abs(total):
                group += 1
                total = 0.0
    return out


def timed(fn, repeats: int) -> tuple[float, float]:
    """Best (wall, cpu) seconds of `fn`, after one untimed run."""
    return best_of(fn, repeats, warm_up=True)[0]


def report(name: str, ours: tuple[float, float], theirs: tuple[float, float], anchor: str) -> None:
    """One line and one record: wall times and their ratio, the CPU ratio beside it."""
    record(name, anchor, ROWS, ours, theirs)
    print(f"{name:<22} {ours[0] * 1e3:>9.1f}ms {theirs[0] * 1e3:>9.1f}ms {ours[0] / theirs[0]:>7.2f}"
          f" (cpu {ours[1] / theirs[1]:.2f})  vs {anchor}")


def main() -> None:
    global ROWS
    rows = ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(7)
    ret = rng.standard_normal(rows) * 0.01
    volume = rng.integers(1, 5000, rows).astype(np.int64)
    null_every = pl.int_range(pl.len()) % 1000 == 999
    df = pl.DataFrame({"ret": ret, "volume": volume}).with_columns(
        pl.when(null_every).then(None).otherwise(pl.col("ret")).alias("ret"),
        pl.when(null_every).then(None).otherwise(pl.col("volume")).alias("volume"),
    )
    print(f"{rows:,} rows, best of {repeats}; polars {pl.__version__}, kestrel {kestrel.__version__}")
    print(f"{'':<22} {'kestrel':>11} {'anchor':>11} {'ratio':>7}")

    # zscore: returns with nulls, and prices at a level far above their spread (where a variance
    # from raw sums would lose its digits), at the run's size and a tenth of it
    prices = pl.DataFrame({"ret": np.round(10_000.0 + np.cumsum(rng.standard_normal(rows)) * 0.05, 2)})
    ours = kestrel.zscore("ret")
    theirs = (pl.col("ret") - pl.col("ret").mean()) / pl.col("ret").std()
    for label, frame in (("zscore f64", df), ("zscore f64 prices", prices)):
        for size in (rows, rows // 10):
            part = frame.head(size)
            a, b = part.select(ours).to_series(), part.select(theirs).to_series()
            assert a.is_null().equals(b.is_null()) and (a - b).abs().max() < 1e-6
            t_ours, t_theirs = alternate(lambda: part.select(ours), lambda: part.select(theirs), 2 * repeats)
            record(label, "(x - mean) / std", size, t_ours, t_theirs)
            print(f"{label + f' {size:,}':<22} {t_ours[0] * 1e3:>9.1f}ms {t_theirs[0] * 1e3:>9.1f}ms"
                  f" {t_ours[0] / t_theirs[0]:>7.2f} (cpu {t_ours[1] / t_theirs[1]:.2f})  vs (x - mean) / std")

    # cut
    for count in (10, 100):
        edges = np.quantile(ret, np.linspace(0.0, 1.0, count + 2)[1:-1]).tolist()
        ours = kestrel.cut("ret", edges, list(range(count + 1)))
        bins = pl.col("ret").bin_intervals(edges, labels=False, right_closed=True)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            cut = pl.col("ret").cut(edges, labels=[str(i) for i in range(count + 1)])
            a = df.select(ours).to_series()
            assert a.equals(df.select(bins.cast(pl.Float64)).to_series())
            assert a.equals(df.select(cut.cast(pl.String).cast(pl.Float64)).to_series())
            t_ours = timed(lambda: df.select(ours), repeats)
            report(f"cut {count} edges", t_ours, timed(lambda: df.select(cut), repeats), "polars cut")
            report(f"cut {count} edges", t_ours, timed(lambda: df.select(bins), repeats), "polars bin_intervals")

    # compose_by
    ours = kestrel.compose_by("volume", by=1_000_000)
    column = df.get_column("volume")
    valid = column.is_not_null().to_numpy()
    values = column.fill_null(0).to_numpy().astype(np.float64)
    want = compose_by_loop(values, valid, 1_000_000.0)
    assert np.array_equal(df.select(ours).to_series().to_numpy(), want)

    def numba_run():
        # What a user runs: pull the arrays out of the frame, run the loop, put the result back.
        c = df.get_column("volume")
        return pl.Series("volume", compose_by_loop(c.fill_null(0).to_numpy().astype(np.float64),
                                                   c.is_not_null().to_numpy(), 1_000_000.0))

    report("compose_by i64", timed(lambda: df.select(ours), repeats), timed(numba_run, repeats),
           "numba loop (with array conversion)")
    report("compose_by i64", timed(lambda: df.select(ours), repeats),
           timed(lambda: compose_by_loop(values, valid, 1_000_000.0), repeats), "numba loop alone")


if __name__ == "__main__":
    main()
