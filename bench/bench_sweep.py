"""kestrel.sweep: a 1,000-combination grid of each strategy with a native sweep (for the band
strategies 10 windows x 10 open widths x 10 stop widths) over one instrument, positions, equity
and the statistics summary of every combination, side by side with the same loop in numba over
the combinations:

  (a) one core: the tests' reference models of the strategy and the account
      (tests/python/models.py) and the summary below, one combination after the other;
  (b) all cores: the same loop with ``prange`` over the combinations.

Both anchors start from the frame and end with a frame of the same columns (the grid's keywords,
then the statistics), so they pay the same round trip as kestrel. Before anything is timed the
anchor is checked against the plain loop of single kestrel queries (models.sweep_reference) on a
slice of the grid, and kestrel.sweep against the anchor on the whole grid (statistics to 1e-9:
the summary's mean and deviation are summed in another order). The sides are then timed
alternately, best of a few rounds: wall time (what a researcher waits for), CPU time beside.

Then peak memory (native memory included), against the input's size: the high-water mark of the
resident set during a sweep above the resident set before it (/proc/self/clear_refs resets the
mark). kestrel's is measured in a fresh process; the anchors' on their first run at that size, in
this process.

Until kestrel.sweep exists, its side is skipped and only the anchors run.

With --million, instead: a grid of a million boll combinations over 100 rows, where the work
is the grid's (its checks, the calls, the table) more than the rows', timed once in a fresh
process with its peak memory above the resident set before it.

    PYTHONPATH=<build>/pkg python3 bench/bench_sweep.py [--rows 100000,1000000] [--repeat R]
        [--strategies boll,martingale,...] [--no-memory] [--million]

The strategies are kestrel's own list (kestrel.strategies.strategy_names) less any without a
native sweep. fix_time reads a score column (the close's moves in units of their deviation) and
prob_threshold a probability (the logistic of that score); the others read the close.
"""

from __future__ import annotations

import argparse
import math
import subprocess
import sys
import time
from pathlib import Path

import numba
import numpy as np
import polars as pl

import kestrel
from kestrel.strategies import strategy_names
from _record import _run, peak_above, peak_in_child, record

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from models import FLOAT_EDGES, grid_combinations, rules, sweep_reference  # noqa: E402  (the tests' models)

RULES = rules(lambda fn: numba.njit(fn, inline="always"))  # one loop, as written by hand
# numba reads module-level functions, not a namespace's attributes.
boll, delay_boll, auto_boll, auto_tangqian = RULES.boll, RULES.delay_boll, RULES.auto_boll, RULES.auto_tangqian
martingale, fix_time, prob_threshold = RULES.martingale, RULES.fix_time, RULES.prob_threshold
calc_future_ret = RULES.calc_future_ret

ACCOUNT = dict(init_cash=1_000_000, multiplier=10.0, leverage=1.0, slippage=0.01, c_rate=0.0003, blowup=True,
               commission_type="pct")
PERIODS_PER_YEAR = 252 * 48  # five-minute bars
STATISTICS = ("total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown", "max_drawdown_duration",
              "calmar", "exposure", "turnover")
WINDOWS = [10 * k for k in range(1, 11)]
OPEN_WIDTHS = [1.0 + 0.25 * k for k in range(10)]
STOP_WIDTHS = [0.1 * k for k in range(10)]
SIGNALS = dict(long_signal=1.0, short_signal=-1.0, close_signal=0.0)
# auto_boll's and auto_tangqian's default sizing: the last 3 trades, bands (-4, -2, 2).
SIZING_EXT = np.array([-(2**31), -4, -2, 2, 2**31 - 1], dtype=np.int64)
SIZING_FACTORS = np.array([1.0, 0.75, 0.5, 0.25])
SIZING_K = 3
# The column each strategy reads (the close where not named).
DRIVE = {"fix_time": "score", "prob_threshold": "prob"}
LOW, HIGH = FLOAT_EDGES


def native_strategies() -> list:
    """kestrel's strategies that have a native sweep, in the package's order."""
    return [name for name in strategy_names() if hasattr(kestrel, f"sweep_{name}")]


def drive(strategy: str) -> str:
    return DRIVE.get(strategy, "close")


def grid(strategy: str) -> dict:
    """The strategy's grid: params over windows x open widths x stop widths, the rest fixed."""
    triples = [(w, o, s) for w in WINDOWS for o in OPEN_WIDTHS for s in STOP_WIDTHS]
    if strategy == "boll":
        return {"params": [(*t, None) for t in triples], "delay_open": [False], "zscore": [True],
                **{k: [v] for k, v in SIGNALS.items()}}
    if strategy == "auto_boll":
        return {"params": triples, "delay_open": [False], **{k: [v] for k, v in SIGNALS.items()}}
    if strategy == "delay_boll":
        # The delay level halfway between the stop and the open width (they nest), no chase.
        return {"params": [(w, o, s, (o + s) / 2, None) for w, o, s in triples], **{k: [v] for k, v in SIGNALS.items()}}
    if strategy == "martingale":
        return {"n": WINDOWS, "init_pos": [0.05 * k for k in range(1, 11)], "pos_mul": [2.0],
                "take_profit": [0.25 * k for k in range(1, 11)], "b": [1.0]}
    if strategy == "fix_time":
        # Symmetric maps: long above the bound, short below its negative.
        return {"n": list(range(1, 51)), "pos_map": [([-b, b], [-1.0, 0.0, 1.0]) for b in OPEN_WIDTHS[:10]],
                "extend_time": [False, True]}
    if strategy == "prob_threshold":
        # (long_open, long_stop) and their mirror images about 0.5 for the short side.
        levels = [(0.55 + 0.04 * o, 0.5 + 0.04 * o - 0.05 * (s + 1)) for o in range(10) for s in range(10)]
        return {"thresholds": [(lo, ls, 1.0 - lo, 1.0 - ls) for lo, ls in levels],
                "per_hand": [0.1 * k for k in range(1, 11)], "max_hand": [1.0]}
    return {"params": triples, **{k: [v] for k, v in SIGNALS.items()}}


def frame(rows: int, seed: int = 5) -> pl.DataFrame:
    rng = np.random.default_rng(seed)
    close = 3_000.0 * np.exp(np.cumsum(rng.normal(0.0, 1e-3, rows)))
    open_ = np.concatenate(([3_000.0], close[:-1])) * np.exp(rng.normal(0.0, 2e-4, rows))
    score = np.concatenate(([0.0], np.diff(np.log(close)) / 1e-3))
    return pl.DataFrame({"open": open_, "close": close, "score": score, "prob": 1.0 / (1.0 + np.exp(-score))})


# -- the anchor: one numba loop over the combinations ------------------------------------------

@numba.njit(inline="always")
def summarize(equity, pos, periods_per_year, risk_free, out):
    """kestrel.stats.summary of a column without nulls, with periods_per_year, into out[0:10]
    (NaN where the summary gives null; the drawdown's duration in rows)."""
    n = equity.shape[0]
    first, last = equity[0], equity[n - 1]
    rf = risk_free / periods_per_year
    count, total, lowest, peak, worst = 0, 0.0, equity[0], equity[0], math.inf
    for i in range(n):
        v = equity[i]
        lowest = min(lowest, v)
        peak = max(peak, v)
        worst = min(worst, v / peak)
        if i and equity[i - 1] > 0.0:
            count += 1
            total += v / equity[i - 1] - 1.0
    mean = total / count if count else math.nan
    squares, downside = 0.0, 0.0
    for i in range(1, n):
        if equity[i - 1] > 0.0:
            r = equity[i] / equity[i - 1] - 1.0
            squares += (r - mean) * (r - mean)
            below = min(r - rf, 0.0)
            downside += below * below
    std = math.sqrt(squares / (count - 1)) if count > 1 else math.nan
    downside = math.sqrt(downside / count) if count else math.nan
    root = math.sqrt(periods_per_year)
    growth = last / first if first > 0.0 else math.nan
    years = (n - 1) / periods_per_year
    if growth != growth:
        cagr = math.nan
    elif lowest <= 0.0:
        cagr = -1.0
    else:
        cagr = growth ** (1.0 / years) - 1.0 if years > 0.0 else math.nan
    drawdown = worst - 1.0 if first > 0.0 else math.nan
    # The longest stretch from a row at its running peak to the next one, or to the last row.
    longest, since, top = 0, 0, -math.inf
    for i in range(n):
        if equity[i] >= top:
            top = equity[i]
            if i - since > 1:
                longest = max(longest, i - since)
            since = i
    longest = max(longest, n - 1 - since)
    held, moved = 0, 0.0
    for i in range(n):
        if pos[i] != 0.0:
            held += 1
        if i:
            moved += abs(pos[i] - pos[i - 1])
    out[0] = growth - 1.0
    out[1] = cagr
    out[2] = std * root
    out[3] = (mean - rf) / std * root if std != 0.0 else math.nan
    out[4] = (mean - rf) / downside * root if downside != 0.0 else math.nan
    out[5] = drawdown
    out[6] = longest
    out[7] = cagr / -drawdown if drawdown != 0.0 else math.nan
    out[8] = held / n
    out[9] = moved / years if years > 0.0 else math.nan


def signal_of(strategy: str):
    """The strategy's positions from (prices, valid, params row), as a compiled function."""
    if strategy == "boll":
        def signal(x, ok, p):
            w = int(p[0])
            return boll(x, ok, np.zeros((4, 0), np.int8), w, w // 2, p[1], p[2], math.nan, False, True, 1.0, -1.0,
                        0.0)
    elif strategy == "delay_boll":
        def signal(x, ok, p):
            w = int(p[0])
            return delay_boll(x, ok, np.zeros((4, 0), np.int8), w, w // 2, p[1], p[2], p[3], math.nan, 1.0, -1.0,
                              0.0)
    elif strategy == "auto_boll":
        def signal(x, ok, p):
            w = int(p[0])
            return auto_boll(x, ok, np.zeros((4, 0), np.int8), w, w // 2, p[1], p[2], SIZING_EXT, SIZING_FACTORS,
                             SIZING_K, False, 1.0, -1.0, 0.0)
    elif strategy == "auto_tangqian":
        def signal(x, ok, p):
            w = int(p[0])
            return auto_tangqian(x, ok, np.zeros((4, 0), np.int8), w, w // 2, p[1], p[2], SIZING_EXT,
                                 SIZING_FACTORS, SIZING_K, 1.0, -1.0, 0.0, np.zeros(0, np.bool_))
    elif strategy == "martingale":
        def signal(x, ok, p):
            return martingale(x, ok, np.zeros((4, 0), np.int8), int(p[0]), 1, p[1], False, 0.0, p[2], p[3], p[4])
    elif strategy == "fix_time":
        def signal(x, ok, p):
            return fix_time(x, ok, np.zeros((4, 0), np.int8), int(p[0]), p[2] != 0.0,
                            np.array([LOW, -p[1], p[1], HIGH]), np.array([-1.0, 0.0, 1.0]))
    else:
        def signal(x, ok, p):
            return prob_threshold(x, ok, np.zeros((4, 0), np.int8), p[0], p[1], p[2], p[3], p[4], p[5])
    return numba.njit(signal, inline="always")


def params_row(strategy: str, combination: dict) -> list:
    """A combination's numbers in the order its signal function reads them."""
    c = combination
    if strategy == "martingale":
        return [c["n"], c["init_pos"], c["pos_mul"], c["take_profit"], c["b"]]
    if strategy == "fix_time":
        return [c["n"], c["pos_map"][0][1], float(c["extend_time"])]
    if strategy == "prob_threshold":
        return [*c["thresholds"], c["per_hand"], c["max_hand"]]
    # (window, open, stop) and delay_boll's delay level (boll's exit level is None here).
    return [v for v in c["params"][:4] if v is not None]


def combinations_loop(strategy: str, parallel: bool):
    """The loop over the combinations; prange spreads them over the cores when `parallel`."""
    signal = signal_of(strategy)

    @numba.njit(parallel=parallel)
    def loop(open_, close, drive, params, init_cash, multiplier, leverage, slippage, c_rate, blowup, percent,
             periods_per_year, risk_free):
        rows = close.shape[0]
        ok = np.ones(rows, np.bool_)
        no_spread, no_spread_ok = np.zeros(0), np.zeros(0, np.bool_)
        out = np.empty((params.shape[0], 10))
        for c in numba.prange(params.shape[0]):
            held = signal(drive, ok, params[c])
            pos = np.empty(rows)
            pos[0] = 0.0  # decided at a close, traded at the next open
            pos[1:] = held[:-1]
            equity = calc_future_ret(pos, ok, open_, ok, close, ok, no_spread, no_spread_ok, init_cash, multiplier,
                                     leverage, slippage, c_rate, blowup, percent)
            summarize(equity, pos, periods_per_year, risk_free, out[c])
        return out

    return loop


LOOPS: dict = {}  # (strategy, parallel) -> the loop, compiled on first use


def keyword_columns(combinations: list[dict]) -> list[pl.Series]:
    keys = list(dict.fromkeys(k for c in combinations for k in c))
    return [pl.Series(k, [list(c[k]) if isinstance(c[k], tuple) else c[k] for c in combinations], strict=False)
            for k in keys]


def anchor(df: pl.DataFrame, strategy: str, combinations: list[dict], *, parallel: bool) -> pl.DataFrame:
    """The numba loop from the frame to a frame of the keywords and the statistics."""
    params = np.array([[float(v) for v in params_row(strategy, c)] for c in combinations])
    a = ACCOUNT
    key = (strategy, parallel)
    if key not in LOOPS:
        LOOPS[key] = combinations_loop(strategy, parallel)
    out = LOOPS[key](df["open"].to_numpy(), df["close"].to_numpy(), df[drive(strategy)].to_numpy(), params,
                          float(a["init_cash"]), a["multiplier"], a["leverage"], a["slippage"], a["c_rate"],
                          a["blowup"], a["commission_type"] == "pct", float(PERIODS_PER_YEAR), 0.0)
    statistics = [pl.Series(name, out[:, k]).fill_nan(None) for k, name in enumerate(STATISTICS)]
    statistics[6] = statistics[6].cast(pl.Int64)
    return pl.DataFrame([*keyword_columns(combinations), *statistics])


def ours(df: pl.DataFrame, strategy: str, grid_: dict) -> pl.DataFrame:
    return kestrel.sweep(df, strategy, grid_, price=drive(strategy), open="open", close="close", account=ACCOUNT,
                         periods_per_year=PERIODS_PER_YEAR, progress=False)


def agree(got: pl.DataFrame, expected: pl.DataFrame, what: str) -> None:
    """Same columns and keywords; statistics equal to 1e-9 (both null, or both numbers)."""
    assert got.columns == expected.columns, f"{what}: columns {got.columns} != {expected.columns}"
    for name in expected.columns:
        a, b = got[name].to_list(), expected[name].to_list()
        if name not in STATISTICS:
            assert a == b, f"{what}: column {name} differs"
            continue
        for row, (x, y) in enumerate(zip(a, b)):
            same = (x is None and y is None) or (
                x is not None and y is not None and math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-12))
            assert same, f"{what}: {name} of row {row}: {x!r} != {y!r}"


def check_anchor(strategy: str) -> None:
    """The numba loop against the loop of single kestrel queries, on a slice of the grid."""
    df = frame(5_000, seed=9)
    combinations = grid_combinations(grid(strategy))[::97]
    expected = sweep_reference(df, strategy, combinations, price=drive(strategy), open="open", close="close",
                               account=ACCOUNT, periods_per_year=PERIODS_PER_YEAR)
    for parallel in (False, True):
        agree(anchor(df, strategy, combinations, parallel=parallel), expected, f"{strategy} anchor")


# -- peak memory, each run in a fresh process ---------------------------------------------------

def measure(strategy: str, rows: int) -> None:
    """In a fresh process, whose allocator holds nothing freed by an earlier run: print the
    sweep's peak above the resident set before it (bytes)."""
    df = frame(rows)
    ours(frame(1_000), strategy, grid(strategy))  # load the library and warm up first
    print(peak_above(lambda: ours(df, strategy, grid(strategy))))


def million_grid() -> dict:
    """10^6 boll combinations: 10^4 (window, open width, stop width) triples x 5 min_periods x 2
    delay_open x 10 long signals."""
    params = [(w, 1.0 + 0.1 * o, 0.05 * s, None) for w in range(5, 55) for o in range(20) for s in range(10)]
    return {"params": params, "min_periods": [None, 2, 3, 4, 5], "delay_open": [False, True], "zscore": [True],
            "long_signal": [1.0 - 0.05 * k for k in range(10)]}


def measure_million(rows: int) -> None:
    """In a fresh process: print the million-combination sweep's wall time (s) and its peak
    above the resident set before it (bytes)."""
    df = frame(rows)
    ours(df, "boll", grid("boll"))  # load the library and warm up first
    began = time.perf_counter()
    peak = peak_above(lambda: ours(df, "boll", million_grid()))
    print(time.perf_counter() - began, peak)


def million(rows: int = 100) -> None:
    done = subprocess.run([sys.executable, __file__, "--measure-million", str(rows)], capture_output=True, text=True,
                          cwd=HERE, check=True)
    wall, peak = done.stdout.split()
    print(f"boll: 1,000,000 combinations x {rows} rows: {float(wall):.1f} s wall, peak {mb(int(peak))} above the "
          "resident set before it")


def kestrel_peak(strategy: str, rows: int):
    return peak_in_child(__file__, [strategy, rows], "kestrel.sweep")


# -- the comparison ----------------------------------------------------------------------------

def mb(n: float) -> str:
    return f"{n / 2**20:.1f} MB"


def compare(strategy: str, rows: int, repeat: int, memory: bool, have_sweep: bool) -> None:
    df = frame(rows)
    grid_ = grid(strategy)
    combinations = grid_combinations(grid_)
    sides = {"numba, one core": lambda: anchor(df, strategy, combinations, parallel=False),
             f"numba prange, {numba.get_num_threads()} cores": lambda: anchor(df, strategy, combinations,
                                                                                parallel=True)}
    # The anchors' peaks on their first run at this size, before the timed runs reuse the memory.
    peaks = {name: peak_above(fn) if memory else None for name, fn in sides.items()}
    if have_sweep:
        expected = sides["numba, one core"]()
        agree(ours(df, strategy, grid_), expected, f"kestrel.sweep {strategy}")
        sides = {"kestrel.sweep": lambda: ours(df, strategy, grid_), **sides}
        peaks["kestrel.sweep"] = kestrel_peak(strategy, rows) if memory else None
    best = {name: [math.inf, math.inf] for name in sides}
    for _ in range(repeat):
        for name, fn in sides.items():
            _run(fn, best[name])
    size = df.estimated_size()
    print(f"{strategy}: {len(combinations):,} combinations x {rows:,} rows ({mb(size)} in), best of {repeat}")
    print(f"  {'':26}{'wall':>10}{'cpu':>10}{'kestrel/side (wall)':>21}{'peak memory':>14}{'/ input':>9}")
    for name, (wall, cpu) in best.items():
        relative = f"{best['kestrel.sweep'][0] / wall:.2f}" if have_sweep else "-"
        peak = peaks[name]
        shown = f"{mb(peak):>14}{peak / size:>9.1f}" if peak is not None else f"{'-':>14}{'-':>9}"
        print(f"  {name:26}{wall * 1e3:>8.0f}ms{cpu * 1e3:>8.0f}ms{relative:>21}{shown}")
        if have_sweep and name != "kestrel.sweep":
            # Wall time alone: the prange side's CPU time is that of every core.
            record(f"sweep {strategy} {len(combinations)} combinations", name, rows, best["kestrel.sweep"][0], wall)
    if not have_sweep:
        print("  kestrel.sweep: not in this build, skipped")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        measure(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--measure-million":
        measure_million(int(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="100000,1000000", help="comma-separated row counts")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--strategies", default=",".join(native_strategies()),
                        help="comma-separated strategies (default: every one with a native sweep)")
    parser.add_argument("--no-memory", action="store_true", help="leave out the peak memory")
    parser.add_argument("--million", action="store_true",
                        help="only the grid of a million combinations over 100 rows")
    args = parser.parse_args()
    if args.million:
        million()
        return
    have_sweep = hasattr(kestrel, "sweep")
    strategies = args.strategies.split(",")
    print(f"polars {pl.__version__}, kestrel {kestrel.__version__}, numba {numba.__version__}; "
          f"POLARS_MAX_THREADS={pl.thread_pool_size()}, numba threads {numba.get_num_threads()}")
    for strategy in strategies:
        check_anchor(strategy)
    print("the numba anchors agree with the loop of single kestrel queries")
    for rows in (int(r) for r in args.rows.split(",")):
        for strategy in strategies:
            began = time.perf_counter()
            compare(strategy, rows, args.repeat, not args.no_memory, have_sweep)
            print(f"  ({time.perf_counter() - began:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
