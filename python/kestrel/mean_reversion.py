"""Mean reversion of a column: the half-life of its autocorrelation."""

from __future__ import annotations

import polars as pl

from ._plugin import IntoExpr, expression
from .rolling import MinPeriods


@expression("half_life", inputs=("expr",), returns_scalar=True)
def half_life(expr: IntoExpr, min_periods: MinPeriods = None) -> pl.Expr:
    """Half-life of mean reversion: the lag at which the column's autocorrelation falls to 1/2.

    The autocorrelation at lag ``g`` is the Pearson correlation of ``x[i]`` with ``x[i - g]``
    over the rows where both are valid. The lag is doubled (1, 2, 4, ...) until the correlation
    is at or below 0.5 or undefined, then bisected between the last two powers of two (capped
    at ``length - 1``); the result is the upper end of the final bracket. If the
    autocorrelation is not monotone this need not be the first lag at or below 0.5.

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        min_periods: least number of valid pairs for a correlation; default ``length // 2``,
            and never below 2. A lag with fewer pairs has no correlation, which ends the search.

    Returns:
        One Int32 row named after the input (one value per group in ``group_by().agg()``): 0
        for an empty or one-row column. A correlation is undefined, and ends the search, when a
        side's variance is at or below 1e-14: a constant column, or one of nulls only, gives 1;
        a NaN value makes every correlation undefined.

    Example:
        >>> import polars as pl
        >>> from kestrel import half_life
        >>> df = pl.DataFrame({"x": [float(i % 20) for i in range(200)]})  # a sawtooth of period 20
        >>> df.select(half_life("x")).item()
        2
    """
