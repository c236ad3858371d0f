"""The spread and tick account replays on 10 million rows, against the tests' reference models of
the same replays (tests/python/models.py) compiled with numba.

calc_future_ret_with_spread, calc_tick_future_ret (lots and fractions of equity) and
calc_tick_future_ret_full. Both sides are warmed up first; each figure is the best of several
runs. The numba side reads numpy arrays prepared up front, so its figures leave out the frame
handling that kestrel's include. The results of both sides are compared before anything is timed.

    PYTHONPATH=<build>/pkg python3 bench/bench_tick_returns.py [--rows N] [--repeat R]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from _record import arguments, column, side_by_side

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import rules  # noqa: E402  (the reference models the tests use)

RULES = rules(lambda fn: numba.njit(fn, inline="always"))  # one loop, as written by hand

BAR_TERMS = dict(init_cash=1_000_000, multiplier=10.0, leverage=2.0, c_rate=0.0003, blowup=True,
                 commission_type="pct")
TICK_TERMS = dict(init_cash=1_000_000, multiplier=10.0, c_rate=0.0003, blowup=True, commission_type="pct")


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


def same(ours: pl.Series, theirs: np.ndarray) -> bool:
    """Equal bit for bit, a null standing for NaN."""
    return np.array_equal(ours.fill_null(np.nan).to_numpy(), theirs, equal_nan=True)


def same_equity(ours: pl.DataFrame, theirs: np.ndarray) -> bool:
    return same(ours.to_series(), theirs)


def same_fields(ours: pl.DataFrame, theirs: tuple) -> bool:
    fields = ours.to_series().struct.unnest()
    return all(same(fields[f], t) for f, t in zip(fields.columns, theirs))


def main() -> None:
    args = arguments(__doc__)
    df = make_frame(args.rows)
    col = {name: column(df[name]) for name in df.columns}
    percent = True
    # calc_future_ret_with_spread has no slippage: the spread takes its place.
    bar = (float(BAR_TERMS["init_cash"]), BAR_TERMS["multiplier"], BAR_TERMS["leverage"], 0.0, BAR_TERMS["c_rate"],
           BAR_TERMS["blowup"], percent)
    tick = (float(TICK_TERMS["init_cash"]), TICK_TERMS["multiplier"], TICK_TERMS["c_rate"], TICK_TERMS["blowup"],
            percent)

    def quotes(position):
        return (*col[position], *col["bid"], *col["ask"])

    def case(name, expr, theirs, agree=same_equity):
        return name, lambda: df.select(expr), theirs, agree

    print(f"{args.rows:,} rows, best of {args.repeat}")
    side_by_side([
        case("calc_future_ret_with_spread", kestrel.calc_future_ret_with_spread("frac", "open", "close", "spread", **BAR_TERMS),
             lambda: RULES.calc_future_ret(*col["frac"], *col["open"], *col["close"], *col["spread"], *bar)),
        case("calc_tick_future_ret lots", kestrel.calc_tick_future_ret("lots", "bid", "ask", signal_type="fix", **TICK_TERMS),
             lambda: RULES.calc_tick_future_ret(*quotes("lots"), *tick, True)),
        case("calc_tick_future_ret fraction", kestrel.calc_tick_future_ret("frac", "bid", "ask", signal_type="pct", **TICK_TERMS),
             lambda: RULES.calc_tick_future_ret(*quotes("frac"), *tick, False)),
        case("calc_tick_future_ret_full",
             kestrel.calc_tick_future_ret_full("lots", "bid", "ask", open_price_method="average", **TICK_TERMS),
             lambda: RULES.calc_tick_future_ret_full(*quotes("lots"), *tick), same_fields),
    ], args.rows, args.repeat)


if __name__ == "__main__":
    main()
