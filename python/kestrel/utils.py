"""Whole-column utilities: z-score, binning, choosing a column by a flag, running-sum groups and
evenly spaced ranges."""

from __future__ import annotations

from numbers import Real
from typing import Annotated, Any, Optional, Sequence, Union

import polars as pl

from ._plugin import Bool, Int, IntoExpr, call, expression, plain, to_expr

Number = Union[int, float]
Flag = Annotated[bool, Bool()]
MinPeriods = Annotated[Optional[int], Int(min=0, optional=True)]


def _scalar(value: Any, name: str, kinds: tuple[type, ...], kind_text: str) -> pl.Expr:
    """A plain scalar becomes a one-row literal; a column name or an expression is used as it is."""
    value = plain(value)
    if isinstance(value, (str, pl.Expr)):
        return to_expr(value)
    if isinstance(value, kinds) and not (isinstance(value, bool) and bool not in kinds):
        return pl.lit(value)
    raise TypeError(f"{name} must be {kind_text} or a polars expression, got {type(value).__name__}")


def _series_input(value: Any, name: str) -> pl.Expr:
    """Edges or labels: an expression, a Series, or a sequence of numbers (None for a null)."""
    if isinstance(value, pl.Expr):
        return value
    if isinstance(value, pl.Series):
        return pl.lit(value)
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(
            f"{name} must be a sequence of numbers, a polars Series or an expression, got {type(value).__name__}"
        )
    items = [plain(v) for v in value]
    for v in items:
        if v is not None and (isinstance(v, bool) or not isinstance(v, Real)):
            raise TypeError(f"{name} must hold numbers (or None), got {type(v).__name__}")
    return pl.lit(pl.Series(name, items))


@expression("zscore", inputs=("expr",))
def zscore(expr: IntoExpr, min_periods: MinPeriods = None) -> pl.Expr:
    """Z-score of every value against its whole column: ``(x - mean) / std``.

    ``mean`` is the mean of the non-null values and ``std`` their sample standard deviation
    (ddof=1). This is not a rolling statistic; see ``rolling_zscore`` for the trailing-window
    version.

    Precision: the variance is summed from deviations about a first pass's mean, which the
    deviations' own sum then corrects, not from the raw sums of ``x`` and ``x**2``: those cancel
    in proportion to the level of the prices against their spread and the length of the column
    (at 10,000 with a spread of 0.05 over 200,000 rows the raw form is 3.7 % off). Integer
    columns are summed exactly and deviate from the integer nearest their mean, so no sum
    overflows and Int64 values near 2**62 keep a spread of a few units. The results are within
    about 1e-13 of the exact z-scores at any level and length, and the same bits for any chunking
    of the column and any ``POLARS_MAX_THREADS``.

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        min_periods: least number of non-null values for a standard deviation; default 2.

    Returns:
        Float64, named after the input, with the input's chunks. Nulls stay null. Every row is
        null when there are fewer than ``min_periods`` (or fewer than two) non-null values, when
        every value is the same (at any level and length), when the population variance is at
        or below 1e-14 (an absolute guard: data on a scale of 1e-7 or below is all null; scale it
        first), or when the column holds a NaN or an infinity.

    Example:
        >>> import polars as pl
        >>> from kestrel import zscore
        >>> df = pl.DataFrame({"x": [1.0, 2.0, 3.0, None, 6.0]})
        >>> df.select(zscore("x"))["x"].round(3).to_list()
        [-0.926, -0.463, 0.0, None, 1.389]
    """


@expression("cut", inputs=("expr", "edges", "labels"))
def cut(
    expr: IntoExpr,
    edges: Union[Sequence[Number], pl.Series, pl.Expr],
    labels: Union[Sequence[Optional[Number]], pl.Series, pl.Expr],
    *,
    right: Flag = True,
    add_bounds: Flag = True,
) -> pl.Expr:
    """Replaces every value by the number labelling its interval between bin edges.

    Interval ``j`` lies between edge ``j`` and edge ``j + 1`` and carries ``labels[j]``. With
    ``right`` it is ``(lo, hi]``, otherwise ``[lo, hi)``. With ``add_bounds`` the lowest and the
    highest finite value of the column's type are added as outer edges, so ``labels`` needs one
    more entry than ``edges``; without it, one fewer. The edges are converted to the column's
    type first (for an integer column, fractional edges are truncated) and compared in it.
    Edges given as a sequence or Series must be ascending, without null or NaN, and the label
    count must fit them, or the call is refused; edges from an expression are not checked
    (unsorted, the first matching pair in list order wins).

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        edges: the bin edges: a sequence of numbers, a Series or an expression.
        labels: one number per interval (None for a null label): a sequence, a Series or an
            expression; converted to Float64.
        right: intervals closed on the right (default) or on the left.
        add_bounds: add the type's extreme values as outer edges (default).

    Returns:
        Float64, named after the input, one chunk. A null value gives null. A value in no
        interval (below or above every edge, on an open outer edge, or NaN) fails the whole
        query with ``function cut: value: ... not in bins``; so does a null edge or a label
        count that does not fit the edge count.

    Example:
        >>> import polars as pl
        >>> from kestrel import cut
        >>> df = pl.DataFrame({"x": [1, 2, 5, 10]})
        >>> df.select(cut("x", edges=[2, 6], labels=[0, 1, 2]))["x"].to_list()  # (.., 2], (2, 6], (6, ..]
        [0.0, 0.0, 1.0, 2.0]
    """
    edge_expr, label_expr = _series_input(edges, "edges"), _series_input(labels, "labels")
    edge_values = _known_values(edges)
    if edge_values is not None:
        for k, v in enumerate(edge_values):
            if v is None or v != v:
                raise ValueError(f"edges must hold numbers (no null or NaN), got {v} at edges[{k}]")
        for k in range(len(edge_values) - 1):
            if edge_values[k] > edge_values[k + 1]:
                raise ValueError(
                    f"edges must be in ascending order, got {edge_values[k]} at edges[{k}] "
                    f"before {edge_values[k + 1]}"
                )
        label_values = _known_values(labels)
        wanted = len(edge_values) + (1 if add_bounds else -1)
        if label_values is not None and len(label_values) != wanted:
            raise ValueError(
                f"labels must hold {wanted} values for {len(edge_values)} edges "
                f"(add_bounds={add_bounds}), got {len(label_values)}"
            )
    return call("cut", [expr, edge_expr, label_expr], {"right": right, "add_bounds": add_bounds})


def _known_values(value: Any) -> Optional[list]:
    """The values of a sequence or Series given for a column input; None for an expression,
    whose values are known only when the query runs."""
    if isinstance(value, pl.Expr):
        return None
    if isinstance(value, pl.Series):
        return value.to_list()
    return [plain(v) for v in value]


@expression("if_then", inputs=("condition", "then", "otherwise"))
def if_then(condition: Union[bool, IntoExpr], then: IntoExpr, otherwise: IntoExpr) -> pl.Expr:
    """Chooses one of two whole columns by a single Boolean flag.

    This is not an element-wise ``pl.when(...).then(...).otherwise(...)``: ``condition`` must be
    exactly one Boolean value (a Python bool, ``pl.lit(flag)`` or a one-row expression), and the
    result is all of ``then`` when it is true, all of ``otherwise`` when it is false. The column
    not chosen has its type checked but its values are not read.

    ``then`` and ``otherwise`` must have the same type: other types fail the query when it is
    planned, with a message naming both, where the planned type would otherwise not be the type
    that arrives when the flag is false, and later steps of the query would break on it. No cast
    is made for you, since a silent cast could lose data (floats to integers, one time zone to
    another): cast one of the columns. The result is named after ``then`` in either case.

    Args:
        condition: the flag; a null or a column of more or fewer than one row is an error.
        then: the column returned when the flag is true (a name or an expression).
        otherwise: the column returned when the flag is false, of the same type as ``then``.

    Returns:
        The chosen column unchanged: its type, values, nulls and length.

    Example:
        >>> import polars as pl
        >>> from kestrel import if_then
        >>> df = pl.DataFrame({"a": [1, 2], "b": [3, 4]})
        >>> df.select(if_then(False, "a", "b"))["a"].to_list()  # named after then
        [3, 4]
    """
    flag = _scalar(condition, "condition", (bool,), "a bool")
    then_expr = to_expr(then)
    out = call("if_then", [flag, then_expr, to_expr(otherwise)], changes_length=True)
    name = then_expr.meta.output_name(raise_if_undetermined=False)
    return out if name is None else out.alias(name)


@expression("compose_by", inputs=("expr", "by"))
def compose_by(expr: IntoExpr, by: Union[Number, IntoExpr]) -> pl.Expr:
    """Numbers consecutive groups of rows whose running sum reaches ``by`` in absolute value.

    Walking the rows in order, each value is added to a running sum and the row takes the
    current group number (0, 1, 2, ...); when ``abs(sum) >= by`` the next row opens a new group
    and the sum restarts at 0. So the row that reaches the threshold still belongs to its group.
    A typical use is volume or amount bars: ``compose_by("volume", by=1_000_000)``, then
    ``group_by`` that number. Use ``.over("symbol")`` to count per symbol.

    Nulls take the current group and leave the sum alone. A ``by`` of 0 or below closes a group
    after every non-null row; a NaN ``by`` (or a NaN value, which makes the sum NaN) never closes
    one.

    Args:
        expr: the quantities: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        by: the threshold: a number, or a one-row numeric expression.

    Returns:
        Int32 group numbers, named after the input, with the input's chunks, never null.

    Example:
        >>> import polars as pl
        >>> from kestrel import compose_by
        >>> df = pl.DataFrame({"volume": [3, 4, 2, 5, 1, 7]})
        >>> df.select(compose_by("volume", by=6))["volume"].to_list()
        [0, 0, 1, 1, 2, 2]
    """
    return call("compose_by", [expr, _scalar(by, "by", (int, float), "a number")])


@expression("linspace", inputs=("start", "end", "num"))
def linspace(start: Union[Number, IntoExpr], end: Union[Number, IntoExpr], num: Union[int, IntoExpr]) -> pl.Expr:
    """``num`` evenly spaced numbers from ``start`` to ``end``, both included.

    Value ``i`` is ``start + step * i`` with ``step = (end - start) / (num - 1)`` (each value
    computed on its own, not as a running sum); ``num = 1`` gives ``[start]`` and ``num = 0`` an
    empty column. The result has its own length, independent of any frame: use it in
    ``pl.select`` or where ``num`` matches the frame's height.

    Args:
        start: first value; a number or a one-row expression (converted to Float64).
        end: last value; a number or a one-row expression (converted to Float64).
        num: how many values; an int or a one-row expression (converted to Int32). A negative
            count is an error, and so is a count whose result the memory cannot hold (8 bytes
            a value: 2**31 - 1 values take 16 GiB); the error names linspace.

    Returns:
        Float64, one chunk, named after ``start`` (``"literal"`` for a number; alias it).
        A NaN value (for example from a NaN start) is stored as null.

    Example:
        >>> import polars as pl
        >>> from kestrel import linspace
        >>> pl.select(linspace(0, 1, 5).alias("x"))["x"].to_list()
        [0.0, 0.25, 0.5, 0.75, 1.0]
    """
    return call(
        "linspace",
        [
            _scalar(start, "start", (int, float), "a number"),
            _scalar(end, "end", (int, float), "a number"),
            _scalar(num, "num", (int,), "an int"),
        ],
        changes_length=True,
    )
