"""kestrel.rolling_zscore against Polars' own composite on 10 million Float64 rows.

The composite, (x - x.rolling_mean(w)) / x.rolling_std(w), walks the column once per rolling
statistic and once more for the arithmetic; the kernel makes one pass with running sums.
Both run in the same process on the same frame; each figure is the best of a few repetitions.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_rolling_zscore.py [rows] [repeats]
"""

from __future__ import annotations

import sys

import numpy as np
import polars as pl

import kestrel
from _record import alternate, record

WINDOWS = (20, 2000)


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(7)
    # A random walk with a few nulls, like a price series with gaps: steps small next to the level,
    # as prices' are.
    x = np.cumsum(rng.standard_normal(rows) * 0.01) + 100.0
    df = pl.DataFrame({"x": x}).with_columns(
        pl.when(pl.int_range(pl.len()) % 1000 == 999).then(None).otherwise(pl.col("x")).alias("x")
    )
    print(f"{rows:,} Float64 rows, best of {repeats}; polars {pl.__version__}, kestrel {kestrel.__version__}")
    print(f"{'window':>8} {'kestrel':>12} {'polars':>12} {'ratio':>8}")
    for w in WINDOWS:
        ours = kestrel.rolling_zscore("x", window=w, min_periods=w // 2)
        theirs = (pl.col("x") - pl.col("x").rolling_mean(w, min_samples=w // 2)) / pl.col("x").rolling_std(
            w, min_samples=w // 2
        )
        # Warm up both (plugin load, allocator), then time.
        df.select(ours)
        df.select(theirs)
        a, b = df.select(ours).to_series(), df.select(theirs).to_series()
        # The running sums carry rounding from every row since the first (their documented limit),
        # so over millions of rows the two sides part by up to about 1e-4 on a z-score.
        assert ((a - b).abs() <= 1e-3 * (1.0 + b.abs())).all(), f"window {w}: kestrel and polars disagree"
        t_ours, t_theirs = alternate(lambda: df.select(ours), lambda: df.select(theirs), repeats)
        record(f"rolling_zscore w={w}", "polars (x - rolling_mean) / rolling_std", rows, t_ours, t_theirs)
        t_ours, t_theirs = t_ours[0], t_theirs[0]
        print(f"{w:>8} {t_ours * 1e3:>10.1f}ms {t_theirs * 1e3:>10.1f}ms {t_ours / t_theirs:>8.2f}")


if __name__ == "__main__":
    main()
