"""A walk-forward analysis from the command line: prices and a parameter grid in, the folds and a
tear sheet of the out-of-sample equity out.

    python -m kestrel walk-forward data/orcl-1995-2014.csv --time Date --open Open --close Close \\
        --strategy boll --grid '{"params": [[10, 1.0, 0.5, null], [20, 2.0, 0.5, null]],
        "delay_open": [false], "zscore": [true]}' --train 2y --test 1y

The grid is a JSON object of the strategy's keywords, each with a list of values (a tuple such as
``params`` as a list); its combinations are the product of the lists. ``kestrel.walk_forward``
chooses on each fold's training window (``--train``, rows or a duration such as ``2y``) the
combination with the highest ``--select`` statistic and judges it on the test window after it;
the windows move on by ``--step`` (default: ``--test``), or grow from the first row with
``--anchored``. Per ``--by`` value (or once) it prints the folds and writes a tear sheet
(``kestrel.report``) of the stitched out-of-sample equity (``kestrel.walk_forward_paths``) to
``--out`` as ``<prices file stem>[-<value>].png`` and ``.html``, with an out-of-sample section:
the Sharpe ratio in and out of sample per fold, the chosen combinations, the training windows'
deflated Sharpe ratios and the grid's probability of backtest overfitting (``kestrel.overfitting``
with ``--blocks`` blocks; left out, with a note, for an instrument with too few rows). The folds
go to ``folds.csv``: ``kestrel.walk_forward``'s frame, a list as its JSON text and a duration as
``<name>_days``.

Data, account, columns, file names, the all-or-nothing writing and the exit statuses are those
of ``python -m kestrel backtest`` (:mod:`kestrel.backtest`).
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import polars as pl

from . import stats
from ._cli import json_object
from ._files import staged
from ._windows import WINDOW_STATISTICS
from .backtest import (InputError, _first_line, _groups, _label, _text_table, check_options, command_parser,
                       load_prices, run_command, tear_sheet_names, write_table, writing_to)
from .out_of_sample import MAX_SPLITS, overfitting, walk_forward, walk_forward_paths
from .pipeline import DEFAULT_ACCOUNT
from .strategies import strategy_named
from .sweeps import combinations, paths
from .tear_sheet import OutOfSample, _when, format_statistic, grid_keywords, grid_rows, report
from .trades import round_trips

PROG = "python -m kestrel walk-forward"
DURATION = re.compile(r"(\d+[a-z]+)+")

# The columns of the printed folds, after the windows and the chosen keywords.
SHOWN = ("train_dsr", "test_sharpe", "test_total_return", "test_max_drawdown", "test_rank")


def parser() -> argparse.ArgumentParser:
    commands = command_parser(PROG, "Walk-forward analysis of a parameter grid on a file of prices: the folds on "
                              "standard output and in folds.csv, a tear sheet (PNG and HTML) of the out-of-sample "
                              "equity per --by value in --out.", out="walk-forward",
                              written="folds.csv and the tear sheets")
    commands.add_argument("--grid", required=True, metavar="JSON",
                          help="the strategy's keywords as a JSON object of keyword -> list of values, e.g. "
                          '\'{"params": [[10, 1.0, 0.5, null], [20, 2.0, 0.5, null]], "zscore": [true]}\'')
    lengths = "rows (a whole number) or a duration such as 2y, 6mo, 30d or 1d12h (needs the time column)"
    commands.add_argument("--train", required=True, metavar="N|DURATION", help=f"the training windows: {lengths}")
    commands.add_argument("--test", required=True, metavar="N|DURATION", help=f"the test windows: {lengths}")
    commands.add_argument("--step", metavar="N|DURATION", help="how far each fold moves on (default: --test)")
    commands.add_argument("--anchored", action="store_true", help="every training window starts at the first row")
    commands.add_argument("--select", default="sharpe", choices=WINDOW_STATISTICS, metavar="STAT",
                          help=f"the statistic that chooses, the highest winning: {', '.join(WINDOW_STATISTICS)} "
                          "(default: sharpe)")
    commands.add_argument("--blocks", type=int, default=16, metavar="S",
                          help="the blocks of the overfitting analysis: even, from 4 to 22 (default: 16)")
    return commands


# ---------------------------------------------------------------------------------------------
# Options


def grid_option(text: str) -> Dict[str, List[Any]]:
    """The --grid JSON: an object whose every value is a non-empty list; a ValueError naming the
    option otherwise."""
    grid = json_object("--grid", text)
    for key, values in grid.items():
        if not isinstance(values, list) or not values:
            raise ValueError(f"--grid {key!r} must be a non-empty list of the values to try, got {json.dumps(values)}")
    return grid


def length_option(option: str, text: Optional[str]) -> Union[int, str, None]:
    """A window's length: rows as an int, a duration as its text."""
    if text is None:
        return None
    if text.isdigit():
        return int(text)
    if DURATION.fullmatch(text):
        return text
    raise ValueError(f"{option} must be a number of rows or a duration such as 2y, 6mo or 30d, got {text!r}")


def _check_blocks(blocks: int) -> None:
    if blocks < 4 or blocks % 2 or math.comb(blocks, blocks // 2) > MAX_SPLITS:
        raise InputError(f"--blocks must be even, from 4 to 22, got {blocks}")


# ---------------------------------------------------------------------------------------------
# Running


def run(args: argparse.Namespace) -> int:
    try:
        grid = grid_option(args.grid)
        windows = dict(train=length_option("--train", args.train), test=length_option("--test", args.test),
                       step=length_option("--step", args.step), anchored=args.anchored, select=args.select)
        strategy_named(args.strategy)
    except ValueError as error:
        raise InputError(str(error)) from None
    _check_blocks(args.blocks)
    account = {**DEFAULT_ACCOUNT, **check_options(args)}
    durations = [f"{o} {v!r}" for o, v in (("--train", args.train), ("--test", args.test), ("--step", args.step))
                 if isinstance(length_option(o, v), str)]
    hint = f"; the windows given as durations ({', '.join(durations)}) need it" if durations else ""
    source, frame = load_prices(args, hint)
    # Each instrument's rows in time order, the instruments by value: the rows the tear sheets show.
    frame = frame.sort([*([args.by] if args.by else []), args.time], maintain_order=True)
    out = Path(args.out)
    with writing_to(out):
        folds, pbo, written = _walk_forward(args, grid, windows, account, frame, source, out)

    print(folds_text(folds, args.by, args.select))
    for key, line in pbo.items():
        print(("" if args.by is None else f"{args.by} = {_label(key)}: ") + line)
    print(f"\nwrote {', '.join(str(p) for p in written)}")
    return 0


def _walk_forward(args: argparse.Namespace, grid: Dict[str, List[Any]], windows: Dict[str, Any],
                  account: Dict[str, Any], frame: pl.DataFrame, source: Path,
                  out: Path) -> Tuple[pl.DataFrame, Dict[Any, str], List[Path]]:
    """The folds, a line on the overfitting analysis per --by value, and the files written: all of
    them, or none."""
    by, time = args.by, args.time
    options = dict(price=args.price or args.close, open=args.open, close=args.close, account=account, by=by,
                   time=time, periods_per_year=args.periods_per_year, progress=sys.stderr.isatty())
    try:
        folds = walk_forward(frame, args.strategy, grid, **options, **windows)
        if folds.height == 0:
            raise InputError(f"no fold: {source.name} holds no training window of --train {args.train} followed by "
                             "a test row" + ("" if by is None else f", for any {by}"))
        found, notes = _overfitting(frame, args, grid, options)
        stitched = walk_forward_paths(frame, args.strategy, grid, **options, **windows)
    except (TypeError, ValueError) as error:
        raise InputError(str(error)) from None
    except pl.exceptions.PolarsError as error:
        raise InputError(f"{args.strategy} on {source.name}: {_first_line(error)}") from None

    added = ["fold", "pos", "equity"]
    bars = frame.with_columns(stitched.select(added).get_columns())
    groups = _groups(bars, by)
    names = tear_sheet_names([key for key, _ in groups])
    lines: Dict[Any, str] = {}
    written: List[Path] = []
    multiplier = float(account["multiplier"])
    with staged(out) as staging:
        for (key, part), name in zip(groups, names):
            mine = folds if by is None else folds.filter(pl.col(by).is_null() if key is None else pl.col(by) == key)
            mine = mine.drop(by) if by is not None else mine
            train_sharpe = None
            if args.select != "sharpe":
                train_sharpe = train_sharpes(part.drop(added), mine, grid, args.strategy, options)
            section = OutOfSample(mine, grid, args.select, train_sharpe, found.get(key), notes.get(key))
            lines[key] = _pbo_line(found.get(key), notes.get(key))
            trips = part.select(round_trips("pos", time, args.open, multiplier=multiplier).alias("trip")).unnest("trip")
            stem = source.stem if by is None else f"{source.stem}-{name}"
            title = f"{args.strategy} walk-forward on {options['price']} of {source.name}, out of sample" + (
                "" if by is None else f", {by} = {_label(key)}")
            report(part, staging / stem, time=time, equity="equity", pos="pos", trips=trips, title=title,
                   periods_per_year=args.periods_per_year, out_of_sample=section)
            written += [out / f"{stem}{suffix}" for suffix in (".png", ".html")]
        write_table(folds, staging / "folds.csv")
    return folds, lines, [*written, out / "folds.csv"]


def _overfitting(frame: pl.DataFrame, args: argparse.Namespace, grid: Dict[str, List[Any]],
                 options: Dict[str, Any]) -> Tuple[Dict[Any, Dict[str, Any]], Dict[Any, str]]:
    """``kestrel.overfitting`` per instrument that has the rows its blocks need, and a note for
    each that has not."""
    blocks, by = args.blocks, args.by
    parts = _groups(frame, by)
    short = {key: part.height for key, part in parts if part.height < blocks + 1}
    notes = {key: f"no probability of backtest overfitting: {blocks} blocks need at least {blocks + 1} rows, "
             f"there are {rows:,}" for key, rows in short.items()}
    long = [part for key, part in parts if key not in short]
    if not long:
        return {}, notes
    found = overfitting(pl.concat(long), args.strategy, grid, blocks=blocks, metric="sharpe", **options)
    return ({None: found} if by is None else found), notes


def _pbo_line(found: Optional[Dict[str, Any]], note: Optional[str]) -> str:
    if found is None:
        return note or ""
    return (f"probability of backtest overfitting {found['pbo']:.1%} ({found['splits']:,} splits, "
            f"{found['combinations']:,} combinations)")


def train_sharpes(part: pl.DataFrame, folds: pl.DataFrame, grid: Dict[str, List[Any]], strategy: str,
                  options: Dict[str, Any]) -> List[Optional[float]]:
    """The Sharpe ratio of each fold's chosen combination on its training window, from the path
    ``kestrel.sweeps.paths`` gives it on one instrument's rows ``part``: the summary statistics
    of the path's rows in the window, as ``kestrel.walk_forward`` takes a window's."""
    rows = grid_rows(folds, grid)
    chosen = sorted({r for r in rows if r is not None})
    if not chosen:
        return [None] * len(rows)
    combos = combinations(grid)
    runs = paths(part, strategy, [combos[r] for r in chosen], price=options["price"], open=options["open"],
                 close=options["close"], account=options["account"])
    path_of = dict(zip(chosen, runs))
    time = options["time"]
    out: List[Optional[float]] = []
    for row, start, end in zip(rows, folds["train_start"].to_list(), folds["train_end"].to_list()):
        if row is None:
            out.append(None)
            continue
        if not isinstance(start, int):  # windows given as durations: their edges are times
            start, end = (int(part[time].search_sorted(t, side="left")) for t in (start, end))
        window = path_of[row].with_columns(part[time]).slice(start, end - start)
        out.append(window.select(stats.summary("equity", pos="pos", time=time,
                                               periods_per_year=options["periods_per_year"]))["sharpe"][0])
    return out


def _shown(value: Any) -> str:
    if isinstance(value, (list, bool)) or value is None:
        return json.dumps(value)
    return str(value)


def _edge(value: Any) -> str:
    return str(value) if isinstance(value, int) else _when(value)


def folds_text(folds: pl.DataFrame, by: Optional[str], select: str) -> str:
    """The folds as a table: the windows, the chosen keywords, the training score and DSR, and a
    few test statistics."""
    keys = grid_keywords(folds)
    header = [*([by] if by else []), "fold", "train", "test", *keys, f"train_{select}", *SHOWN]
    rows = []
    for f in folds.iter_rows(named=True):
        rows.append([
            *([_label(f[by])] if by else []), str(f["fold"]),
            f"{_edge(f['train_start'])}..{_edge(f['train_end'])}", f"{_edge(f['test_start'])}..{_edge(f['test_end'])}",
            *(_shown(f[k]) for k in keys), format_statistic(select, f["train_score"]),
            *(format_statistic(name[5:] if name.startswith("test_") else name, f[name]) for name in SHOWN),
        ])
    return _text_table(header, rows)


def main(argv: Optional[Sequence[str]] = None) -> int:
    return run_command(parser(), run, argv)
