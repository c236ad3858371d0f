"""Checks of what a user hands the commands (``python -m kestrel backtest``, ``python -m
kestrel.scale``) and the pipelines: a JSON option, the columns it names, a price column that
holds text. Each raises ValueError with a message that names the option or column, so that a
command can print it in one line and stop before any work.
"""

from __future__ import annotations

import argparse
import json
from typing import Any, Callable, Dict, Iterable, Mapping, Optional, Sequence

import polars as pl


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


def add_keyword_options(parser: argparse.ArgumentParser, account_option: str, account: Mapping[str, Any]) -> None:
    """Adds the options that give the strategy's keywords and the account's (``account_option``,
    over the defaults ``account``) as JSON objects, read back with ``json_object``."""
    parser.add_argument("--strategy-kwargs", metavar="JSON", help="the strategy's keywords as a JSON object")
    add_account_option(parser, account_option, account)


def add_account_option(parser: argparse.ArgumentParser, account_option: str, account: Mapping[str, Any]) -> None:
    """Adds the option that gives the account's keywords (over the defaults ``account``) as a JSON
    object."""
    parser.add_argument(account_option, metavar="JSON",
                        help=f"calc_future_ret keywords that replace the defaults, as a JSON object (defaults: "
                        f"{json.dumps(dict(account))})")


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
