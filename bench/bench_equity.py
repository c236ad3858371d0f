"""calc_future_ret and to_trades on 10 million rows, against the same replay compiled with numba.

Both sides are warmed up first; each figure is the best of several runs. The numba side reads
numpy arrays prepared up front, so its figures leave out the frame handling that kestrel's
include. The results of both sides are compared before anything is timed.

    PYTHONPATH=<build>/pkg python3 bench/bench_equity.py [--rows N] [--repeat R]
"""

from __future__ import annotations

import argparse
import math

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, record

TERMS = dict(init_cash=1_000_000, multiplier=10.0, leverage=2.0, slippage=0.01, c_rate=0.0003, blowup=True,
             commission_type="pct")


@numba.njit(cache=False)
def sign_of(x):
    if math.isnan(x):
        return math.nan
    return math.copysign(1.0, x)


@numba.njit(cache=False)
def future_ret_nb(pos, pos_ok, open_, open_ok, close, close_ok, init_cash, multiplier, leverage, slippage,
                  c_rate, blowup, percent):
    n = pos.shape[0]
    out = np.empty(n)
    equity, lots, last_pos, last_close, has_close = init_cash, 0.0, 0.0, 0.0, False
    for i in range(n):
        v, o, c = pos[i], open_[i], close[i]
        if not (pos_ok[i] and open_ok[i] and close_ok[i]):
            out[i] = equity
            continue
        if blowup and equity <= 0.0:
            out[i] = 0.0
            continue
        if not has_close:
            last_close, has_close = o, True
        if lots != 0.0:
            equity += lots * (o - last_close) * multiplier * sign_of(last_pos)
        if v != last_pos:
            new_lots = math.floor(abs(v) * equity * leverage / (o * multiplier))
            q = abs(sign_of(v) * new_lots - sign_of(last_pos) * lots)
            if percent:
                equity -= q * multiplier * (o * c_rate + slippage)
            else:
                equity -= q * (c_rate + multiplier * slippage)
            lots, last_pos = new_lots, v
        if lots != 0.0:
            equity += (c - o) * lots * sign_of(last_pos) * multiplier
        last_close = c
        out[i] = equity
    return out


@numba.njit(cache=False)
def to_trades_nb(pos, pos_ok, times, price):
    n = pos.shape[0]
    t_out = np.empty(n, np.int64)
    buy = np.empty(n, np.bool_)
    p_out = np.empty(n)
    num = np.empty(n)
    k = 0
    last = math.nan
    for i in range(n):
        if not pos_ok[i]:
            continue
        v = pos[i]
        if v > last:
            t_out[k], buy[k], p_out[k], num[k] = times[i], True, price[i], v - last
            k += 1
        elif v < last:
            t_out[k], buy[k], p_out[k], num[k] = times[i], False, price[i], last - v
            k += 1
        last = v
    return t_out[:k], buy[:k], p_out[:k], num[:k]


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
    print(f"{'to_trades vs filter':18}{'kestrel':>12}{'polars':>12}{'kestrel/polars':>16}  (cpu)")
    for rate in (0.001, 0.01, 0.1):
        changes = rng.random(rows) < rate
        levels = rng.integers(-4, 5, rows) * 0.25
        pos = levels[np.maximum.accumulate(np.where(changes, np.arange(rows), 0))]
        df = pl.DataFrame({"pos": pos, "close": close, "time": stamps})

        def run_native(df=df):
            return df.lazy().with_columns(step.alias("step")).filter(pl.col("step") != 0).select(columns).collect()

        got = df.select(ours).unnest("pos")
        want = run_native()
        assert got.height == want.height and all(got[c].equals(want[c]) for c in ("time", "price", "num")) and \
            (got["side"].cast(pl.String) == want["side"]).all(), f"to_trades differs from the filter at {rate:.1%}"
        a, b = alternate(lambda: df.select(ours), run_native, repeat)
        record(f"to_trades {rate:.1%} changes", "polars filter on the changes", rows, a, b)
        print(f"{rate:>17.1%} {a[1] * 1e3:>10.1f}ms{b[1] * 1e3:>10.1f}ms{a[1] / b[1]:>16.2f}  {got.height:,} trades")


def arrays(s: pl.Series):
    return s.fill_null(0.0).to_numpy(), s.is_not_null().to_numpy()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    df = make_frame(args.rows)
    pos, pos_ok = arrays(df["pos"])
    open_, open_ok = arrays(df["open"])
    close, close_ok = arrays(df["close"])
    stamps = df["time"].to_physical().to_numpy()
    percent = TERMS["commission_type"] == "pct"
    nb_terms = (float(TERMS["init_cash"]), TERMS["multiplier"], TERMS["leverage"], TERMS["slippage"],
                TERMS["c_rate"], TERMS["blowup"], percent)

    equity_expr = kestrel.calc_future_ret("pos", "open", "close", **TERMS)
    trades_expr = kestrel.to_trades("pos", "time", "close")

    def run_equity():
        return df.select(equity_expr)

    def run_equity_nb():
        return future_ret_nb(pos, pos_ok, open_, open_ok, close, close_ok, *nb_terms)

    def run_trades():
        return df.select(trades_expr)

    def run_trades_nb():
        return to_trades_nb(pos, pos_ok, stamps, close)

    # Warm-up (numba compiles here), and both sides must agree before they are timed.
    equity = run_equity().to_series().to_numpy()
    equity_nb = run_equity_nb()
    assert np.array_equal(equity, equity_nb), "equity differs from the numba replay"
    trades = run_trades().unnest("pos")
    t_nb, buy_nb, p_nb, num_nb = run_trades_nb()
    p_nb = np.where(close_ok[np.searchsorted(stamps, t_nb)], p_nb, np.nan)
    assert np.array_equal(trades["time"].to_physical().to_numpy(), t_nb)
    assert np.array_equal(trades["side"].to_numpy() == "buy", buy_nb)
    assert np.array_equal(trades["price"].fill_null(np.nan).to_numpy(), p_nb, equal_nan=True)
    assert np.array_equal(trades["num"].to_numpy(), num_nb)

    print(f"{args.rows:,} rows, {trades.height:,} trades, best of {args.repeat}; final equity {equity[-1]:,.2f}")
    print(f"{'':18}{'kestrel':>12}{'numba':>12}{'kestrel/numba':>16}")
    for name, ours, theirs in [("calc_future_ret", run_equity, run_equity_nb), ("to_trades", run_trades, run_trades_nb)]:
        a, b = alternate(ours, theirs, args.repeat)
        record(name, "numba loop", args.rows, a, b)
        a, b = a[0], b[0]
        print(f"{name:18}{a * 1e3:>10.1f}ms{b * 1e3:>10.1f}ms{a / b:>16.2f}")
    trades_against_filter(args.rows, args.repeat)


if __name__ == "__main__":
    main()
