"""kestrel.martingale, kestrel.fix_time and kestrel.prob_threshold on 10 million rows, each side
by side with the tests' reference model of the same rule (tests/python/models.py) compiled with
numba: one plain loop, what a researcher would write otherwise.

  martingale      a random-walk price; the rolling standard deviation's running sums and the
                  betting rule in one loop
  fix_time        a random normal score, default position map, hold 10 rows
  prob_threshold  a random uniform probability, thresholds (0.6, 0.5, 0.4, 0.5), up to 5 hands

Both sides must agree bit for bit (the "identical" column). The two are run in alternation and
the best of each is kept; on a shared machine the CPU-time ratio is the steadier one.

Run: PYTHONPATH=<build>/pkg python3 bench/bench_sizing_strategies.py [rows]
"""

from __future__ import annotations

import sys
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from _record import alternate, record

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from models import FLOAT_EDGES, NO_FILTERS, rules  # noqa: E402  (the reference models the tests use)

RULES = rules(lambda fn: numba.njit(fn, inline="always"))  # one loop, as written by hand

# martingale
N, STEP, INIT_POS, POS_MUL, TAKE_PROFIT, B = 20, 5, 0.1, 2.0, 1.0, 1.0
# fix_time
HOLD = 10
# prob_threshold
THRESHOLDS, PER_HAND, MAX_HAND = (0.6, 0.5, 0.4, 0.5), 1.0, 5.0


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    repeat = 7
    rng = np.random.default_rng(42)
    df = pl.DataFrame(
        {
            "close": 100.0 + np.cumsum(rng.normal(0.0, 0.1, size=rows)),
            "score": rng.normal(0.0, 1.0, size=rows),
            "p_up": rng.uniform(0.0, 1.0, size=rows),
        }
    )
    close, score, p_up = (df[c].to_numpy() for c in ("close", "score", "p_up"))
    valid = np.ones(rows, dtype=np.bool_)
    edges = np.array([FLOAT_EDGES[0], -1.5, 1.5, FLOAT_EDGES[1]])
    positions = np.array([-1.0, 0.0, 1.0])

    cases = [
        (
            "martingale",
            kestrel.martingale("close", n=N, step=STEP, init_pos=INIT_POS, pos_mul=POS_MUL,
                               take_profit=TAKE_PROFIT, b=B),
            lambda: RULES.martingale(close, valid, NO_FILTERS, N, STEP, INIT_POS, False, 0.0, POS_MUL, TAKE_PROFIT, B),
        ),
        (
            "fix_time",
            kestrel.fix_time("score", n=HOLD, extend_time=False),
            lambda: RULES.fix_time(score, valid, NO_FILTERS, HOLD, False, edges, positions),
        ),
        (
            "prob_threshold",
            kestrel.prob_threshold("p_up", thresholds=THRESHOLDS, per_hand=PER_HAND, max_hand=MAX_HAND),
            lambda: RULES.prob_threshold(p_up, valid, NO_FILTERS, *THRESHOLDS, PER_HAND, MAX_HAND),
        ),
    ]
    print(f"rows: {rows:,}; best of {repeat}")
    print(f"  {'':16}{'kestrel ms':>11}{'numba ms':>10}{'wall ratio':>12}{'cpu ratio':>11}  identical  changes")
    for name, expr, numba_fn in cases:
        numba_fn()  # compile before timing
        got = df.select(expr).to_series().to_numpy()
        expected = numba_fn()
        same = np.array_equal(got, expected)
        assert same, f"{name}: kestrel and numba disagree"
        t_k, t_n = alternate(lambda: df.select(expr), numba_fn, repeat)
        record(name, "numba loop", rows, t_k, t_n)
        changes = int(np.count_nonzero(np.diff(expected)))
        print(f"  {name:16}{t_k[0] * 1e3:11.1f}{t_n[0] * 1e3:10.1f}{t_k[0] / t_n[0]:12.2f}{t_k[1] / t_n[1]:11.2f}"
              f"  {str(same):9}  {changes:,}")


if __name__ == "__main__":
    main()
