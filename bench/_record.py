"""What the benchmarks of bench/ share: timing two sides alternately, and handing each comparison to
bench/run.py.

A benchmark script prints its own table as before; `record` also appends one JSON line per
comparison to the file named by KESTREL_BENCH_RECORD when run.py sets it.
"""

from __future__ import annotations

import json
import os
import time


def alternate(ours, theirs, repeat: int):
    """Best (wall, cpu) seconds of each side over `repeat` rounds. Within a round the two sides run
    one after the other, so a change in the machine's load hits both rather than one."""
    best = [[float("inf"), float("inf")], [float("inf"), float("inf")]]
    for _ in range(repeat):
        for side, fn in enumerate((ours, theirs)):
            w0, c0 = time.perf_counter(), time.process_time()
            fn()
            best[side][0] = min(best[side][0], time.perf_counter() - w0)
            best[side][1] = min(best[side][1], time.process_time() - c0)
    return tuple(best[0]), tuple(best[1])


def record(expression: str, anchor: str, rows: int, ours, theirs) -> None:
    """Note one comparison for run.py. `ours` and `theirs` are seconds, or (wall, cpu) pairs."""
    path = os.environ.get("KESTREL_BENCH_RECORD")
    if not path:
        return
    ours = ours if isinstance(ours, tuple) else (ours, None)
    theirs = theirs if isinstance(theirs, tuple) else (theirs, None)
    line = {"expression": expression, "anchor": anchor, "rows": rows,
            "ours_wall": ours[0], "ours_cpu": ours[1], "theirs_wall": theirs[0], "theirs_cpu": theirs[1]}
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(line) + "\n")
