"""What the benchmarks of bench/ share: one timer (the best of a few runs, or two sides timed
alternately), and handing each comparison to bench/run.py.

A benchmark script prints its own table as before; `record` also appends one JSON line per
comparison to the file named by KESTREL_BENCH_RECORD when run.py sets it.
"""

from __future__ import annotations

import argparse
import json
import os
import time

import numpy as np


def _run(fn, best: list):
    """Runs `fn` once, lowering best = [wall, cpu] to its times; returns its result."""
    w0, c0 = time.perf_counter(), time.process_time()
    result = fn()
    best[0] = min(best[0], time.perf_counter() - w0)
    best[1] = min(best[1], time.process_time() - c0)
    return result


def best_of(fn, repeat: int = 1, *, warm_up: bool = False):
    """Best (wall, cpu) seconds of `fn` over `repeat` runs, and its last result. The CPU time (all
    threads of the process) is the steadier figure on a shared machine; `warm_up` runs `fn` once
    untimed first (plugin load, allocator, caches)."""
    if warm_up:
        fn()
    best = [float("inf"), float("inf")]
    result = None
    for _ in range(repeat):
        result = _run(fn, best)
    return tuple(best), result


def best_wall(fn, repeat: int = 1, *, warm_up: bool = False) -> float:
    """The best wall-clock seconds of `fn` over `repeat` runs."""
    return best_of(fn, repeat, warm_up=warm_up)[0][0]


def alternate(ours, theirs, repeat: int):
    """Best (wall, cpu) seconds of each side over `repeat` rounds. Within a round the two sides run
    one after the other, so a change in the machine's load hits both rather than one."""
    best = [[float("inf"), float("inf")], [float("inf"), float("inf")]]
    for _ in range(repeat):
        for side, fn in enumerate((ours, theirs)):
            _run(fn, best[side])
    return tuple(best[0]), tuple(best[1])


def _status(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_above(fn) -> int:
    """How far the resident set rises above its level before `fn` at its highest while fn runs."""
    with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
        refs.write("5")  # resets the high-water mark to the current resident set
    before = _status("VmRSS")
    fn()
    return _status("VmHWM") - before


def peak_in_child(script: str, arguments: list, what: str):
    """The peak that ``script --measure *arguments`` prints (its last line, bytes), measured in a
    fresh process whose allocator holds nothing freed by an earlier run; None (and a note) when
    it fails. Not getrusage's maxrss: Linux carries the parent's peak over into the child it
    starts."""
    import subprocess
    import sys
    from pathlib import Path

    done = subprocess.run([sys.executable, script, "--measure", *map(str, arguments)], capture_output=True,
                          text=True, cwd=Path(script).resolve().parent)
    if done.returncode != 0:
        print(f"  peak memory of {what} not measured: {done.stderr.strip().splitlines()[-1:]}")
        return None
    return int(done.stdout.strip().splitlines()[-1])


def record(expression: str, anchor: str, rows: int, ours, theirs) -> None:
    """Note one comparison for run.py. `ours` and `theirs` are seconds, or (wall, cpu) pairs."""
    path = os.environ.get("KESTREL_BENCH_RECORD")
    if not path:
        return
    ours = ours if isinstance(ours, tuple) else (ours, None)
    theirs = theirs if isinstance(theirs, tuple) else (theirs, None)
    # The machine's load (1-minute average) when the comparison ends: a wall-time ratio taken
    # beside other work says less than one taken on a quiet machine.
    line = {"expression": expression, "anchor": anchor, "rows": rows,
            "ours_wall": ours[0], "ours_cpu": ours[1], "theirs_wall": theirs[0], "theirs_cpu": theirs[1],
            "load": os.getloadavg()[0]}
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(line) + "\n")


def stepped_positions(rng, rows: int, rate: float):
    """A position that changes on about `rate` of the rows, between -1 and 1 in steps of 0.25."""
    changes = rng.random(rows) < rate
    levels = rng.integers(-4, 5, rows) * 0.25
    return levels[np.maximum.accumulate(np.where(changes, np.arange(rows), 0))]


# -- comparing with the reference models, as the account benchmarks do -------------------------

def arguments(doc: str, rows: int = 10_000_000, repeat: int = 5):
    """--rows and --repeat of a benchmark script."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--rows", type=int, default=rows)
    parser.add_argument("--repeat", type=int, default=repeat)
    return parser.parse_args()


def column(s):
    """(values, valid) arrays of a Series, as the reference models read a column (a null's value
    is 0)."""
    return s.fill_null(0.0).to_numpy(), s.is_not_null().to_numpy()


def side_by_side(cases, rows: int, repeat: int) -> None:
    """Each case is (name, ours, theirs, agree): both sides run once first (numba compiles there)
    and must agree, agree(ours(), theirs()), before they are timed alternately; one table line
    and one record each."""
    print(f"{'':30}{'kestrel':>12}{'numba':>12}{'kestrel/numba':>16}")
    for name, ours, theirs, agree in cases:
        assert agree(ours(), theirs()), f"{name} differs from the numba replay"
        a, b = alternate(ours, theirs, repeat)
        record(name, "numba loop", rows, a, b)
        print(f"{name:30}{a[0] * 1e3:>10.1f}ms{b[0] * 1e3:>10.1f}ms{a[0] / b[0]:>16.2f}")
