"""calc_future_ret and to_trades on 10 million rows, against the tests' reference model of the same
replay (tests/python/models.py) compiled with numba.

Both sides are warmed up first; each figure is the best of several runs. The numba side reads
numpy arrays prepared up front, so its figures leave out the frame handling that kestrel's
include. The results of both sides are compared before anything is timed.

    PYTHONPATH=<build>/pkg python3 bench/bench_equity.py [--rows N] [--repeat R]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, arguments, column, record, side_by_side, stepped_positions

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import rules  # noqa: E402  (the reference models the tests use)

RULES = rules(lambda fn: numba.njit(fn, inline="always"))  # one loop, as written by hand
NO_SPREAD = (np.zeros(0), np.zeros(0, np.bool_))

TERMS = dict(init_cash=1_000_000, multiplier=10.0, leverage=2.0, slippage=0.01, c_rate=0.0003, blowup=True,
             commission_type="pct")


def make_frame(rows: int, seed: int = 7) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    close = 3_000.0 * np.exp(np.cumsum(rng.normal(0.0, 2e-4, rows)))
    open_ = close * np.exp(rng.normal(0.0, 1e-4, rows))
    # A position that changes on about one row in twenty, between -1 and 1 in steps of 0.25.
    changes = rng.random(rows) < 0.05
    levels = rng.integers(-4, 5, rows) * 0.25
    pos = levels[np.maximum.accumulate(np.where(changes, np.arange(rows), 0))]
    pos_null = rng.random(rows) < 0.01
    close_null = rng.random(rows) < 0.01
    return pl.DataFrame({
        "pos": pl.Series(pos).set(pl.Series(pos_null), None),
        "open": open_,
        "close": pl.Series(close).set(pl.Series(close_null), None),
        "time": pl.int_range(rows, eager=True).cast(pl.Int64) * 60_000_000_000,
    }).with_columns(pl.col("time").cast(pl.Datetime("ns")))


def trades_against_filter(rows: int, repeat: int) -> None:
    """to_trades against the same list written with Polars expressions (a filter on the position's
    changes), at three rates of change. The position has no nulls here, where the two agree."""
    rng = np.random.default_rng(3)
    close = pl.Series(3_000.0 * np.exp(np.cumsum(rng.normal(0.0, 2e-4, rows))))
    close = close.set(pl.Series(rng.random(rows) < 0.01), None)
    stamps = (pl.int_range(rows, eager=True).cast(pl.Int64) * 60_000_000_000).cast(pl.Datetime("ns"))
    ours = kestrel.to_trades("pos", "time", "close")
    step = pl.col("pos").diff()
    side = pl.when(pl.col("step") > 0).then(pl.lit("buy")).otherwise(pl.lit("sell"))
    columns = ["time", side.alias("side"), pl.col("close").alias("price"), pl.col("step").abs().alias("num")]
    print(f"{'to_trades vs filter':18}{'kestrel':>12}{'polars':>12}{'kestrel/polars':>16}{'cpu ratio':>11}  (wall)")
    for rate in (0.001, 0.01, 0.1):
        pos = stepped_positions(rng, rows, rate)
        df = pl.DataFrame({"pos": pos, "close": close, "time": stamps})

        def run_native(df=df):
            return df.lazy().with_columns(step.alias("step")).filter(pl.col("step") != 0).select(columns).collect()

        got = df.select(ours).unnest("pos")
        want = run_native()
        assert got.height == want.height and all(got[c].equals(want[c]) for c in ("time", "price", "num")) and \
            (got["side"].cast(pl.String) == want["side"]).all(), f"to_trades differs from the filter at {rate:.1%}"
        a, b = alternate(lambda: df.select(ours), run_native, repeat)
        record(f"to_trades {rate:.1%} changes", "polars filter on the changes", rows, a, b)
        print(f"{rate:>17.1%} {a[0] * 1e3:>10.1f}ms{b[0] * 1e3:>10.1f}ms{a[0] / b[0]:>16.2f}{a[1] / b[1]:>11.2f}"
              f"  {got.height:,} trades")


def equity_against_frame_loop(repeat: int) -> None:
    """calc_future_ret at 10^5 and 10^6 rows against what a user would run instead: the numba loop
    on the frame's own arrays, with the round trip through the frame (to_numpy of the three
    columns, the loop, with_columns of the result). The columns have no nulls, so to_numpy hands
    out the frame's memory and the loop needs no validity of its own (all-valid masks made once)."""
    print(f"{'calc_future_ret vs frame loop':30}{'kestrel':>10}{'numba':>10}{'ratio':>8}{'cpu ratio':>11}")
    for rows in (100_000, 1_000_000):
        df = make_frame(rows).select(pl.col("pos").fill_null(0.0), "open", pl.col("close").fill_null(strategy="forward"))
        ok = np.ones(rows, np.bool_)
        terms = (float(TERMS["init_cash"]), TERMS["multiplier"], TERMS["leverage"], TERMS["slippage"],
                 TERMS["c_rate"], TERMS["blowup"], TERMS["commission_type"] == "pct")
        ours = kestrel.calc_future_ret("pos", "open", "close", **TERMS).alias("equity")

        def loop(df=df, ok=ok):
            pos, open_, close = (df[c].to_numpy() for c in ("pos", "open", "close"))
            equity = RULES.calc_future_ret(pos, ok, open_, ok, close, ok, *NO_SPREAD, *terms)
            return df.with_columns(pl.Series("equity", equity))

        mine = lambda df=df: df.with_columns(ours)  # noqa: E731
        assert mine()["equity"].equals(loop()["equity"]), f"calc_future_ret differs from the loop at {rows:,} rows"
        a, b = alternate(mine, loop, repeat * 20)
        record("calc_future_ret", "numba loop with the frame round trip", rows, a, b)
        print(f"{rows:>29,} {a[0] * 1e6:>8.0f}us{b[0] * 1e6:>8.0f}us{a[0] / b[0]:>8.2f}{a[1] / b[1]:>11.2f}")


def main() -> None:
    args = arguments(__doc__)
    df = make_frame(args.rows)
    pos, pos_ok = column(df["pos"])
    close, close_ok = column(df["close"])
    stamps = df["time"].to_physical().to_numpy()
    bars = (pos, pos_ok, *column(df["open"]), *column(df["close"]), *NO_SPREAD)
    terms = (float(TERMS["init_cash"]), TERMS["multiplier"], TERMS["leverage"], TERMS["slippage"], TERMS["c_rate"],
             TERMS["blowup"], TERMS["commission_type"] == "pct")
    equity_expr = kestrel.calc_future_ret("pos", "open", "close", **TERMS)
    trades_expr = kestrel.to_trades("pos", "time", "close")

    def same_equity(ours, theirs):
        return np.array_equal(ours.to_series().to_numpy(), theirs)

    def same_trades(ours, theirs):
        trades = ours.unnest("pos")
        t, buy, price, num = theirs
        price = np.where(close_ok[np.searchsorted(stamps, t)], price, np.nan)  # a null close is a null price
        return (np.array_equal(trades["time"].to_physical().to_numpy(), t)
                and np.array_equal(trades["side"].to_numpy() == "buy", buy)
                and np.array_equal(trades["price"].fill_null(np.nan).to_numpy(), price, equal_nan=True)
                and np.array_equal(trades["num"].to_numpy(), num))

    print(f"{args.rows:,} rows, best of {args.repeat}")
    side_by_side([
        ("calc_future_ret", lambda: df.select(equity_expr), lambda: RULES.calc_future_ret(*bars, *terms), same_equity),
        ("to_trades", lambda: df.select(trades_expr), lambda: RULES.to_trades(pos, pos_ok, stamps, close),
         same_trades),
    ], args.rows, args.repeat)
    trades_against_filter(args.rows, args.repeat)
    equity_against_frame_loop(args.repeat)


if __name__ == "__main__":
    main()
