"""kestrel.stats.summary on 10 million rows of equity and position, against the same statistics
written by hand as plain Polars expressions, the way a researcher writes them for a clean column
(no nulls to skip, no account at or below zero to guard against).

Both sides run in one ``select`` over the same frame, eagerly (``DataFrame.select``, which
computes each expression on its own) and lazily (``LazyFrame.select(...).collect()``: Polars'
default engine, here the streaming one, which computes each expression on its own as well,
streams what it can and runs the rest as whole-column steps), and per instrument:
``group_by(...).agg(...)`` over 100 instruments of equal length. Their results are checked to agree before
anything is timed; the two sides are then timed alternately, best of a few rounds, wall time and
the process's CPU time. Ratio = kestrel / by hand (below 1: kestrel is faster).

    PYTHONPATH=<build>/pkg python3 bench/bench_stats.py [--rows N] [--repeat R]
"""

from __future__ import annotations

import math

import numpy as np
import polars as pl

import kestrel
from _record import alternate, arguments, record

PERIODS_PER_YEAR = 252 * 390  # one-minute bars


def frame(rows: int) -> pl.DataFrame:
    rng = np.random.default_rng(11)
    equity = 1_000_000.0 * np.exp(np.cumsum(rng.normal(2e-6, 4e-4, rows)))
    # positions held for stretches of random length, as a strategy's are
    changes = rng.random(rows) < 0.01
    pos = rng.choice([-2.0, -1.0, 0.0, 1.0, 2.0], rows)
    pos = pos[np.maximum.accumulate(np.where(changes, np.arange(rows), 0))]
    return pl.DataFrame({"equity": equity, "pos": pos, "symbol": np.arange(rows) * 100 // rows})


def by_hand(periods_per_year: float) -> list[pl.Expr]:
    e, p = pl.col("equity"), pl.col("pos")
    r = e / e.shift(1) - 1.0
    years = (pl.len() - 1) / periods_per_year
    root = math.sqrt(periods_per_year)
    growth = e.last() / e.first()
    cagr = growth ** (1.0 / years) - 1.0
    drawdown = (e / e.cum_max()).min() - 1.0
    peaks = (e >= e.cum_max()).arg_true()
    gaps = peaks.diff()
    return [
        (growth - 1.0).alias("total_return"),
        cagr.alias("cagr"),
        (r.std() * root).alias("volatility"),
        (r.mean() / r.std() * root).alias("sharpe"),
        (r.mean() / (r.clip(upper_bound=0.0) ** 2).mean().sqrt() * root).alias("sortino"),
        drawdown.alias("max_drawdown"),
        pl.max_horizontal(gaps.filter(gaps > 1).max(), pl.len() - 1 - peaks.last()).alias("max_drawdown_duration"),
        (cagr / -drawdown).alias("calmar"),
        (p != 0).mean().alias("exposure"),
        (p.diff().abs().sum() / years).alias("turnover"),
    ]


def agree(a: pl.DataFrame, b: pl.DataFrame) -> bool:
    assert a.columns == b.columns, (a.columns, b.columns)
    a, b = a.sort(a.columns[0]), b.sort(b.columns[0])
    for name in a.columns:
        for x, y in zip(a[name], b[name]):
            if x is None or y is None or not math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-12):
                print(f"{name}: kestrel {x!r}, by hand {y!r}")
                return False
    return True


def main() -> None:
    args = arguments(__doc__)
    df = frame(args.rows)
    ours = kestrel.stats.summary("equity", pos="pos", periods_per_year=PERIODS_PER_YEAR)
    theirs = by_hand(PERIODS_PER_YEAR)
    lazy = df.lazy()
    sides = {
        "select": (lambda: df.select(ours), lambda: df.select(theirs)),
        "lazy": (lambda: lazy.select(ours).collect(), lambda: lazy.select(theirs).collect()),
        "per group": (lambda: df.group_by("symbol").agg(ours), lambda: df.group_by("symbol").agg(theirs)),
    }
    print(f"{args.rows:,} rows, best of {args.repeat}; polars {pl.__version__}, kestrel {kestrel.__version__}")
    print(f"{'summary':<10}{'kestrel':>11}{'by hand':>11}{'ratio':>8}{'kestrel cpu':>14}{'by hand cpu':>13}{'ratio':>8}")
    for mode, (mine, hand) in sides.items():
        assert agree(mine(), hand()), f"summary ({mode}) differs from the hand-written expressions"
        a, b = alternate(mine, hand, args.repeat)
        record(f"stats.summary {mode}", "hand-written polars", args.rows, a, b)
        print(f"{mode:<10}{a[0] * 1e3:>9.1f}ms{b[0] * 1e3:>9.1f}ms{a[0] / b[0]:>8.2f}"
              f"{a[1] * 1e3:>12.1f}ms{b[1] * 1e3:>11.1f}ms{a[1] / b[1]:>8.2f}")


if __name__ == "__main__":
    main()
