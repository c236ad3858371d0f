"""One backtest from the command line: prices in, a statistics table and a tear sheet out.

    python -m kestrel backtest data/orcl-1995-2014.csv --time Date --open Open --close Close \\
        --strategy boll --strategy-kwargs '{"params": [20, 2.0, 0.5, null], "delay_open": false,
        "zscore": true, "long_signal": 1, "short_signal": -1, "close_signal": 0}'

The prices (CSV, or Parquet by its ``.parquet``/``.pq`` suffix) go through the pipeline that
``kestrel.scale`` runs per symbol, :class:`~kestrel.pipeline.StrategyPipeline`: the strategy on
the ``--price`` column (default: the close), decided at a row's close and held from the next
row's open, valued by ``calc_future_ret`` (``--account`` overrides its default keywords). Then, per ``--by`` value
(or once): the round trips (``kestrel.round_trips``, filled at the open, where the account
trades), the statistics (``kestrel.stats``, annualised from the time column unless
``--periods-per-year``), printed as one row per value, and a tear sheet (``kestrel.report``)
written to ``--out`` as ``<prices file stem>[-<value>].png`` and ``.html``, with the statistics as
``statistics.csv`` (its ``tear_sheet`` column names each row's files, without the suffix). A
``--by`` value that is not plain in a file name (``a/b``, ``a b``, ``..``, non-ASCII, null, or one
that differs from another only in case) is written as a slug and a hash of the value
(``a_b~1f3e2a9c``; see :func:`tear_sheet_names`), so that every value keeps its own files.

The files are written in full to a staging directory inside ``--out`` and then moved into place:
a run that fails after it has started leaves no part of its set and the files of an earlier run
whole.

Exit status: 0 done; 2 the input could not be used (a missing or unreadable file, a missing
column, a price column of text, bad JSON, an unknown strategy, an unknown or out-of-range keyword,
an ``--out`` that is a file, lies under one or cannot be written, matplotlib missing), found
before the backtest runs; 1 the results could not be written (a full disk ...). Either is
reported in one line on standard error, without a traceback.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import os
import re
import sys
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

import polars as pl

from ._cli import add_account_option, json_object, require_columns, require_numbers
from ._files import staged
from .pipeline import DEFAULT_ACCOUNT, StrategyPipeline
from .strategies import strategy_names
from .tear_sheet import format_statistic, report, require_matplotlib, statistics
from .trades import round_trips

PROG = "python -m kestrel backtest"
PARQUET_SUFFIXES = (".parquet", ".pq")


class InputError(Exception):
    """Input the command cannot use: reported in one line, exit status 2."""


class OutputError(Exception):
    """Results that could not be written: reported in one line, exit status 1."""


class _Parser(argparse.ArgumentParser):
    # argparse prints its usage block before an error; the command's errors are one line each.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def parser() -> argparse.ArgumentParser:
    commands = command_parser(PROG, "Backtest one strategy on a file of prices: the statistics table on standard "
                              "output, a tear sheet (PNG and HTML) per --by value in --out.",
                              out="backtest", written="the tear sheets and statistics.csv")
    commands.add_argument("--strategy-kwargs", metavar="JSON", help="the strategy's keywords as a JSON object")
    return commands


def command_parser(prog: str, description: str, *, out: str, written: str) -> argparse.ArgumentParser:
    """A command on a file of prices, with the arguments they all take (:func:`add_arguments`)
    and errors of one line."""
    commands = _Parser(prog=prog, description=description)
    add_arguments(commands, out=out, written=written)
    return commands


def add_arguments(commands: argparse.ArgumentParser, *, out: str, written: str) -> None:
    """The arguments every command on a file of prices takes: the file, the strategy, the account,
    the columns, --by, --periods-per-year and --out (default ``out``, where ``written`` goes)."""
    commands.add_argument("prices", metavar="PRICES", help="a CSV or Parquet (.parquet, .pq) file of bars")
    commands.add_argument("--strategy", required=True, help=f"a kestrel strategy: {', '.join(strategy_names())}")
    add_account_option(commands, "--account", DEFAULT_ACCOUNT)
    commands.add_argument("--time", default="time", help="the time column, dates or date-times (default: time)")
    commands.add_argument("--open", default="open", help="the open price column, where positions trade (default: open)")
    commands.add_argument("--close", default="close", help="the close price column (default: close)")
    commands.add_argument("--price", help="the column the strategy reads (default: the close column)")
    commands.add_argument("--by", metavar="COLUMN", help="one run per value of this column, e.g. a symbol")
    commands.add_argument("--periods-per-year", type=float, metavar="N",
                          help="rows per year for the annualised statistics (default: from the time column)")
    commands.add_argument("--out", default=out, metavar="DIR", help=f"the directory for {written} (default: {out})")


# ---------------------------------------------------------------------------------------------
# Reading


def read_prices(path: Path) -> pl.DataFrame:
    """The file's rows: Parquet by its suffix, else CSV with dates and times parsed."""
    if not path.exists():
        raise InputError(f"no such file: {str(path)!r}")
    if not path.is_file():
        raise InputError(f"not a file: {str(path)!r}")
    kind = "Parquet" if path.suffix.lower() in PARQUET_SUFFIXES else "CSV"
    try:
        if kind == "Parquet":
            return pl.read_parquet(path)
        return pl.read_csv(path, try_parse_dates=True)
    except (OSError, UnicodeDecodeError, pl.exceptions.PolarsError) as error:
        raise InputError(f"cannot read {str(path)!r} as {kind}: {_first_line(error)}") from None


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _with_times(frame: pl.DataFrame, time: str) -> pl.DataFrame:
    """The time column as Date or Datetime: text in an ISO form is parsed, anything else refused."""
    dtype = frame.schema[time]
    if dtype == pl.String:
        for parse in (pl.col(time).str.to_date(), pl.col(time).str.to_datetime()):
            try:
                return frame.with_columns(parse)
            except pl.exceptions.PolarsError:
                continue
    elif dtype in (pl.Date,) or isinstance(dtype, pl.Datetime):
        return frame
    raise InputError(f"--time column {time!r} must hold dates or date-times, got {dtype}")


def check_out(out: Path) -> None:
    """Raises InputError unless ``out`` is a directory this process can write in, or can be made
    one: checked before the backtest runs, which may take long."""
    shown = repr(str(out))
    try:
        if out.exists() and not out.is_dir():
            raise InputError(f"--out {shown} is a file, not a directory")
        there = out
        while not os.path.lexists(there):  # the nearest part of the path that exists
            there = there.parent
        if not there.exists():
            raise InputError(f"--out {shown}: {str(there)!r} is a link to nothing")
        if not there.is_dir():
            raise InputError(f"--out {shown} lies under {str(there)!r}, which is a file")
    except OSError as error:
        raise InputError(f"--out {shown}: {error.strerror or error}") from None
    if not os.access(there, os.W_OK | os.X_OK):
        raise InputError(f"--out {shown}: no permission to write in {str(there)!r}")


def _numbers(frame: pl.DataFrame, columns: Sequence[str], source: Path) -> None:
    csv = source.suffix.lower() not in PARQUET_SUFFIXES
    try:
        require_numbers(frame, columns, row=(lambda i: f"row {i} (line {i + 2} of the file)") if csv else "row {}".format)
    except ValueError as error:
        raise InputError(f"{str(source)!r}: {error}") from None


# ---------------------------------------------------------------------------------------------
# Running


PLAIN = re.compile(r"[A-Za-z0-9_=-]+(?:\.[A-Za-z0-9_=-]+)*")  # kept as it is in a file name
SLUG_LENGTH = 40


def _file_part(value: Any, digits: int, plain: bool = True) -> str:
    text = str(value)
    if plain and value is not None and len(text) <= SLUG_LENGTH and PLAIN.fullmatch(text):
        return text
    slug = re.sub(r"[^A-Za-z0-9._=-]+", "_", "null" if value is None else text)[:SLUG_LENGTH].strip("._") or "_"
    # repr tells a null from the text "None", and a string from the number it spells.
    digest = hashlib.sha256(repr(value).encode("utf-8", "backslashreplace")).hexdigest()
    return f"{slug}~{digest[:digits]}"


def tear_sheet_names(values: Sequence[Any]) -> List[str]:
    """A distinct file-name part per --by value, readable and safe on any file system.

    A plain value (ASCII letters, digits, ``_``, ``=``, ``-`` and inner dots, up to 40
    characters: ``AAPL``, ``BRK.B``, ``ES=F``) is kept as it is; any other value, and values that
    differ only in case (one file on macOS and Windows), become a slug of the value and a hash of
    all of it: ``a/b`` -> ``a_b~<8 hex digits>``, ``''`` -> ``_~<...>``, a null -> ``null~<...>``.
    No plain name holds a ``~``, so the two kinds never meet."""
    for digits in (8, 64):
        names = [_file_part(v, digits) for v in values]
        folded = Counter(n.lower() for n in names)
        names = [_file_part(v, digits, plain=False) if folded[n.lower()] > 1 else n for v, n in zip(values, names)]
        if len({n.lower() for n in names}) == len(names):
            return names
    raise AssertionError(f"distinct values, the same file names: {values!r}")


def _label(key: Any) -> str:
    return "null" if key is None else str(key)


def _groups(bars: pl.DataFrame, by: Optional[str]) -> List[Tuple[Any, pl.DataFrame]]:
    if by is None:
        return [(None, bars)]
    return [(key[0], part) for key, part in bars.partition_by(by, maintain_order=True, as_dict=True).items()]


def _text_table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> str:
    widths = [max(len(h), *(len(r[k]) for r in rows)) for k, h in enumerate(header)]
    lines = ["  ".join(h.rjust(w) if k else h.ljust(w) for k, (h, w) in enumerate(zip(header, widths)))]
    lines += ["  ".join(v.rjust(w) if k else v.ljust(w) for k, (v, w) in enumerate(zip(r, widths))) for r in rows]
    return "\n".join(lines)


# The printed table in two blocks of one row per --by value: the equity's statistics, then the
# round trips', so that each block fits a terminal.
TRADE_STATISTICS = ("trades", "win_rate", "profit_factor", "average_win", "average_loss", "expectancy",
                    "average_rows_held", "longest_rows_held")


def statistics_text(table: List[Tuple[str, Dict[str, Any]]], first: str) -> str:
    blocks = []
    names = list(table[0][1])
    for block in ([n for n in names if n not in TRADE_STATISTICS], [n for n in names if n in TRADE_STATISTICS]):
        if block:
            rows = [[label, *(format_statistic(n, values[n]) for n in block)] for label, values in table]
            blocks.append(_text_table([first, *block], rows))
    return "\n\n".join(blocks)


def check_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The --account keywords, once --periods-per-year and matplotlib are known to be usable."""
    try:
        account = json_object("--account", args.account)
    except ValueError as error:
        raise InputError(str(error)) from None
    if args.periods_per_year is not None and not args.periods_per_year > 0:
        raise InputError(f"--periods-per-year must be a number > 0, got {args.periods_per_year:g}")
    try:
        require_matplotlib()
    except ImportError as error:
        raise InputError(str(error)) from None
    return account


def load_prices(args: argparse.Namespace, hint: str = "") -> Tuple[Path, pl.DataFrame]:
    """The prices file and its rows, once --out is known to be writable, every column named is
    there (``hint`` follows the message when the time column is not), the time column holds
    times and the price columns numbers."""
    check_out(Path(args.out))
    source = Path(args.prices)
    frame = read_prices(source)
    columns = {"--time": args.time, "--open": args.open, "--close": args.close, "--price": args.price, "--by": args.by}
    try:
        require_columns(repr(str(source)), columns, frame.columns)
    except ValueError as error:
        raise InputError(str(error) + (hint if args.time not in frame.columns else "")) from None
    frame = _with_times(frame, args.time)
    _numbers(frame, [args.open, args.close, args.price or args.close], source)
    return source, frame


@contextlib.contextmanager
def writing_to(out: Path) -> Iterator[None]:
    """The block that writes a command's results into ``out``: when it fails, the directories it
    made for them go again (each is empty unless someone else wrote there), and an OSError
    becomes an OutputError."""
    made = [p for p in (out, *out.parents) if not os.path.lexists(p)]
    try:
        yield
    except BaseException as error:
        for directory in made:  # innermost first
            try:
                directory.rmdir()
            except OSError:
                break
        if isinstance(error, OSError):
            raise OutputError(f"cannot write the results to {str(out)!r}: {error}") from None
        raise


def write_table(frame: pl.DataFrame, path: Path) -> None:
    """``frame`` as CSV, each Duration column as a number of days named ``<column>_days`` and each
    List column (a grid's ``params``) as the JSON text of its lists, as a command takes them."""
    durations = [name for name, dtype in frame.schema.items() if dtype == pl.Duration]  # any unit, on Polars 1.0 too
    lists = [pl.Series(name, [None if v is None else json.dumps(v) for v in frame[name].to_list()], dtype=pl.String)
             for name, dtype in frame.schema.items() if isinstance(dtype, pl.List)]
    frame.with_columns(lists).with_columns(pl.col(durations).dt.total_seconds().truediv(86400.0).name.suffix(
        "_days")).drop(durations).write_csv(path)


def run(args: argparse.Namespace) -> int:
    try:
        strategy_kwargs = json_object("--strategy-kwargs", args.strategy_kwargs)
    except ValueError as error:
        raise InputError(str(error)) from None
    account = check_options(args)
    price = args.price or args.close
    try:
        pipeline = StrategyPipeline(args.strategy, strategy_kwargs, account=account, drive=price,
                                    time=args.time, open=args.open, close=args.close)
    except (TypeError, ValueError) as error:
        raise InputError(str(error)) from None
    source, frame = load_prices(args)
    out = Path(args.out)
    with writing_to(out):
        table, written = _backtest(args, pipeline, frame, source, out)

    first = args.by or "prices"
    print(statistics_text(table, first))
    print(f"\nwrote {', '.join(str(p) for p in written)}")
    return 0


def _backtest(args: argparse.Namespace, pipeline: StrategyPipeline, frame: pl.DataFrame, source: Path,
              out: Path) -> Tuple[List[Tuple[str, Dict[str, Any]]], List[Path]]:
    """The statistics per --by value, and the files written: all of them, or none."""
    multiplier = float(pipeline.account["multiplier"])
    table: List[Tuple[str, Dict[str, Any]]] = []
    rows: List[Dict[str, Any]] = []
    first = args.by or "prices"
    with staged(out) as staging:
        try:
            groups = _groups(pipeline.bars(frame, args.by), args.by)
            names = tear_sheet_names([key for key, _ in groups])
            for (key, part), name in zip(groups, names):
                trips = part.select(round_trips("pos", args.time, args.open, multiplier=multiplier)
                                    .alias("trip")).unnest("trip")
                options = dict(time=args.time, equity="equity", pos="pos", trips=trips,
                               periods_per_year=args.periods_per_year)
                values = statistics(part, **options)
                table.append(("all" if args.by is None else _label(key), values))
                stem = source.stem if args.by is None else f"{source.stem}-{name}"
                rows.append({first: "all" if args.by is None else key, "tear_sheet": stem, **values})
                title = f"{pipeline.strategy} on {pipeline.drive} of {source.name}" + (
                    "" if args.by is None else f", {args.by} = {_label(key)}")
                report(part, staging / stem, title=title, **options)
        except pl.exceptions.PolarsError as error:
            raise InputError(f"{args.strategy} on {source.name}: {_first_line(error)}") from None
        write_table(pl.DataFrame(rows), staging / "statistics.csv")
    written = [out / f"{row['tear_sheet']}{suffix}" for row in rows for suffix in (".png", ".html")]
    return table, [*written, out / "statistics.csv"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    return run_command(parser(), run, argv)


def run_command(commands: argparse.ArgumentParser, run: Callable[[argparse.Namespace], int],
                argv: Optional[Sequence[str]]) -> int:
    """``run`` on the parsed arguments; its InputError or OutputError as one line on standard
    error and exit status 2 or 1."""
    args = commands.parse_args(argv)
    try:
        return run(args)
    except (InputError, OutputError) as error:
        print(f"{commands.prog}: error: {error}", file=sys.stderr)
        return 2 if isinstance(error, InputError) else 1
