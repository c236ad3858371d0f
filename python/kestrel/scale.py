"""One research pipeline over many instruments, spread over a Ray cluster.

Instruments are independent, so the work splits by symbol: :func:`run` reads a Parquet dataset
partitioned by symbol (hive layout, ``symbol=XYZ/*.parquet``), hands each symbol's bars as one
Polars frame to a pipeline, one symbol per task on the cluster, and writes what the pipeline
returns, per symbol, under the output directory, with one summary row per symbol::

    output/bars/symbol=XYZ/part-0.parquet     one file per table the pipeline returns, per symbol
    output/trades/symbol=XYZ/part-0.parquet
    output/summary.parquet                    symbol, ok, error, rows, and the pipeline's summary

Each table reads back as a whole with ``pl.scan_parquet("output/bars", hive_partitioning=True)``.

A pipeline is any function from one symbol's frame to a frame, or to a dict of named frames; an
entry named ``"summary"`` (one row) goes into the summary table instead of a file.
:class:`StrategyPipeline` is the common one: a strategy expression, positions held from the next
bar, the equity of a futures account and the trade list. :class:`SweepPipeline` runs a parameter
sweep (:func:`kestrel.sweep`) per symbol. Both come from :mod:`kestrel.pipeline`, which runs them
in one process without Ray; this module names them too.

Guarantees:

- A pipeline error on one symbol's data (or an unreadable partition) is caught in that symbol's
  task and reported in its summary row (``ok`` false, ``error`` with the error text); the other
  symbols go on. A failed symbol keeps no output from an earlier run.
- Every output file is written to a staging directory inside the output directory
  (``.staging-*``, see :func:`staged`) and renamed into place, so a reader never sees a
  half-written file, and a run that is stopped leaves the files of earlier runs whole.
  ``summary.parquet`` is removed when a run starts and written when it ends: its presence marks
  a finished run. Running again over the same output directory replaces each symbol's files (no
  duplicates, no leftovers).
- Results are those of running the pipeline on each symbol's frame in one process, bit for bit.
  Within a partition, rows come in file-name order, then in file order; the symbol is appended as
  a String column, as ``pl.read_parquet(input, hive_partitioning=True)`` reads it.

A dataset that is not partitioned by symbol (Parquet files holding a symbol column) is grouped by
symbol with a shuffle on the cluster; the rows of a symbol then come in no particular order, so
the pipeline must sort them (:class:`StrategyPipeline` sorts by time).

The cluster: :func:`run` uses the Ray cluster this process is connected to, or connects to the
one that ``address`` or the environment variable ``RAY_ADDRESS`` names, or starts a local one (and
stops it at the end). On a real cluster, every node needs kestrel installed and the input and
output paths mounted at the same place (a shared file system).

Ray is an optional dependency (``pip install 'kestrel[ray]'``); importing this module does not need
it, :func:`run` does. From the command line::

    python -m kestrel.scale --generate prices/ --symbols 100 --bars 10000
    python -m kestrel.scale --input prices/ --output results/ --strategy boll \\
        --strategy-kwargs '{"params": [20, 2.0, 0.5, null], "delay_open": false, "zscore": true,
                            "long_signal": 1, "short_signal": -1, "close_signal": 0}'
"""

from __future__ import annotations

import argparse
import io
import logging
import re
import shutil
import sys
import time as clock
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union
from urllib.parse import quote, unquote

import polars as pl

# The pipelines, the file writing and the checks live in modules that the backtest command and
# the tear sheet import without this one (and so without Ray); this module names them too, as
# kestrel.scale.StrategyPipeline, kestrel.scale.staged ..., for the code that reaches them here.
from ._cli import add_keyword_options, json_object, require_columns, require_numbers  # noqa: F401
from ._files import STAGING_PREFIX, staged
from .pipeline import DEFAULT_ACCOUNT, StrategyPipeline, SweepPipeline  # noqa: F401
from .strategies import strategy_names  # noqa: F401

INSTALL_HINT = "pip install 'kestrel[ray]'"
SUMMARY_FILE = "summary.parquet"
PART_FILE = "part-0.parquet"

Frames = Union[pl.DataFrame, pl.LazyFrame]
PipelineResult = Union[Frames, Mapping[str, Frames]]
Pipeline = Callable[[pl.DataFrame], PipelineResult]

# A table becomes a directory name beside summary.parquet: keep it plain ("_" leads only our own).
_TABLE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]*")


def require_ray() -> Any:
    """The ``ray`` module with Ray Data loaded, or an ImportError that says how to install it."""
    try:
        import ray
        import ray.data  # noqa: F401
    except ImportError as error:
        raise ImportError(
            f"kestrel.scale runs on Ray, which is not installed here ({error}); "
            f"install it with: {INSTALL_HINT}"
        ) from error
    return ray


# ---------------------------------------------------------------------------------------------
# One symbol's task: read, run the pipeline, write its files, report one summary row


def _split(result: PipelineResult) -> Tuple[Dict[str, pl.DataFrame], Optional[pl.DataFrame]]:
    """The pipeline's tables and its summary row, checked."""
    if isinstance(result, (pl.DataFrame, pl.LazyFrame)):
        result = {"result": result}
    if not isinstance(result, Mapping):
        raise TypeError(f"the pipeline must return a polars DataFrame or a dict of them, got {type(result).__name__}")
    tables: Dict[str, pl.DataFrame] = {}
    for name, table in result.items():
        if isinstance(table, pl.LazyFrame):
            table = table.collect()
        if not isinstance(table, pl.DataFrame):
            raise TypeError(f"the pipeline's table {name!r} must be a polars DataFrame, got {type(table).__name__}")
        if not isinstance(name, str) or not _TABLE_NAME.fullmatch(name):
            raise ValueError(f"the pipeline's table names must be letters, digits, '_' or '-', got {name!r}")
        tables[name] = table
    summary = tables.pop("summary", None)
    if summary is not None and summary.height != 1:
        raise ValueError(f"the pipeline's summary must have one row, got {summary.height}")
    return tables, summary


def _partition_dir(symbol_column: str, symbol: str) -> str:
    return f"{symbol_column}={quote(symbol, safe='')}"


def _table_dirs(output: Path) -> List[Path]:
    if not output.is_dir():
        return []
    return [p for p in output.iterdir() if p.is_dir() and not p.name.startswith(("_", "."))]


def _drop_symbol_files(output: Path, partition: str, keep: Tuple[str, ...] = ()) -> None:
    """Removes this symbol's files of every table but ``keep``."""
    for table in _table_dirs(output):
        if table.name in keep:
            continue
        directory = table / partition
        (directory / PART_FILE).unlink(missing_ok=True)
        try:
            directory.rmdir()
        except OSError:
            pass  # absent, or holds files that are not ours


def write_symbol(output: Path, symbol_column: str, symbol: str, tables: Mapping[str, pl.DataFrame]) -> None:
    """Writes one symbol's tables as ``output/<table>/<symbol_column>=<symbol>/part-0.parquet``,
    each in full before any is renamed into place (:func:`staged`)."""
    partition = _partition_dir(symbol_column, symbol)
    with staged(output) as staging:
        for name, table in tables.items():
            path = staging / name / partition / PART_FILE
            path.parent.mkdir(parents=True)
            table.drop(symbol_column, strict=False).write_parquet(path)
    _drop_symbol_files(output, partition, keep=tuple(tables))


def read_partition(directory: Union[str, Path], symbol: str, symbol_column: str = "symbol") -> pl.DataFrame:
    """One symbol's bars: its partition's files in name order, the symbol appended as a String
    column (unless the files hold it)."""
    frame = pl.read_parquet(Path(directory), hive_partitioning=True)
    if symbol_column not in frame.columns:
        frame = frame.with_columns(pl.lit(symbol, dtype=pl.String).alias(symbol_column))
    return frame


def run_symbol(
    symbol: str,
    load: Callable[[], pl.DataFrame],
    pipeline: Pipeline,
    output: Union[str, Path],
    symbol_column: str = "symbol",
) -> Dict[str, Any]:
    """Runs the pipeline on one symbol and writes its files; returns its summary row. Any error
    while reading, running or writing is reported in the row and leaves no file of this symbol
    (an earlier run's files are removed: they no longer describe this symbol's data)."""
    output = Path(output)
    row: Dict[str, Any] = {"symbol": symbol, "ok": False, "error": None, "rows": None, "summary": None}
    try:
        frame = load()
        row["rows"] = frame.height
        tables, summary = _split(pipeline(frame))
        if summary is not None:
            summary = summary.drop(symbol_column, strict=False).write_ipc(None).getvalue()
        write_symbol(output, symbol_column, symbol, tables)
        row.update(ok=True, summary=summary)
    except Exception as error:  # a bad symbol must not stop the others
        row["error"] = f"{type(error).__name__}: {error}"
        try:
            _drop_symbol_files(output, _partition_dir(symbol_column, symbol))
        except OSError as cleanup:
            row["error"] += f"; its files of an earlier run could not be removed: {cleanup}"
    return row


def _row_table(rows: List[Dict[str, Any]]) -> Any:
    import pyarrow as pa

    schema = pa.schema(
        [("symbol", pa.string()), ("ok", pa.bool_()), ("error", pa.string()), ("rows", pa.int64()),
         ("summary", pa.binary())]
    )
    return pa.Table.from_pylist(rows, schema=schema)


def _partition_task(batch: Any, pipeline: Pipeline, output: str, symbol_column: str) -> Any:
    rows = []
    for symbol, path in zip(batch.column("symbol").to_pylist(), batch.column("path").to_pylist()):
        rows.append(
            run_symbol(symbol, lambda: read_partition(path, symbol, symbol_column), pipeline, output, symbol_column)
        )
    return _row_table(rows)


def _group_task(group: Any, pipeline: Pipeline, output: str, symbol_column: str) -> Any:
    frame = pl.from_arrow(group)
    assert isinstance(frame, pl.DataFrame)
    symbol = str(frame[symbol_column][0])
    return _row_table([run_symbol(symbol, lambda: frame, pipeline, output, symbol_column)])


# ---------------------------------------------------------------------------------------------
# The run


def partitions(input: Union[str, Path], symbol_column: str = "symbol") -> List[Tuple[str, str]]:
    """``(symbol, directory)`` of every ``<symbol_column>=...`` directory of a hive dataset, by
    symbol; empty when the dataset is not partitioned by symbol."""
    prefix = f"{symbol_column}="
    found = [
        (unquote(p.name[len(prefix):]), str(p))
        for p in Path(input).iterdir()
        if p.is_dir() and p.name.startswith(prefix)
    ]
    return sorted(found)


def first_schema(input: Union[str, Path], symbol_column: str = "symbol") -> Tuple[str, Dict[str, pl.DataType]]:
    """Where the first file of the dataset is (its partition, e.g. ``symbol=BAD``, or its file
    name) and its columns with their types, read from the file's footer alone: enough to catch a
    misspelt column before a cluster starts and every symbol fails on it."""
    source = Path(input)
    if not source.is_dir():
        raise FileNotFoundError(f"input must be a directory holding a Parquet dataset, got {str(source)!r}")
    found = partitions(source, symbol_column)
    for symbol, directory in found:
        files = sorted(Path(directory).rglob("*.parquet"))
        if files:
            return _partition_dir(symbol_column, symbol), dict(pl.read_parquet_schema(files[0]))
    if not found:
        files = sorted(source.rglob("*.parquet"))
        if files:
            return str(files[0].relative_to(source)), dict(pl.read_parquet_schema(files[0]))
    raise FileNotFoundError(f"no Parquet file under {str(source)!r}")


def check_columns(input: Union[str, Path], columns: Mapping[str, str], symbol_column: str = "symbol") -> None:
    """Raises ValueError naming each option whose column the dataset's first file lacks.

    ``columns`` maps an option to the column it names (``{"--time": "time", ...}``). Only the
    names are checked: the types may differ from one symbol to the next (a bad symbol is
    reported in the summary, not refused here)."""
    where, schema = first_schema(input, symbol_column)
    require_columns(f"{where} of {str(input)!r}", columns, schema)


def _quiet_ray_logs() -> None:
    # Ray Data logs each dataset's execution at INFO through its own logger, which does not
    # propagate to "ray"; raise both to WARNING. Its progress module warns that the progress
    # bars are off, which is what was asked for: only its errors are let through.
    for name in ("ray", "ray.data"):
        logging.getLogger(name).setLevel(logging.WARNING)
    logging.getLogger("ray.data._internal.progress").setLevel(logging.ERROR)


def _summary_frame(rows: List[Dict[str, Any]]) -> pl.DataFrame:
    base = pl.DataFrame(
        [{k: v for k, v in row.items() if k != "summary"} for row in rows],
        schema={"symbol": pl.String, "ok": pl.Boolean, "error": pl.String, "rows": pl.Int64},
    )
    extra = [
        pl.read_ipc(io.BytesIO(row["summary"])).with_columns(symbol=pl.lit(row["symbol"], dtype=pl.String))
        for row in rows
        if row["summary"] is not None
    ]
    if extra:
        base = base.join(pl.concat(extra, how="diagonal_relaxed"), on="symbol", how="left")
    return base.sort("symbol")


def run(
    input: Union[str, Path],
    output: Union[str, Path],
    pipeline: Pipeline,
    *,
    symbol_column: str = "symbol",
    workers: Optional[int] = None,
    symbols_per_task: int = 1,
    address: Optional[str] = None,
    init: Optional[Mapping[str, Any]] = None,
    progress: bool = True,
) -> pl.DataFrame:
    """Runs ``pipeline`` over every symbol of the Parquet dataset ``input`` on a Ray cluster and
    writes the results under ``output`` (see the module documentation for the layout).

    Args:
        input: a directory: a hive dataset partitioned by ``symbol_column`` (one symbol per
            task, no shuffle), or Parquet files holding that column (grouped with a shuffle).
        output: the directory for the results; created if needed, and safe to run into again.
        pipeline: a function from one symbol's frame to a frame or a dict of named frames (an
            entry "summary" of one row joins the summary table); it must be picklable
            (a module-level function or an object such as :class:`StrategyPipeline`).
        symbol_column: the column (and partition key) that names the instrument.
        workers: the most tasks run at once (default: one per CPU of the cluster).
        symbols_per_task: how many symbols one task runs, one after the other (each still on its
            own: a failing symbol fails alone). More than 1 spreads the fixed cost of a task
            (tens of milliseconds) when a symbol's own work is shorter; it applies to a dataset
            partitioned by symbol.
        address: the cluster to connect to when this process is not connected yet (default: the
            environment variable ``RAY_ADDRESS``, else a new local cluster, stopped at the end).
        init: further keywords for ``ray.init`` when this call connects or starts the cluster.
        progress: show Ray Data's progress bars and Ray's INFO log lines while it runs; without
            it a run prints only warnings and errors (and, unless ``init`` says otherwise, the
            workers' own output is not forwarded to this process).

    Returns:
        The summary, one row per symbol sorted by symbol: ``symbol``, ``ok``, ``error`` (the
        error text of a failed symbol, else null), ``rows`` (rows read, null if unreadable) and
        the columns of the pipeline's summary row (null for a failed symbol). It is also written
        to ``output/summary.parquet``.
    """
    ray = require_ray()
    if not callable(pipeline):
        raise TypeError(f"pipeline must be callable, got {type(pipeline).__name__}")
    for name, value in (("workers", workers), ("symbols_per_task", symbols_per_task)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
            raise ValueError(f"{name} must be an integer >= 1, got {value!r}")
    source, target = Path(input), Path(output)
    if not source.is_dir():
        raise FileNotFoundError(f"input must be a directory holding a Parquet dataset, got {str(source)!r}")
    found = partitions(source, symbol_column)
    twice = sorted(s for s, n in Counter(s for s, _ in found).items() if n > 1)
    if twice:
        raise ValueError(f"partitions of {str(source)!r} name the same symbols twice (once quoted): {twice}")
    target.mkdir(parents=True, exist_ok=True)
    (target / SUMMARY_FILE).unlink(missing_ok=True)
    for stale in target.glob(f"{STAGING_PREFIX}*"):  # left by a stopped run
        shutil.rmtree(stale, ignore_errors=True)

    started = not ray.is_initialized()
    if started:
        quiet = {} if progress else {"logging_level": logging.WARNING, "log_to_driver": False}
        ray.init(address=address, **{**quiet, **dict(init or {})})
    try:
        ray.data.DataContext.get_current().enable_progress_bars = progress
        if not progress:
            _quiet_ray_logs()
        task_args = {"pipeline": pipeline, "output": str(target.resolve()), "symbol_column": symbol_column}
        compute = None if workers is None else ray.data.TaskPoolStrategy(size=workers)
        if found:
            tasks = -(-len(found) // symbols_per_task)
            symbols = ray.data.from_items(
                [{"symbol": s, "path": str(Path(p).resolve())} for s, p in found], override_num_blocks=tasks
            )
            results = symbols.map_batches(
                _partition_task, batch_size=symbols_per_task, batch_format="pyarrow", fn_kwargs=task_args,
                compute=compute,
            )
        else:
            results = (
                ray.data.read_parquet(str(source.resolve()))
                .groupby(symbol_column)
                .map_groups(_group_task, batch_format="pyarrow", fn_kwargs=task_args, compute=compute)
            )
        rows = results.take_all()
    finally:
        if started:
            ray.shutdown()

    summary = _summary_frame(rows)
    with staged(target) as staging:
        summary.write_parquet(staging / SUMMARY_FILE)
    return summary


# ---------------------------------------------------------------------------------------------
# A test dataset


def generate(
    path: Union[str, Path],
    *,
    symbols: int = 100,
    bars: int = 10_000,
    seed: int = 0,
    bad_symbol: bool = True,
    files_per_symbol: int = 1,
) -> List[str]:
    """Writes a hive dataset of random-walk 5-minute bars, ``path/symbol=S0000/part-0000.parquet``.

    Columns ``time`` (Datetime[us]), ``open``, ``high``, ``low``, ``close`` (Float64) and
    ``volume`` (Int64), in time order. Each symbol has its own level and volatility; times have
    gaps (a few missing bars, now and then a longer break), and about one open and one close in a
    thousand is null. With ``bad_symbol`` a symbol named "BAD" is added whose close column came
    out as text (a vendor's "n/a" among the numbers), which no strategy accepts. A symbol's data
    depends on ``seed`` and its number only. Returns the symbols written.
    """
    import numpy as np

    if bars < 1 or symbols < 0 or files_per_symbol < 1:
        raise ValueError("generate needs bars >= 1, symbols >= 0 and files_per_symbol >= 1")
    root = Path(path)
    names = [f"S{i:04d}" for i in range(symbols)]
    start = np.datetime64("2020-01-02T09:30", "us")
    five_minutes = np.timedelta64(5, "m").astype("timedelta64[us]")

    def bars_of(number: int) -> Dict[str, Any]:
        rng = np.random.default_rng([seed, number])
        steps = np.ones(bars, dtype=np.int64)
        gaps = rng.random(bars) < 0.01
        steps[gaps] = rng.integers(2, 300, size=int(gaps.sum()))
        steps[0] = 0
        times = start + np.cumsum(steps) * five_minutes
        level = rng.uniform(10.0, 500.0)
        sigma = rng.uniform(0.0005, 0.003)
        close = level * np.exp(np.cumsum(rng.normal(0.0, sigma, bars)))
        previous = np.concatenate(([level], close[:-1]))
        open_ = previous * np.exp(rng.normal(0.0, sigma / 4, bars))
        high = np.maximum(open_, close) * np.exp(np.abs(rng.normal(0.0, sigma / 2, bars)))
        low = np.minimum(open_, close) * np.exp(-np.abs(rng.normal(0.0, sigma / 2, bars)))
        volume = rng.poisson(1000, bars).astype(np.int64)
        return {
            "time": times,
            "open": pl.Series(open_).scatter(np.flatnonzero(rng.random(bars) < 0.001), None),
            "high": high,
            "low": low,
            "close": pl.Series(close).scatter(np.flatnonzero(rng.random(bars) < 0.001), None),
            "volume": volume,
        }

    def write(name: str, frame: pl.DataFrame) -> None:
        directory = root / _partition_dir("symbol", name)
        directory.mkdir(parents=True, exist_ok=True)
        for k, start_row in enumerate(range(0, frame.height, -(-frame.height // files_per_symbol))):
            frame.slice(start_row, -(-frame.height // files_per_symbol)).write_parquet(
                directory / f"part-{k:04d}.parquet"
            )

    for number, name in enumerate(names):
        write(name, pl.DataFrame(bars_of(number)))
    if bad_symbol:
        frame = pl.DataFrame(bars_of(symbols)).with_columns(
            close=pl.when(pl.int_range(pl.len()) % 97 == 13)
            .then(pl.lit("n/a"))
            .otherwise(pl.col("close").cast(pl.String))
        )
        write("BAD", frame)
        names.append("BAD")
    return names


# ---------------------------------------------------------------------------------------------
# Command line


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m kestrel.scale",
        description="Run a strategy, its account replay and its trade list over every symbol of a "
        "Parquet dataset partitioned by symbol, on a Ray cluster (RAY_ADDRESS, or a local one).",
    )
    parser.add_argument("--input", help="the input dataset: a directory of symbol=XYZ/ partitions")
    parser.add_argument("--output", help="the directory for the per-symbol results and summary.parquet")
    parser.add_argument("--strategy", help="a kestrel strategy by name, e.g. boll")
    add_keyword_options(parser, "--account-kwargs", DEFAULT_ACCOUNT)
    parser.add_argument("--drive", default="close", help="the column the strategy reads (default: close)")
    parser.add_argument("--time", default="time", help="the time column (default: time)")
    parser.add_argument("--open", default="open", help="the open price column (default: open)")
    parser.add_argument("--close", default="close", help="the close price column (default: close)")
    parser.add_argument("--symbol-column", default="symbol", help="the partition key (default: symbol)")
    parser.add_argument("--address", help="the Ray cluster to join (default: RAY_ADDRESS, else a local cluster)")
    parser.add_argument("--num-cpus", type=int, help="CPUs of a local cluster (default: all)")
    parser.add_argument("--workers", type=int, help="the most tasks run at once (default: one per CPU)")
    parser.add_argument("--symbols-per-task", type=int, default=1,
                        help="symbols run one after the other in one task (default: 1)")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bars and no Ray INFO log lines: only the result, warnings and errors")
    parser.add_argument("--generate", metavar="DIR", help="write a test dataset of random-walk bars into DIR and exit")
    parser.add_argument("--symbols", type=int, default=100, help="with --generate: how many symbols (default: 100)")
    parser.add_argument("--bars", type=int, default=10_000, help="with --generate: bars per symbol (default: 10000)")
    parser.add_argument("--seed", type=int, default=0, help="with --generate: the random seed (default: 0)")
    parser.add_argument("--no-bad-symbol", action="store_true",
                        help="with --generate: leave out the symbol of bad data")
    args = parser.parse_args(argv)

    if args.generate:
        names = generate(args.generate, symbols=args.symbols, bars=args.bars, seed=args.seed,
                         bad_symbol=not args.no_bad_symbol)
        print(f"wrote {len(names)} symbols of {args.bars} bars to {args.generate}")
        return 0

    given = (("--input", args.input), ("--output", args.output), ("--strategy", args.strategy))
    missing = [option for option, value in given if not value]
    if missing:
        parser.error(f"{', '.join(missing)} required (or --generate DIR)")
    try:
        require_ray()
    except ImportError as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    try:
        pipeline = StrategyPipeline(
            args.strategy,
            json_object("--strategy-kwargs", args.strategy_kwargs),
            account=json_object("--account-kwargs", args.account_kwargs),
            drive=args.drive, time=args.time, open=args.open, close=args.close,
        )
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    # Checked here, on the first file alone: a wrong column name would otherwise surface only
    # once the cluster has started and every symbol has failed on it.
    columns = {"--time": args.time, "--open": args.open, "--close": args.close, "--drive": args.drive}
    try:
        check_columns(args.input, columns, args.symbol_column)
    except (FileNotFoundError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    init = {} if args.num_cpus is None else {"num_cpus": args.num_cpus}
    began = clock.perf_counter()
    try:
        summary = run(args.input, args.output, pipeline, symbol_column=args.symbol_column, workers=args.workers,
                      symbols_per_task=args.symbols_per_task, address=args.address, init=init,
                      progress=not args.no_progress)
    except (FileNotFoundError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    seconds = clock.perf_counter() - began
    failed = summary.filter(~pl.col("ok"))
    rows = int(summary["rows"].sum() or 0)
    print(f"{summary.height - failed.height} of {summary.height} symbols done, {rows:,} rows in {seconds:.1f} s "
          f"({rows / seconds:,.0f} rows/s); results in {args.output}")
    for symbol, error in failed.select("symbol", "error").iter_rows():
        print(f"failed: {symbol}: {error.splitlines()[0]}", file=sys.stderr)  # in full in the summary
    return 1 if failed.height else 0


if __name__ == "__main__":
    # Run through the imported module, so that what reaches the workers is importable there.
    from kestrel.scale import main as _main

    sys.exit(_main())
