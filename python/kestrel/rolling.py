"""Rolling statistics over a window of rows, nulls included in the count."""

from __future__ import annotations

from typing import Annotated, Optional

import polars as pl

from ._plugin import Int, IntoExpr, expression

Window = Annotated[int, Int(min=1)]
MinPeriods = Annotated[Optional[int], Int(min=0, optional=True)]


@expression("rolling_zscore", inputs=("expr",))
def rolling_zscore(expr: IntoExpr, window: Window, min_periods: MinPeriods = None) -> pl.Expr:
    """Rolling z-score: ``(x - mean) / std`` of each value against its own trailing window.

    The window holds the last ``window`` rows (nulls included); mean and sample standard
    deviation (ddof=1) are taken over its valid (non-null) values.

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        window: window length in rows, >= 1.
        min_periods: least number of valid values in the window for a result; default
            ``window // 2``, capped at ``window``.

    Returns:
        Float64, named after the input. Null where the row itself is null, where the window
        has fewer than ``min_periods`` valid values, or where the window's variance is
        (numerically) zero. A NaN value poisons the running sums: every later row is null.

    Precision: the window is kept as running sums of x and x**2, which cancel in proportion to
    the level of the data. On a long series at a high level (an Int64 price in ticks near
    5,000,000, say) later z-scores can be off in the second decimal; one outlier of 1e12 among
    values near 100 leaves every later row null; data on a scale of 1e-8 is all null (the
    variance guard of 1e-14 is absolute). Subtract a reference level first, which changes
    nothing mathematically, e.g. ``rolling_zscore(pl.col("close") - pl.col("close").first(), ...)``;
    for data with outliers or tiny scales use Polars' own rolling statistics.
    """
