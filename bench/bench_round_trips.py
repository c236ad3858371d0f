"""round_trips against to_trades on the same positions, 10 million rows, at three rates of change.

Both walk the position once and then read the time and price of the rows that change; round_trips
also pairs the fills into trips. Before anything is timed, the trips are checked against the
positions: their pnl adds up to the profit of the position row by row, and there is one trip per
row where the position's sign leaves 0 or flips. Each figure is the best of several alternating
runs.

    PYTHONPATH=<build>/pkg python3 bench/bench_round_trips.py [--rows N] [--repeat R]

What set the walks' constants (strategy/change_rows.h), on one core:
- at 10^6 rows (load about 5 on 2 cores, 2026-12-14) to_trades takes 0.56 ms at 0.1% changes,
  0.78 ms at 1% and 2.0 ms at 10%; round_trips 0.55, 0.90 and 3.2 ms. A hand-off to another
  thread costs some 20 to 50 us, so from 2^19 rows (kHalvesFromRows) each half's walk is well
  above it.
- a list of 4.4 million changes met some 1,500 to 3,000 fresh pages per call in blocks of 4096
  changes, and 315 to 490 in blocks of 2^16 (kChangeBlock).
"""

from __future__ import annotations

import numpy as np
import polars as pl

import kestrel
from _record import alternate, arguments, record, stepped_positions


def main() -> None:
    args = arguments(__doc__)
    rows = args.rows
    rng = np.random.default_rng(3)
    close = 3_000.0 * np.exp(np.cumsum(rng.normal(0.0, 2e-4, rows)))
    stamps = (pl.int_range(rows, eager=True).cast(pl.Int64) * 60_000_000_000).cast(pl.Datetime("ns"))
    trips = kestrel.round_trips("pos", "time", "close", multiplier=10.0)
    trades = kestrel.to_trades("pos", "time", "close")
    print(f"{rows:,} rows, best of {args.repeat}")
    print(f"{'changes':>8}{'round_trips':>14}{'to_trades':>12}{'ratio cpu':>11}{'ratio wall':>12}  trips / trades")
    for rate in (0.001, 0.01, 0.1):
        pos = stepped_positions(rng, rows, rate)
        df = pl.DataFrame({"pos": pos, "close": close, "time": stamps})

        got = df.select(trips).unnest("pos")
        profit = float(np.sum(pos[:-1] * np.diff(close))) * 10.0
        traded = float(np.sum(np.abs(np.diff(pos)) * close[1:])) * 10.0  # what rounding scales with
        assert abs(got["pnl"].sum() - profit) <= 1e-12 * traded + 1e-9, f"pnl does not add up at {rate:.1%}"
        sign = np.sign(pos)
        before = np.concatenate([[0.0], sign[:-1]])
        assert got.height == int(np.sum((sign != 0) & (sign != before))), f"trip count differs at {rate:.1%}"
        n_trades = df.select(trades).height

        a, b = alternate(lambda: df.select(trips), lambda: df.select(trades), args.repeat)
        record(f"round_trips {rate:.1%} changes", "to_trades on the same positions", rows, a, b)
        print(f"{rate:>8.1%}{a[1] * 1e3:>12.1f}ms{b[1] * 1e3:>10.1f}ms{a[1] / b[1]:>11.2f}{a[0] / b[0]:>12.2f}"
              f"  {got.height:,} / {n_trades:,}")


if __name__ == "__main__":
    main()
