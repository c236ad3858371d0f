"""The spread and tick account replays on 10 million rows, against the same loops compiled with numba.

calc_future_ret_with_spread, calc_tick_future_ret (lots and fractions of equity) and
calc_tick_future_ret_full. Both sides are warmed up first; each figure is the best of several
runs. The numba side reads numpy arrays prepared up front, so its figures leave out the frame
handling that kestrel's include. The results of both sides are compared before anything is timed.

    PYTHONPATH=<build>/pkg python3 bench/bench_tick_returns.py [--rows N] [--repeat R]
"""

from __future__ import annotations

import argparse
import math

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, record

BAR_TERMS = dict(init_cash=1_000_000, multiplier=10.0, leverage=2.0, c_rate=0.0003, blowup=True,
                 commission_type="pct")
TICK_TERMS = dict(init_cash=1_000_000, multiplier=10.0, c_rate=0.0003, blowup=True, commission_type="pct")


@numba.njit(cache=False)
def sign_of(x):
    if math.isnan(x):
        return math.nan
    return math.copysign(1.0, x)


@numba.njit(cache=False)
def cost_nb(percent, multiplier, c_rate, q, p, s):
    if percent:
        return q * multiplier * (p * c_rate + s)
    return q * (c_rate + multiplier * s)


@numba.njit(cache=False)
def spread_nb(pos, pos_ok, open_, open_ok, close, close_ok, spread, spread_ok, init_cash, multiplier, leverage,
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
            if spread_ok[i]:
                equity -= cost_nb(percent, multiplier, c_rate, q, o, spread[i])
            elif percent:
                equity -= q * multiplier * (o * c_rate + o * c_rate)
            else:
                equity -= q * (c_rate + c_rate)
            lots, last_pos = new_lots, v
        if lots != 0.0:
            equity += (c - o) * lots * sign_of(last_pos) * multiplier
        last_close = c
        out[i] = equity
    return out


@numba.njit(cache=False)
def tick_nb(pos, pos_ok, bid, bid_ok, ask, ask_ok, init_cash, multiplier, c_rate, blowup, percent, lots_signal):
    n = pos.shape[0]
    out = np.empty(n)
    equity, lots, last_pos, last_mid = init_cash, 0.0, 0.0, math.nan
    for i in range(n):
        if not (pos_ok[i] and bid_ok[i] and ask_ok[i]):
            out[i] = equity
            continue
        if blowup and equity <= 0.0:
            out[i] = 0.0
            continue
        v, b, a = pos[i], bid[i], ask[i]
        m = (b + a) * 0.5
        if lots != 0.0 and not math.isnan(last_mid):
            if lots_signal:
                equity += (m - last_mid) * lots * multiplier
            else:
                equity += (m - last_mid) * lots * sign_of(last_pos) * multiplier
        if lots_signal:
            if v != lots:
                d = v - lots
                if d > 0.0:
                    equity -= cost_nb(percent, multiplier, c_rate, abs(d), a, a - m)
                else:
                    equity -= cost_nb(percent, multiplier, c_rate, abs(d), b, m - b)
                lots = v
        elif v != last_pos:
            target = math.floor(abs(v) * equity / (m * multiplier))
            d = sign_of(v) * target - sign_of(last_pos) * lots
            if d > 0.0:
                equity -= cost_nb(percent, multiplier, c_rate, abs(d), a, a - m)
            else:
                equity -= cost_nb(percent, multiplier, c_rate, abs(d), b, m - b)
            lots, last_pos = target, v
        last_mid = m
        out[i] = equity
    return out


@numba.njit(cache=False)
def tick_full_nb(pos, pos_ok, bid, bid_ok, ask, ask_ok, init_cash, multiplier, c_rate, blowup, percent):
    n = pos.shape[0]
    unrealized, realized_out, open_out = np.empty(n), np.empty(n), np.empty(n)
    equity, realized, open_price, lots, last_mid = init_cash, 0.0, math.nan, 0.0, math.nan
    for i in range(n):
        if not (pos_ok[i] and bid_ok[i] and ask_ok[i]):
            unrealized[i], realized_out[i], open_out[i] = equity - init_cash, realized, open_price
            continue
        if blowup and equity < 0.0:
            unrealized[i], realized_out[i], open_out[i] = 0.0, realized, open_price
            continue
        v, b, a = pos[i], bid[i], ask[i]
        m = (b + a) * 0.5
        if lots != 0.0 and not math.isnan(last_mid):
            equity += lots * (m - last_mid) * multiplier
        unrealized[i], realized_out[i], open_out[i] = equity - init_cash, realized, open_price
        if v != lots:
            d = v - lots
            if d > 0.0:
                p, h = a, a - m
            else:
                p, h = b, m - b
            if lots == 0.0:
                open_price = p
            elif v == 0.0:
                realized += lots * (p - open_price) * multiplier
                open_price = math.nan
            elif sign_of(v) != sign_of(lots):
                realized += lots * (p - open_price) * multiplier
                open_price = p
            elif abs(lots) > abs(v):
                realized += (lots - v) * (p - open_price) * multiplier
            else:
                open_price = (abs(lots) * open_price + abs(d) * p) / abs(v)
            equity -= cost_nb(percent, multiplier, c_rate, abs(d), p, h)
            if percent:
                realized -= abs(d) * p * c_rate * multiplier
            else:
                realized -= abs(d) * c_rate
            lots = v
        last_mid = m
    return unrealized, realized_out, open_out


def make_frame(rows: int, seed: int = 11) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    tick = 0.2
    mid = 3_000.0 + tick * np.cumsum(rng.integers(-1, 2, rows))
    half = tick * rng.integers(1, 3, rows) / 2
    # Lots change on about one tick in twenty, between -5 and 5.
    changes = rng.random(rows) < 0.05
    levels = rng.integers(-5, 6, rows).astype(np.float64)
    lots = levels[np.maximum.accumulate(np.where(changes, np.arange(rows), 0))]
    return pl.DataFrame({
        "lots": pl.Series(lots).set(pl.Series(rng.random(rows) < 0.01), None),
        "frac": pl.Series(lots / 10.0),
        "bid": pl.Series(mid - half).set(pl.Series(rng.random(rows) < 0.01), None),
        "ask": mid + half,
        "open": mid,
        "close": mid + tick * rng.integers(-2, 3, rows),
        "spread": pl.Series(2 * half).set(pl.Series(rng.random(rows) < 0.01), None),
    })


def arrays(s: pl.Series):
    return s.fill_null(0.0).to_numpy(), s.is_not_null().to_numpy()


def same(ours: pl.Series, theirs: np.ndarray) -> bool:
    """Equal bit for bit, a null standing for NaN."""
    return np.array_equal(ours.fill_null(np.nan).to_numpy(), theirs, equal_nan=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    df = make_frame(args.rows)
    col = {name: arrays(df[name]) for name in df.columns}
    percent = True
    bar = (float(BAR_TERMS["init_cash"]), BAR_TERMS["multiplier"], BAR_TERMS["leverage"], BAR_TERMS["c_rate"],
           BAR_TERMS["blowup"], percent)
    tick = (float(TICK_TERMS["init_cash"]), TICK_TERMS["multiplier"], TICK_TERMS["c_rate"], TICK_TERMS["blowup"],
            percent)

    def quotes(position):
        return (*col[position], *col["bid"], *col["ask"])

    cases = [
        ("with_spread",
         kestrel.calc_future_ret_with_spread("frac", "open", "close", "spread", **BAR_TERMS),
         lambda: spread_nb(*col["frac"], *col["open"], *col["close"], *col["spread"], *bar)),
        ("tick lots",
         kestrel.calc_tick_future_ret("lots", "bid", "ask", signal_type="fix", **TICK_TERMS),
         lambda: tick_nb(*quotes("lots"), *tick, True)),
        ("tick fraction",
         kestrel.calc_tick_future_ret("frac", "bid", "ask", signal_type="pct", **TICK_TERMS),
         lambda: tick_nb(*quotes("frac"), *tick, False)),
        ("tick full",
         kestrel.calc_tick_future_ret_full("lots", "bid", "ask", open_price_method="average", **TICK_TERMS),
         lambda: tick_full_nb(*quotes("lots"), *tick)),
    ]

    print(f"{args.rows:,} rows, best of {args.repeat}")
    print(f"{'':16}{'kestrel':>12}{'numba':>12}{'kestrel/numba':>16}")
    for name, expr, theirs in cases:
        # Warm-up (numba compiles here), and both sides must agree before they are timed.
        ours_out = df.select(expr).to_series()
        theirs_out = theirs()
        if isinstance(theirs_out, tuple):
            fields = ours_out.struct.unnest()
            assert all(same(fields[f], t) for f, t in zip(fields.columns, theirs_out)), f"{name} differs from numba"
        else:
            assert same(ours_out, theirs_out), f"{name} differs from numba"
        a, b = alternate(lambda: df.select(expr), theirs, args.repeat)
        record(name, "numba loop", args.rows, a, b)
        a, b = a[0], b[0]
        print(f"{name:16}{a * 1e3:>10.1f}ms{b * 1e3:>10.1f}ms{a / b:>16.2f}")


if __name__ == "__main__":
    main()
