"""One backtest from the command line: prices in, a statistics table and a tear sheet out.

    python -m kestrel backtest data/orcl-1995-2014.csv --time Date --open Open --close Close \\
        --strategy boll --strategy-kwargs '{"params": [20, 2.0, 0.5, null], "delay_open": false,
        "zscore": true, "long_signal": 1, "short_signal": -1, "close_signal": 0}'

The prices (CSV, or Parquet by its ``.parquet``/``.pq`` suffix) go through the same pipeline as
``kestrel.scale``'s :class:`~kestrel.scale.StrategyPipeline`: the strategy on the ``--price``
column (default: the close), decided at a row's close and held from the next row's open, valued
by ``calc_future_ret`` (``--account`` overrides its default keywords). Then, per ``--by`` value
(or once): the round trips (``kestrel.round_trips``, filled at the open, where the account
trades), the statistics (``kestrel.stats``, annualised from the time column unless
``--periods-per-year``), printed as one row per value, and a tear sheet (``kestrel.report``)
written to ``--out`` as ``<prices file stem>[-<value>].png`` and ``.html``, with the statistics as
``statistics.csv``.

Exit status: 0 done; 2 the input could not be used (a missing or unreadable file, a missing
column, bad JSON, an unknown strategy, an unknown or out-of-range keyword, matplotlib missing),
reported in one line on standard error, without a traceback.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
from pathlib import Path
from typing import Any, Dict, List, NoReturn, Optional, Sequence, Tuple

import polars as pl

from .report import format_statistic, report, require_matplotlib, statistics
from .scale import DEFAULT_ACCOUNT, StrategyPipeline, json_object, require_columns, strategy_names

PROG = "python -m kestrel backtest"
PARQUET_SUFFIXES = (".parquet", ".pq")


class InputError(Exception):
    """Input the command cannot use: reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    # argparse prints its usage block before an error; the command's errors are one line each.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def parser() -> argparse.ArgumentParser:
    commands = _Parser(
        prog=PROG,
        description="Backtest one strategy on a file of prices: the statistics table on standard output, a tear "
        "sheet (PNG and HTML) per --by value in --out.",
    )
    commands.add_argument("prices", metavar="PRICES", help="a CSV or Parquet (.parquet, .pq) file of bars")
    commands.add_argument("--strategy", required=True, help=f"a kestrel strategy: {', '.join(strategy_names())}")
    commands.add_argument("--strategy-kwargs", metavar="JSON", help="the strategy's keywords as a JSON object")
    commands.add_argument("--account", metavar="JSON",
                          help="calc_future_ret keywords that replace the defaults, as a JSON object "
                          f"(defaults: {json.dumps(DEFAULT_ACCOUNT)})")
    commands.add_argument("--time", default="time", help="the time column, dates or date-times (default: time)")
    commands.add_argument("--open", default="open", help="the open price column, where positions trade (default: open)")
    commands.add_argument("--close", default="close", help="the close price column (default: close)")
    commands.add_argument("--price", help="the column the strategy reads (default: the close column)")
    commands.add_argument("--by", metavar="COLUMN", help="one backtest per value of this column, e.g. a symbol")
    commands.add_argument("--periods-per-year", type=float, metavar="N",
                          help="rows per year for the annualised statistics (default: from the time column)")
    commands.add_argument("--out", default="backtest", metavar="DIR",
                          help="the directory for the tear sheets and statistics.csv (default: backtest)")
    return commands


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


# ---------------------------------------------------------------------------------------------
# Running


def _file_part(value: Any) -> str:
    """A --by value as part of a file name."""
    return re.sub(r"[^A-Za-z0-9._=-]+", "_", str(value)).strip("._") or "_"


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


def run(args: argparse.Namespace) -> int:
    try:
        strategy_kwargs = json_object("--strategy-kwargs", args.strategy_kwargs)
        account = json_object("--account", args.account)
    except ValueError as error:
        raise InputError(str(error)) from None
    if args.periods_per_year is not None and not args.periods_per_year > 0:
        raise InputError(f"--periods-per-year must be a number > 0, got {args.periods_per_year:g}")
    try:
        require_matplotlib()
    except ImportError as error:
        raise InputError(str(error)) from None
    price = args.price or args.close
    try:
        pipeline = StrategyPipeline(args.strategy, strategy_kwargs, account=account, drive=price,
                                    time=args.time, open=args.open, close=args.close)
    except (TypeError, ValueError) as error:
        raise InputError(str(error)) from None

    source = Path(args.prices)
    frame = read_prices(source)
    columns = {"--time": args.time, "--open": args.open, "--close": args.close, "--price": args.price, "--by": args.by}
    try:
        require_columns(repr(str(source)), columns, frame.columns)
    except ValueError as error:
        raise InputError(str(error)) from None
    frame = _with_times(frame, args.time)

    import kestrel

    multiplier = float(pipeline.account["multiplier"])
    out = Path(args.out)
    table: List[Tuple[str, Dict[str, Any]]] = []
    written: List[Path] = []
    try:
        bars = pipeline.bars(frame, args.by)
        for key, part in _groups(bars, args.by):
            trips = part.select(kestrel.round_trips("pos", args.time, args.open, multiplier=multiplier)
                                .alias("trip")).unnest("trip")
            options = dict(time=args.time, equity="equity", pos="pos", trips=trips,
                           periods_per_year=args.periods_per_year)
            table.append(("all" if key is None else str(key), statistics(part, **options)))
            title = f"{args.strategy} on {price} of {source.name}" + ("" if key is None else f", {args.by} = {key}")
            stem = source.stem if key is None else f"{source.stem}-{_file_part(key)}"
            written += report(part, out / stem, title=title, **options)
    except pl.exceptions.PolarsError as error:  # e.g. a price column of text
        raise InputError(f"{args.strategy} on {source.name}: {_first_line(error)}") from None

    first = args.by or "prices"
    print(statistics_text(table, first))
    csv = pl.DataFrame([{first: label, **values} for label, values in table])
    durations = [name for name, dtype in csv.schema.items() if dtype == pl.Duration]  # any unit, on Polars 1.0 too
    csv.with_columns(pl.col(durations).dt.total_seconds().truediv(86400.0).name.suffix("_days")).drop(
        durations).write_csv(out / "statistics.csv")
    print(f"\nwrote {', '.join(str(p) for p in written)}, {out / 'statistics.csv'}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        return run(args)
    except InputError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2

