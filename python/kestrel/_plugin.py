"""Plumbing shared by every expression: locating the library and registering a call."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Sequence, Union

import polars as pl
from polars.plugins import register_plugin_function

IntoExpr = Union[pl.Expr, str]

LIBRARY = Path(__file__).parent / "kestrel.abi3.so"


def to_expr(value: IntoExpr) -> pl.Expr:
    """A column name becomes ``pl.col(name)``; an expression is used as it is."""
    if isinstance(value, str):
        return pl.col(value)
    if isinstance(value, pl.Expr):
        return value
    raise TypeError(f"expected a column name or a polars expression, got {type(value).__name__}")


def call(
    name: str,
    args: Sequence[IntoExpr],
    kwargs: dict[str, Any] | None = None,
    *,
    changes_length: bool = False,
) -> pl.Expr:
    """Builds the expression that calls the plugin function ``name``.

    Every keyword of an expression is always sent (None for an absent optional one), so the
    pickled record is never empty: the host sends no bytes at all for an empty dict.
    """
    return register_plugin_function(
        plugin_path=LIBRARY,
        function_name=name,
        args=[to_expr(a) for a in args],
        kwargs=kwargs,
        is_elementwise=False,
        changes_length=changes_length,
    )
