"""The research pipeline over many symbols: one process with .over("symbol"), then Ray.

Bars -> boll -> positions held from the next bar -> calc_future_ret -> to_trades, over a dataset
of random-walk bars partitioned by symbol (made by kestrel.scale.generate). Both sides read the
Parquet dataset, run the pipeline and write per-symbol results; the one-process side is also
timed without its reading and writing. The Ray side runs on a local cluster started here, once
per worker count and number of symbols per task, after a small warm-up job; the cluster's start
and the warm-up are reported as the fixed cost of scaling out. Each Ray summary is compared with
the one-process summary before its time is reported. Needs Ray: pip install '.[ray]'. The
default is short (100 symbols x 10,000 bars); the full run is --symbols 1000.

    PYTHONPATH=<build>/pkg python3 bench/bench_scale.py [--symbols N] [--bars N] [--workers 1,2]
        [--symbols-per-task 1,10] [--data DIR]
"""

from __future__ import annotations

import argparse
import shutil
import tempfile
import time
from pathlib import Path

import polars as pl

from kestrel import scale

BOLL = {"params": (20, 2.0, 0.5, None), "delay_open": False, "zscore": True,
        "long_signal": 1.0, "short_signal": -1.0, "close_signal": 0.0}
PIPELINE = scale.StrategyPipeline("boll", BOLL, account={"slippage": 0.01, "c_rate": 0.0003})


def one_process(data: Path, out: Path) -> tuple[pl.DataFrame, float, float]:
    began = time.perf_counter()
    frame = pl.read_parquet(data, hive_partitioning=True, hive_schema={"symbol": pl.String})
    computing = time.perf_counter()
    tables = PIPELINE.over(frame)
    computed = time.perf_counter() - computing
    for name in ("bars", "trades"):
        tables[name].write_parquet(out / name, partition_by="symbol")
    tables["summary"].write_parquet(out / "summary.parquet")
    return tables["summary"], time.perf_counter() - began, computed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=100)
    parser.add_argument("--bars", type=int, default=10_000)
    parser.add_argument("--workers", default="1,2", help="comma-separated worker counts (default: 1,2)")
    parser.add_argument("--symbols-per-task", default="1,10", help="comma-separated batch sizes (default: 1,10)")
    parser.add_argument("--data", help="a dataset made by kestrel.scale.generate to reuse (default: a fresh one)")
    args = parser.parse_args()
    workers = [int(w) for w in args.workers.split(",")]

    scratch = Path(tempfile.mkdtemp(prefix="kestrel-bench-scale-"))
    try:
        data = Path(args.data) if args.data else scratch / "prices"
        if not data.exists():
            began = time.perf_counter()
            scale.generate(data, symbols=args.symbols, bars=args.bars, seed=1, bad_symbol=False)
            print(f"generated {args.symbols} symbols x {args.bars} bars in {time.perf_counter() - began:.1f} s")
        symbols = len(scale.partitions(data))
        (scratch / "one").mkdir()
        expected, seconds, computed = one_process(data, scratch / "one")
        rows = int(pl.scan_parquet(data, hive_partitioning=True).select(pl.len()).collect().item())
        print(f"{symbols} symbols, {rows:,} rows")
        print(f"{'one process, .over(symbol)':34s} {seconds:8.2f} s {rows / seconds:14,.0f} rows/s"
              f"   (pipeline alone {computed:.2f} s, {rows / computed:,.0f} rows/s)")

        import ray

        began = time.perf_counter()
        ray.init(num_cpus=max(workers), include_dashboard=False, logging_level="WARNING", log_to_driver=False)
        started = time.perf_counter() - began
        try:
            warm = scratch / "warm"
            scale.generate(warm, symbols=2, bars=100, seed=2, bad_symbol=False)
            began = time.perf_counter()
            scale.run(warm, scratch / "warm-out", PIPELINE, progress=False)
            warmed = time.perf_counter() - began
            print(f"{'ray: start a local cluster':34s} {started:8.2f} s")
            print(f"{'ray: first job (2 tiny symbols)':34s} {warmed:8.2f} s")
            for per_task in [int(k) for k in args.symbols_per_task.split(",")]:
                for count in workers:
                    began = time.perf_counter()
                    summary = scale.run(data, scratch / f"ray-{count}-{per_task}", PIPELINE, workers=count,
                                        symbols_per_task=per_task, progress=False)
                    seconds = time.perf_counter() - began
                    assert summary["ok"].all(), summary.filter(~pl.col("ok"))
                    assert summary.select(expected.columns).equals(expected), "Ray and one process disagree"
                    label = f"ray: {count} worker(s), {per_task} symbol(s)/task"
                    print(f"{label:34s} {seconds:8.2f} s {rows / seconds:14,.0f} rows/s")
        finally:
            began = time.perf_counter()
            ray.shutdown()
            print(f"{'ray: stop the cluster':34s} {time.perf_counter() - began:8.2f} s")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
