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
sweep (:func:`kestrel.sweep`) per symbol.

Guarantees:

- A pipeline error on one symbol's data (or an unreadable partition) is caught in that symbol's
  task and reported in its summary row (``ok`` false, ``error`` with the error text); the other
  symbols go on. A failed symbol keeps no output from an earlier run.
- Every output file is written to a staging directory inside the output directory
  (``.staging-*``, see :func:`staged`) and renamed into place, so a reader never sees a half-written file, and a run that is stopped leaves the
  files of earlier runs whole. ``summary.parquet`` is removed when a run starts and written when
  it ends: its presence marks a finished run. Running again over the same output directory
  replaces each symbol's files (no duplicates, no leftovers).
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
import contextlib
import errno
import io
import json
import logging
import os
import re
import shutil
import sys
import time as clock
import uuid
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union
from urllib.parse import quote, unquote

import polars as pl

INSTALL_HINT = "pip install 'kestrel[ray]'"
SUMMARY_FILE = "summary.parquet"
STAGING_PREFIX = ".staging-"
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
# The common pipeline

DEFAULT_ACCOUNT: Dict[str, Any] = {
    "init_cash": 1_000_000,
    "multiplier": 1.0,
    "leverage": 1.0,
    "slippage": 0.0,
    "c_rate": 0.0,
    "blowup": True,
    "commission_type": "pct",
}


def strategy_names() -> Tuple[str, ...]:
    """The names of kestrel's strategies (``boll``, ``martingale`` ...): the expressions that turn
    a price or score column into positions."""
    from . import strategies
    from ._plugin import REGISTERED

    return tuple(name for name, function in REGISTERED.items() if function.__module__ == strategies.__name__)


class StrategyPipeline:
    """Bars -> a strategy's signal -> positions held from the next bar -> equity -> trades.

    For one symbol's bars, sorted by ``time`` (a stable sort, so equal times keep their order):

    - ``signal``: the strategy ``kestrel.<strategy>(drive, **strategy_kwargs)``, decided at a
      bar's close;
    - ``pos``: the signal of the previous bar (0.0 on the first), traded at this bar's open;
    - ``equity``: ``kestrel.calc_future_ret("pos", open, close, **account)``;
    - ``drawdown``: ``equity / running peak of equity - 1`` (0.0 at a peak, negative below);
    - trades: ``kestrel.to_trades("pos", time, open)``, filled at the open.

    Calling the pipeline on one symbol's frame returns ``{"bars": ..., "trades": ..., "summary":
    ...}``; the summary row holds ``final_equity`` (the last non-null equity), ``total_return``
    (``final_equity / init_cash - 1``), ``max_drawdown`` (``kestrel.stats.max_drawdown``, the
    least drawdown) and ``trades``
    (their number). :meth:`over` computes the same tables for a frame of many symbols in one
    process, with ``.over(symbol)``; the results are identical, bit for bit.

    Any kestrel strategy plugs in by name (``"boll"`` ...) with its keywords, which are checked
    when the pipeline is built. ``drive`` is the column the strategy reads (a price, or a score
    column for ``fix_time`` or ``prob_threshold``); ``account`` overrides the keywords of
    ``calc_future_ret`` (default: 1,000,000 cash, multiplier 1, leverage 1, no costs, blow-up on,
    positions as fractions of equity).
    """

    def __init__(
        self,
        strategy: str,
        strategy_kwargs: Optional[Mapping[str, Any]] = None,
        *,
        account: Optional[Mapping[str, Any]] = None,
        drive: Union[str, pl.Expr] = "close",
        time: str = "time",
        open: str = "open",
        close: str = "close",
    ) -> None:
        import kestrel

        if strategy not in strategy_names():
            raise ValueError(
                f"strategy must name one of kestrel's strategies ({', '.join(strategy_names())}), got {strategy!r}"
            )
        self.strategy = strategy
        self.strategy_kwargs = dict(strategy_kwargs or {})
        self.account = {**DEFAULT_ACCOUNT, **(account or {})}
        self.drive, self.time, self.open, self.close = drive, time, open, close
        # Built once here so that a wrong keyword fails now, not in every task.
        for name, build in ((strategy, self._signal), ("calc_future_ret", self._equity)):
            try:
                build()
            except (TypeError, ValueError) as error:
                raise type(error)(f"{name}: {error}") from error

    def __repr__(self) -> str:
        return f"StrategyPipeline({self.strategy!r}, {self.strategy_kwargs!r}, account={self.account!r})"

    def _signal(self) -> pl.Expr:
        import kestrel

        return getattr(kestrel, self.strategy)(self.drive, **self.strategy_kwargs).alias("signal")

    def _equity(self) -> pl.Expr:
        import kestrel

        return kestrel.calc_future_ret("pos", self.open, self.close, **self.account).alias("equity")

    def _trade(self) -> pl.Expr:
        import kestrel

        return kestrel.to_trades("pos", self.time, self.open).alias("trade")

    def _summary(self) -> List[pl.Expr]:
        import kestrel

        return [
            pl.col("equity").drop_nulls().last().alias("final_equity"),
            kestrel.stats.max_drawdown("equity"),
            self._trade().len().cast(pl.Int64).alias("trades"),
        ]

    def _finish(self, summary: pl.DataFrame, *first: str) -> pl.DataFrame:
        # The total return is divided here, value by value, as kestrel.stats.total_return(equity,
        # initial=init_cash) divides one symbol's rows: per group (in `over`) Polars divides a
        # column by a literal as a multiplication by its reciprocal, which can differ in the
        # last bit, and the per-symbol and one-process summaries must agree bit for bit.
        cash = float(self.account["init_cash"])
        total_return = pl.Series(
            "total_return", [None if f is None else f / cash - 1.0 for f in summary["final_equity"]], dtype=pl.Float64
        )
        columns = [*first, "final_equity", "total_return", "max_drawdown", "trades"]
        return summary.with_columns(total_return).select(columns)

    @staticmethod
    def _drawdown(peak: pl.Expr) -> pl.Expr:
        return (pl.col("equity") / peak - 1.0).alias("drawdown")

    def bars(self, frame: pl.DataFrame, symbol: Optional[str] = None) -> pl.DataFrame:
        """The bars sorted by time (by ``symbol``, then time, when given) with the columns
        ``signal``, ``pos``, ``equity`` and ``drawdown`` added, each computed per symbol.

        Raises ValueError when a price column (``drive``, ``open``, ``close``) is not numeric,
        naming the column and its first value that is not a number."""
        require_numbers(frame, (self.drive, self.open, self.close), by=symbol)

        def per_symbol(expr: pl.Expr) -> pl.Expr:
            return expr if symbol is None else expr.over(symbol)

        keys = [self.time] if symbol is None else [symbol, self.time]
        return (
            frame.sort(keys, maintain_order=True)
            .with_columns(per_symbol(self._signal()))
            .with_columns(pos=per_symbol(pl.col("signal").shift(1, fill_value=0.0)))
            .with_columns(per_symbol(self._equity()))
            .with_columns(self._drawdown(per_symbol(pl.col("equity").cum_max())))
        )

    def __call__(self, frame: pl.DataFrame) -> Dict[str, pl.DataFrame]:
        bars = self.bars(frame)
        trades = bars.select(self._trade()).unnest("trade")
        summary = self._finish(bars.select(self._summary()))
        return {"bars": bars, "trades": trades, "summary": summary}

    def over(self, frame: pl.DataFrame, symbol: str = "symbol") -> Dict[str, pl.DataFrame]:
        """The same tables for a frame of many symbols, in one process: ``bars`` (sorted by
        symbol, then time), ``trades`` (with the symbol as the last column) and ``summary`` (one
        row per symbol)."""
        bars = self.bars(frame, symbol)
        per_symbol = bars.group_by(symbol, maintain_order=True).agg(self._trade())
        trades = (
            per_symbol.filter(pl.col("trade").list.len() > 0)
            .explode("trade")
            .unnest("trade")
            .select(pl.exclude(symbol), pl.col(symbol))
        )
        summary = self._finish(bars.group_by(symbol, maintain_order=True).agg(self._summary()), symbol)
        return {"bars": bars, "trades": trades, "summary": summary}


class SweepPipeline:
    """A parameter sweep per symbol: :func:`kestrel.sweep` over one symbol's bars, sorted by
    ``time`` (a stable sort), with the strategy on ``price``.

    Calling the pipeline on one symbol's frame returns ``{"sweep": ..., "summary": ...}``: the
    sweep's table (one row per combination, in grid order) and a summary row holding the number
    of ``combinations``. Under :func:`run` each symbol's grid is one task, and the tables read
    back as one with ``pl.read_parquet("output/sweep", hive_partitioning=True)``. :meth:`over`
    sweeps a frame of many symbols in one process (``by`` the symbol); the results are identical,
    bit for bit.

    The grid and the keywords are those of :func:`kestrel.sweep` (``account`` overrides the
    defaults of :class:`StrategyPipeline`); they are checked when the pipeline is built, so that a
    wrong keyword fails before a cluster starts rather than in every task.
    """

    def __init__(
        self,
        strategy: str,
        grid: Union[Mapping[str, Sequence[Any]], Sequence[Mapping[str, Any]]],
        *,
        account: Optional[Mapping[str, Any]] = None,
        price: str = "close",
        time: str = "time",
        open: str = "open",
        close: str = "close",
        periods_per_year: Optional[float] = None,
        risk_free: float = 0.0,
    ) -> None:
        import kestrel
        from .sweep import _check_grid, _Grid

        if strategy not in strategy_names():
            raise ValueError(
                f"strategy must name one of kestrel's strategies ({', '.join(strategy_names())}), got {strategy!r}"
            )
        self.strategy, self.grid = strategy, grid
        self.account = {**DEFAULT_ACCOUNT, **(account or {})}
        self.price, self.time, self.open, self.close = price, time, open, close
        self.periods_per_year, self.risk_free = periods_per_year, risk_free
        # The grid checked here, as the sweep checks it (each distinct value once, the strategy's
        # own checks per distinct set of the keywords they relate; no data is read), so that a
        # wrong keyword fails with the single function's message before a cluster starts.
        _check_grid(getattr(kestrel, strategy), (price,), _Grid(grid))
        kestrel.calc_future_ret("pos", open, close, **self.account)
        kestrel.stats.summary("equity", pos="pos", time=time, periods_per_year=periods_per_year, risk_free=risk_free)

    def __repr__(self) -> str:
        return f"SweepPipeline({self.strategy!r}, {self.grid!r}, account={self.account!r})"

    def _sweep(self, frame: pl.DataFrame, by: Optional[str] = None) -> pl.DataFrame:
        import kestrel

        require_numbers(frame, (self.price, self.open, self.close), by=by)
        keys = [self.time] if by is None else [by, self.time]
        return kestrel.sweep(
            frame.sort(keys, maintain_order=True), self.strategy, self.grid, price=self.price, open=self.open,
            close=self.close, account=self.account, by=by, time=self.time, periods_per_year=self.periods_per_year,
            risk_free=self.risk_free, progress=False,
        )

    def __call__(self, frame: pl.DataFrame) -> Dict[str, pl.DataFrame]:
        table = self._sweep(frame)
        return {"sweep": table, "summary": pl.DataFrame({"combinations": [table.height]})}

    def over(self, frame: pl.DataFrame, symbol: str = "symbol") -> Dict[str, pl.DataFrame]:
        """The same tables for a frame of many symbols, in one process: ``sweep`` (by symbol, the
        symbol as the first column) and ``summary`` (one row per symbol)."""
        table = self._sweep(frame, symbol)
        summary = table.group_by(symbol, maintain_order=True).agg(pl.len().cast(pl.Int64).alias("combinations"))
        return {"sweep": table, "summary": summary}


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


@contextlib.contextmanager
def staged(output: Union[str, Path]) -> Iterator[Path]:
    """A new, empty directory inside ``output`` (created if needed) to write a set of files into.

    When the block ends without an error, every file written there is renamed to the same
    relative path under ``output``, replacing an earlier file of that name; when it raises, none
    is. The staging directory goes either way. Being on the same file system, each rename is
    atomic: a reader never finds a half-written file, and a failure halfway (or a stopped process)
    leaves the earlier files whole. A directory left by a killed process is named
    ``.staging-<random>``."""
    output = Path(output)
    output.mkdir(parents=True, exist_ok=True)
    staging = output / f"{STAGING_PREFIX}{uuid.uuid4().hex}"
    staging.mkdir()
    try:
        yield staging
        moves = [(p, output / p.relative_to(staging)) for p in sorted(staging.rglob("*")) if p.is_file()]
        for _, final in moves:  # the one rename that would fail halfway through the set
            if final.is_dir():
                raise IsADirectoryError(errno.EISDIR, "a directory stands where a file goes", str(final))
        for path, final in moves:
            final.parent.mkdir(parents=True, exist_ok=True)
            os.replace(path, final)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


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


def require_columns(where: str, columns: Mapping[str, Optional[str]], present: Sequence[str]) -> None:
    """Raises ValueError naming each option whose column is not among ``present`` (an option
    given None names no column)."""
    missing = [f"{option} {name!r}" for option, name in columns.items() if name is not None and name not in present]
    if missing:
        raise ValueError(f"no such column in {where}: {', '.join(missing)}; its columns are {', '.join(present)}")


def require_numbers(
    frame: pl.DataFrame,
    columns: Iterable[Any],
    *,
    by: Optional[str] = None,
    row: Callable[[int], str] = "row {}".format,
) -> None:
    """Raises ValueError when one of ``columns`` (names; an expression is skipped) holds no
    numbers, such as a price column read as text because of a vendor's "n/a": the message names
    the column, its first value that is not a number and that value's ``row`` (counted from 0,
    with its ``by`` value when given), and how to cast it. Checked before the work starts, as
    the plugins would refuse the column with its type alone."""
    for name in dict.fromkeys(c for c in columns if isinstance(c, str) and c in frame.columns):
        dtype = frame.schema[name]
        if dtype.is_numeric():
            continue
        cast = f"cast it to numbers first, e.g. pl.col({name!r}).cast(pl.Float64"
        if not (dtype == pl.String or isinstance(dtype, (pl.Categorical, pl.Enum))):
            raise ValueError(f"column {name!r} must hold numbers, got {dtype}; {cast})")
        text = frame[name].cast(pl.String)
        not_numbers = (text.cast(pl.Float64, strict=False).is_null() & text.is_not_null()).arg_true()
        if not_numbers.len() == 0:
            raise ValueError(f"column {name!r} holds numbers as text ({dtype}); {cast})")
        first = int(not_numbers[0])
        where = row(first) + ("" if by is None else f", {by} {frame[by][first]!r}")
        raise ValueError(
            f"column {name!r} holds text where numbers belong: its first value that is not a number is "
            f"{text[first]!r}, at {where}; {cast}, strict=False), which makes such values null"
        )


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


def json_object(option: str, text: Optional[str]) -> Dict[str, Any]:
    """The keywords a command-line option gives as a JSON object ({} when absent); a ValueError
    naming the option otherwise."""
    if text is None:
        return {}
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(f"{option} is not valid JSON: {error}") from None
    if not isinstance(value, dict):
        raise ValueError(f"{option} must be a JSON object of keywords, got {text}")
    return value


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m kestrel.scale",
        description="Run a strategy, its account replay and its trade list over every symbol of a "
        "Parquet dataset partitioned by symbol, on a Ray cluster (RAY_ADDRESS, or a local one).",
    )
    parser.add_argument("--input", help="the input dataset: a directory of symbol=XYZ/ partitions")
    parser.add_argument("--output", help="the directory for the per-symbol results and summary.parquet")
    parser.add_argument("--strategy", help="a kestrel strategy by name, e.g. boll")
    parser.add_argument("--strategy-kwargs", metavar="JSON", help="the strategy's keywords as a JSON object")
    parser.add_argument("--account-kwargs", metavar="JSON",
                        help="calc_future_ret keywords that replace the defaults, as a JSON object "
                        f"(defaults: {json.dumps(DEFAULT_ACCOUNT)})")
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
