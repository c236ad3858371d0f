"""kestrel.walk_forward (10 folds) and kestrel.overfitting (16 blocks, 12,870 splits) of a
1,000-combination boll grid (10 windows x 10 open widths x 10 stop widths) over one instrument,
side by side with:

  (a) kestrel.sweep of the same grid: the analyses run it once with every path cut into
      segments, and should cost about as much;
  (b) the same analyses the way a user of a general library writes them: every combination's
      returns as a NumPy matrix (combinations x rows) built from kestrel.sweeps.paths, then per
      fold each combination's Sharpe ratio on the training window, the best, and the ranks on
      the test window; per split the metric of each combination in and out of sample from its
      blocks' sums, the in-sample best's out-of-sample rank and its logit (the reference of
      tests/python/models.py). The matrix is filled a slice of the grid at a time, so its side
      holds the matrix and one slice of paths, not every path's frame besides.

The matrix is combinations x rows x 8 bytes; past NUMPY_BYTES the NumPy side runs on fewer
combinations (every k-th of the grid: 200 at 10^6 rows), and kestrel is timed on that grid too
for the comparison with it. Before anything is timed, kestrel's choices, train scores, test ranks,
logits, pbo, slope, intercept and prob_oos_loss are checked against the NumPy side's (scores to
1e-12; --keep-going times them even where they disagree, and says so). The sides are timed alternately, best of a few rounds: wall time, CPU time beside. The
NumPy side's time is the matrix's plus the analysis's (the two timed apart, as both analyses
start from one matrix).

Peak memory: the high-water mark of the resident set while a side runs above the resident set
before it, each side in a fresh process (native memory included).

    PYTHONPATH=<build>/pkg python3 bench/bench_out_of_sample.py [--rows 100000,1000000] [--repeat R]
        [--no-memory] [--keep-going]

(About 4 minutes at 10^5 rows and 8 at 10^6 on two busy cores: the 10^6 sweeps of 1,000
combinations and the returns matrices from paths take most of it.)
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

import kestrel
from _record import _run, peak_above, peak_in_child, record

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from models import cscv_reference, path_returns, walk_forward_reference  # noqa: E402  (the tests' NumPy reference)

ACCOUNT = dict(init_cash=1_000_000, multiplier=10.0, leverage=1.0, slippage=0.01, c_rate=0.0003, blowup=True,
               commission_type="pct")
PERIODS_PER_YEAR = 252 * 48  # five-minute bars
FOLDS = 10
BLOCKS = 16
NUMPY_BYTES = 1.6e9  # the largest returns matrix the NumPy side builds
# The most combinations x rows, and the most combinations, of one call of paths while the NumPy
# side fills its matrix: a call over more combinations pays more per combination in its query.
SLICE_VALUES = 10**7
SLICE_COMBINATIONS = 100
TOLERANCE = 1e-12

PARAMS = [(w, 1.0 + 0.25 * o, 0.1 * s, None) for w in range(10, 110, 10) for o in range(10) for s in range(10)]


def grid(every: int = 1) -> dict:
    return {"params": PARAMS[::every], "delay_open": [False], "zscore": [True]}


def frame(rows: int, seed: int = 5) -> pl.DataFrame:
    """A random walk around 100 (0.1% a bar), each open a little off the close before it."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 1e-3, rows)))
    open_ = np.concatenate(([100.0], close[:-1])) * np.exp(rng.normal(0.0, 2e-4, rows))
    return pl.DataFrame({"open": open_, "close": close})


def windows(rows: int) -> tuple[int, int]:
    """Train and test lengths that make FOLDS folds: 30% of the rows to train the first, then
    FOLDS test windows to the end."""
    train = rows * 3 // 10
    return train, (rows - train) // FOLDS


RUN = dict(price="close", open="open", close="close", account=ACCOUNT, periods_per_year=PERIODS_PER_YEAR,
           progress=False)


def sweep(df: pl.DataFrame, g: dict) -> pl.DataFrame:
    return kestrel.sweep(df, "boll", g, **RUN)


def walk_forward(df: pl.DataFrame, g: dict) -> pl.DataFrame:
    train, test = windows(df.height)
    return kestrel.walk_forward(df, "boll", g, train=train, test=test, **RUN)


def overfitting(df: pl.DataFrame, g: dict) -> dict:
    return kestrel.overfitting(df, "boll", g, blocks=BLOCKS, **RUN)


def returns_matrix(df: pl.DataFrame, g: dict) -> np.ndarray:
    """Every combination's returns (combinations x rows - 1) from kestrel.sweeps.paths, a slice of
    the grid per call."""
    params = g["params"]
    out = np.empty((len(params), df.height - 1))
    step = max(1, min(SLICE_COMBINATIONS, SLICE_VALUES // df.height))
    for start in range(0, len(params), step):
        part = dict(g, params=params[start:start + step])
        runs = kestrel.sweeps.paths(df, "boll", part, price="close", open="open", close="close", account=ACCOUNT)
        equity = np.vstack([run["equity"].to_numpy() for run in runs])
        out[start:start + len(runs)] = path_returns(equity)
    return out


def numpy_walk_forward(returns: np.ndarray) -> list:
    rows = returns.shape[1] + 1
    train, test = windows(rows)
    return walk_forward_reference(returns, rows, train, test, "sharpe", PERIODS_PER_YEAR)


def numpy_cscv(returns: np.ndarray) -> dict:
    return cscv_reference(returns, BLOCKS, "sharpe")


# -- both sides agree ---------------------------------------------------------------------------

def near(got, expected) -> bool:
    if expected is None or (isinstance(expected, float) and math.isnan(expected)):
        return got is None or (isinstance(got, float) and math.isnan(got))
    return got is not None and abs(got - expected) <= TOLERANCE * max(1.0, abs(expected))


def check(df: pl.DataFrame, g: dict, returns: np.ndarray) -> None:
    folds, expected = walk_forward(df, g), numpy_walk_forward(returns)
    assert folds.height == len(expected) == FOLDS, (folds.height, len(expected))
    for row, (_, _, choice, score, rank) in zip(folds.iter_rows(named=True), expected):
        assert tuple(row["params"]) == g["params"][choice], f"fold {row['fold']}: another combination chosen"
        assert near(row["train_score"], score), f"fold {row['fold']}: train score {row['train_score']} != {score}"
        assert row["test_rank"] == rank, f"fold {row['fold']}: test rank {row['test_rank']} != {rank}"
    got, cscv = overfitting(df, g), numpy_cscv(returns)
    assert got["splits"] == cscv["splits"] == math.comb(BLOCKS, BLOCKS // 2)
    differ = [abs(a - b) for a, b in zip(got["logits"], cscv["logits"]) if abs(a - b) > TOLERANCE]
    assert not differ, f"overfitting: the logits of {len(differ)} of {got['splits']} splits differ, by up to {max(differ, default=0):.3g}"
    for name in ("pbo", "slope", "intercept", "prob_oos_loss"):
        assert near(got[name], cscv[name]), f"{name}: {got[name]} != {cscv[name]}"


# -- peak memory, each side in a fresh process ---------------------------------------------------

SIDES = {
    "sweep": sweep,
    "walk_forward": walk_forward,
    "overfitting": overfitting,
    "numpy_walk_forward": lambda df, g: numpy_walk_forward(returns_matrix(df, g)),
    "numpy_cscv": lambda df, g: numpy_cscv(returns_matrix(df, g)),
}


def measure(side: str, rows: int, every: int) -> None:
    """In a fresh process: print the side's peak above the resident set before it (bytes)."""
    df = frame(rows)
    SIDES[side](frame(2_000), grid(every))  # load the library and warm up first
    print(peak_above(lambda: SIDES[side](df, grid(every))))


def peak(side: str, rows: int, every: int):
    return peak_in_child(__file__, [side, rows, every], side)


# -- the comparison ------------------------------------------------------------------------------

def mb(n: float) -> str:
    return f"{n / 2**20:.0f} MB"


def timed(sides: dict, repeat: int) -> dict:
    best = {name: [math.inf, math.inf] for name in sides}
    for _ in range(repeat):
        for name, fn in sides.items():
            _run(fn, best[name])
    return best


def table(title: str, best: dict, peaks: dict, base: str, size: int) -> None:
    print(title)
    print(f"  {'':40}{'wall':>10}{'cpu':>10}{'/ ' + base:>24}{'peak memory':>13}{'/ input':>9}")
    for name, (wall, cpu) in best.items():
        p = peaks.get(name)
        shown = f"{mb(p):>13}{p / size:>9.1f}" if p is not None else f"{'-':>13}{'-':>9}"
        print(f"  {name:40}{wall * 1e3:>8.0f}ms{cpu * 1e3:>8.0f}ms{wall / best[base][0]:>24.2f}{shown}")


def compare(rows: int, repeat: int, memory: bool, keep_going: bool) -> None:
    df = frame(rows)
    size = df.estimated_size()
    full = grid()
    n = len(full["params"])
    every = max(1, math.ceil(n * rows * 8 / NUMPY_BYTES))
    small = grid(every)
    m = len(small["params"])

    # Both sides agree on the NumPy side's grid before anything is timed.
    returns = returns_matrix(df, small)
    try:
        check(df, small, returns)
    except AssertionError as fault:
        if not keep_going:
            raise
        print(f"  DISAGREE (timed all the same): {fault}")
    del returns

    # kestrel's analyses against the plain sweep of the full grid.
    ours = {"kestrel.sweep": lambda: sweep(df, full), "kestrel.walk_forward": lambda: walk_forward(df, full),
            "kestrel.overfitting": lambda: overfitting(df, full)}
    best = timed(ours, repeat)
    names = {"kestrel.sweep": "sweep", "kestrel.walk_forward": "walk_forward", "kestrel.overfitting": "overfitting"}
    peaks = {name: peak(side, rows, 1) for name, side in names.items()} if memory else {}
    table(f"boll: {n:,} combinations x {rows:,} rows ({mb(size)} in), {FOLDS} folds, {BLOCKS} blocks, "
          f"best of {repeat}", best, peaks, "kestrel.sweep", size)
    for name in ("kestrel.walk_forward", "kestrel.overfitting"):
        record(f"{name.split('.')[1]} boll {n} combinations", "kestrel.sweep", rows, tuple(best[name]),
               tuple(best["kestrel.sweep"]))

    # kestrel against the NumPy way on the NumPy side's grid.
    holder: dict = {}

    def matrix():
        holder["returns"] = None  # the last round's matrix is let go first
        holder["returns"] = returns_matrix(df, small)

    sides = {"kestrel.walk_forward": lambda: walk_forward(df, small),
             "kestrel.overfitting": lambda: overfitting(df, small),
             "NumPy: returns matrix from paths": matrix,
             "NumPy: walk-forward on the matrix": lambda: numpy_walk_forward(holder["returns"]),
             "NumPy: CSCV on the matrix": lambda: numpy_cscv(holder["returns"])}
    best = timed(sides, repeat)
    holder.clear()
    for analysis in ("walk-forward", "CSCV"):
        part = best[f"NumPy: {analysis} on the matrix"]
        whole = best["NumPy: returns matrix from paths"]
        best[f"NumPy {analysis} (matrix + analysis)"] = [whole[0] + part[0], whole[1] + part[1]]
    peaks = {}
    if memory:
        peaks = {"kestrel.walk_forward": peak("walk_forward", rows, every),
                 "kestrel.overfitting": peak("overfitting", rows, every),
                 "NumPy walk-forward (matrix + analysis)": peak("numpy_walk_forward", rows, every),
                 "NumPy CSCV (matrix + analysis)": peak("numpy_cscv", rows, every)}
    note = "" if m == n else f" (every {every}th of the grid: its returns matrix would take {mb(n * rows * 8)})"
    table(f"boll: {m:,} combinations{note} x {rows:,} rows, against NumPy", best, peaks, "kestrel.walk_forward",
          size)
    for ours_name, theirs_name in (("kestrel.walk_forward", "NumPy walk-forward (matrix + analysis)"),
                                   ("kestrel.overfitting", "NumPy CSCV (matrix + analysis)")):
        ratio = best[ours_name][0] / best[theirs_name][0]
        print(f"  {ours_name} / {theirs_name}: {ratio:.2f}")
        record(f"{ours_name.split('.')[1]} boll {m} combinations", "NumPy on the returns matrix from paths", rows,
               tuple(best[ours_name]), tuple(best[theirs_name]))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="100000,1000000", help="comma-separated row counts")
    parser.add_argument("--repeat", type=int, help="rounds (default: 2 up to 10^5 rows, 1 above)")
    parser.add_argument("--no-memory", action="store_true", help="leave out the peak memory")
    parser.add_argument("--keep-going", action="store_true", help="time the sides even where they disagree")
    args = parser.parse_args()
    print(f"polars {pl.__version__}, kestrel {kestrel.__version__}, numpy {np.__version__}; "
          f"POLARS_MAX_THREADS={pl.thread_pool_size()}")
    for rows in (int(r) for r in args.rows.split(",")):
        began = time.perf_counter()
        repeat = args.repeat or (2 if rows <= 100_000 else 1)
        compare(rows, repeat, not args.no_memory, args.keep_going)
        print(f"  ({time.perf_counter() - began:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
