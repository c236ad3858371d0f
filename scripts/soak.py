#!/usr/bin/env python3
"""Soak: many mixed calls through real Polars, watching the process's resident memory.

Successes and failures are interleaved in a fixed pseudo-random order: every expression on
multi-chunk frames, literals broadcast, keyword values of the wrong kind, a zero window and an
unknown name sent through the raw plugin call (past the Python checks), inputs of the wrong type
and of mismatched lengths. Every success must equal the first result of its kind and every
failure must raise the error of its kind, so a soak that drifts into wrong answers fails too.

The resident set size is read from /proc/self/statm every ``--sample`` calls. The growth from the
end of the warm-up (when Polars' and the allocator's caches have filled) to the end is reported
with its least-squares slope in bytes per call; the script exits 1 when the growth exceeds
``--threshold-mib`` (default 8 MiB). Why 8 MiB: each kind of call is about 1/14 of the calls, so
over the 90,000 calls after the warm-up a kind is made about 6,400 times; the smallest leak that
matters, one record wrapping a result (an ArrowArray or ArrowSchema plus its private data, some
200 bytes with allocator overhead), left behind by a single kind, adds 6,400 x 200 B = 1.2 MiB,
and one leaked result chunk (256 rows x 9 B = 2.3 KiB) adds 15 MiB. A sound build grows by about
0.4 MiB over those calls (about 3 bytes per call, mostly Polars' lazy engine, which grows as much
on a query without this library), so 8 MiB flags any per-call leak of a result chunk in any kind,
and a record leak in several kinds at once, without tripping on that drift or allocator noise.

    PYTHONPATH=build/dev/pkg python3 scripts/soak.py [--calls 100000]
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
from datetime import datetime, timedelta
from typing import Callable, List, Optional, Tuple, Type

import polars as pl

import kestrel
from kestrel._plugin import call

PAGE = os.sysconf("SC_PAGE_SIZE")
ROWS = 256


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def frames() -> Tuple[pl.DataFrame, pl.DataFrame]:
    """A frame in three chunks per column (one chunk a slice), and a small one-chunk frame."""
    rng = random.Random(7)
    level, price, pos = 100.0, [], []
    for i in range(ROWS):
        level += rng.gauss(0.0, 1.0)
        price.append(level)
        pos.append(float((i // 17) % 3 - 1))
    t0 = datetime(2024, 1, 1)
    full = pl.DataFrame({
        "x": [None if i % 31 == 3 else p for i, p in enumerate(price)],
        "pos": pos,
        "open": price,
        "close": [p + 0.25 for p in price],
        "t": pl.datetime_range(t0, t0 + timedelta(minutes=ROWS - 1), "1m", eager=True),
        "flag": [i % 40 == 0 for i in range(ROWS)],
        "s": [f"{p:.3f}" for p in price],
    })
    head, tail = full.head(100), full.slice(90, ROWS - 90).slice(10)
    chunked = pl.concat([head, tail.head(60), tail.slice(60)], rechunk=False)
    assert chunked.n_chunks() == 3 and chunked.height == ROWS
    return chunked, full.head(20)


class Kind:
    """One kind of call: what it evaluates, and the error it must raise (None: it succeeds)."""

    def __init__(self, name: str, run: Callable[[], pl.DataFrame], error: Optional[Type[BaseException]] = None,
                 message: str = ""):
        self.name, self.run, self.error, self.message = name, run, error, message
        self.reference: Optional[pl.DataFrame] = None
        self.count = 0

    def once(self) -> Optional[str]:
        """Makes the call; returns what went wrong, if anything."""
        self.count += 1
        try:
            out = self.run()
        except Exception as e:  # noqa: BLE001 - every failure is compared with the expected one
            if self.error is None or not isinstance(e, self.error) or self.message not in str(e):
                return f"{type(e).__name__}: {str(e)[:300]}"
            return None
        if self.error is not None:
            return f"expected {self.error.__name__}, got a result"
        if self.reference is None:
            self.reference = out
        elif not out.equals(self.reference):
            return "result differs from the first one"
        return None


def kinds(df: pl.DataFrame, small: pl.DataFrame) -> List[Kind]:
    boll = dict(params=(20, 1.0, 2.5, None), delay_open=False, zscore=True, long_signal=1.0, short_signal=-1.0,
                close_signal=0.0)
    future = dict(init_cash=1_000_000, multiplier=10.0, leverage=1.0, slippage=0.1, c_rate=0.0003, blowup=False,
                  commission_type="pct")
    compute = pl.exceptions.ComputeError
    return [
        Kind("rolling_zscore", lambda: df.select(kestrel.rolling_zscore("x", 20))),
        Kind("rolling_zscore lazy", lambda: df.lazy().select(kestrel.rolling_zscore("open", 5, min_periods=2)).collect()),
        Kind("boll", lambda: df.select(kestrel.boll("x", **boll))),
        Kind("boll with filters", lambda: df.select(kestrel.boll("x", **boll, filters=("flag", "flag", "flag", "flag")))),
        Kind("calc_future_ret", lambda: df.select(kestrel.calc_future_ret("pos", "open", "close", **future))),
        Kind("calc_future_ret, literal price", lambda: small.select(
            kestrel.calc_future_ret("pos", pl.lit(100.0), "close", **future))),
        Kind("to_trades", lambda: df.select(kestrel.to_trades("pos", "t", "close", "open"))),
        Kind("rolling_zscore of text", lambda: df.select(kestrel.rolling_zscore("s", 5)), compute,
             "not supported for rolling_zscore"),
        Kind("window of the wrong kind", lambda: df.select(call("rolling_zscore", ["x"], {"window": "5", "min_periods": None})),
             compute, "could not parse kwargs"),
        Kind("zero window", lambda: df.select(call("rolling_zscore", ["x"], {"window": 0, "min_periods": None})),
             compute, "panicked"),
        Kind("unknown commission", lambda: df.select(call("calc_future_ret", ["pos", "open", "close"],
                                                           {**future, "commission_type": "per-lot"})),
             compute, "invalid commission type"),
        Kind("boll with two inputs", lambda: df.select(call("boll", ["x", "flag"], {**boll, "min_periods": None})),
             compute, "wrong length of inputs"),
        Kind("mismatched lengths", lambda: df.select(kestrel.calc_future_ret("pos", pl.col("open").head(3), "close",
                                                                           **future)),
             compute, "calc_future_ret"),
        Kind("keyword checked in Python", lambda: df.select(kestrel.rolling_zscore("x", 0)), ValueError, "window"),
    ]


def slope(samples: List[Tuple[int, int]]) -> float:
    n = len(samples)
    if n < 2:
        return 0.0
    mx = sum(c for c, _ in samples) / n
    my = sum(r for _, r in samples) / n
    var = sum((c - mx) ** 2 for c, _ in samples)
    return sum((c - mx) * (r - my) for c, r in samples) / var if var else 0.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=10_000, help="calls before the baseline RSS is taken")
    parser.add_argument("--sample", type=int, default=1_000, help="calls between RSS samples")
    parser.add_argument("--threshold-mib", type=float, default=8.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    df, small = frames()
    all_kinds = kinds(df, small)
    rng = random.Random(args.seed)
    samples: List[Tuple[int, int]] = []
    start = time.perf_counter()
    baseline = None
    for i in range(1, args.calls + 1):
        kind = rng.choice(all_kinds)
        problem = kind.once()
        if problem is not None:
            print(f"call {i}, {kind.name}: {problem}", file=sys.stderr)
            return 2
        if i == args.warmup:
            baseline = rss()
        if i % args.sample == 0:
            samples.append((i, rss()))
    elapsed = time.perf_counter() - start
    end = rss()
    baseline = baseline if baseline is not None else samples[0][1]
    after = [s for s in samples if s[0] >= args.warmup]
    growth = end - baseline
    mib = 1 << 20
    print(f"{args.calls} calls of {len(all_kinds)} kinds in {elapsed:.1f} s "
          f"({sum(k.count for k in all_kinds if k.error is not None)} failures)")
    print(f"RSS: {samples[0][1] / mib:.1f} MiB after {samples[0][0]} calls, {baseline / mib:.1f} MiB after the "
          f"{args.warmup}-call warm-up, {end / mib:.1f} MiB at the end (max {max(r for _, r in samples) / mib:.1f})")
    print(f"growth after the warm-up: {growth / mib:+.2f} MiB ({slope(after):+.1f} bytes per call by least squares); "
          f"threshold {args.threshold_mib} MiB")
    return 1 if growth > args.threshold_mib * mib else 0


if __name__ == "__main__":
    sys.exit(main())
