"""Rolling statistics over a window of rows, nulls included in the count."""

from __future__ import annotations

from typing import Annotated, Optional

import polars as pl

from ._plugin import Bool, Float, Int, IntoExpr, expression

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
        has fewer than ``min_periods`` valid values, where its values are all equal (its
        variance is at most 1e-14, or within the rounding noise of the running sums: about
        ``eps * mean**2 * (n + rows so far / 32)``, so a flat window of a decimal price such as
        100.05 is flat at any level), or where the window holds a NaN or an infinity. Such a
        value is counted, not summed: once it has left the window the results are exactly
        those of the column with a null in its place (it no longer nulls every later row).

    Precision: the window is kept as running sums of x and x**2, which cancel in proportion to
    the level of the data. On a long series at a high level (an Int64 price in ticks near
    5,000,000, say) later z-scores can be off in the second decimal, or null where the spread
    is within the sums' rounding noise; one outlier of 1e12 among values near 100 leaves every
    later row null; data on a scale of 1e-8 is all null (the variance guard of 1e-14 is
    absolute). Subtract a reference level first, which changes
    nothing mathematically, e.g. ``rolling_zscore(pl.col("close") - pl.col("close").first(), ...)``;
    for data with outliers or tiny scales use Polars' own rolling statistics.

    Example:
        >>> import polars as pl
        >>> from kestrel import rolling_zscore
        >>> df = pl.DataFrame({"x": [1.0, 2.0, 4.0, 3.0, 9.0]})
        >>> df.select(rolling_zscore("x", window=3, min_periods=2))["x"].round(3).to_list()
        [None, 0.707, 1.091, 0.0, 1.141]
    """


@expression("rolling_skew", inputs=("expr",))
def rolling_skew(expr: IntoExpr, window: Window, min_periods: MinPeriods = None) -> pl.Expr:
    """Rolling sample skewness of the valid values in each row's trailing window.

    The window holds the last ``window`` rows (nulls included). Over its ``n`` valid values,
    with mean ``m``, population variance ``var = S2/n - m**2`` and ``sd = sqrt(var)``, the
    result is the adjusted (bias-corrected) sample skewness::

        sqrt(n (n - 1)) / (n - 2) * E[(x - m)**3] / sd**3

    computed from running sums of (x - r), (x - r)**2, (x - r)**3 about a value r of the
    window, formed afresh from the window's values regularly (every ``window`` rows or so, and
    when the spread or the centre moves away from the sums' scale), so the result holds at any
    price level: within about 1e-9 of a two-pass computation, relative to ``max(1, |skew|)``,
    where raw power sums (pandas' ``rolling().skew()``) lose every digit at a level of 3,600.

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        window: window length in rows, >= 1.
        min_periods: least number of valid values in the window for a result; default
            ``window // 2``, capped at ``window``, and never below 3 (so ``window=2`` gives
            no result at all).

    Returns:
        Float64, named after the input, one chunk. Null where the window has fewer than
        ``min_periods`` valid values. A null row still gets the skewness of the other values
        in its window. A window whose values are all equal (variance at most 1e-14, or within
        the rounding noise of its sums) gives 0.0, not null. A window holding a NaN or an
        infinity gives null; once the value has left, the results are those of the column with
        a null in its place (a NaN no longer turns every later row into 0.0).

    Example:
        >>> import polars as pl
        >>> from kestrel import rolling_skew
        >>> df = pl.DataFrame({"x": [1.0, 2.0, 4.0, 8.0, 3.0, 3.0]})
        >>> df.select(rolling_skew("x", window=4))["x"].round(3).to_list()
        [None, None, 0.935, 1.138, 1.443, 1.779]
    """


@expression("rolling_kurt", inputs=("expr",))
def rolling_kurt(expr: IntoExpr, window: Window, min_periods: MinPeriods = None) -> pl.Expr:
    """Rolling sample excess kurtosis of the valid values in each row's trailing window.

    The window holds the last ``window`` rows (nulls included). Over its ``n`` valid values,
    with ``g = E[(x - m)**4] / var**2`` the population kurtosis, the result is the
    bias-corrected sample excess kurtosis (0 for a normal distribution)::

        ((n**2 - 1) g - 3 (n - 1)**2) / ((n - 2) (n - 3))

    computed from running sums of (x - r) .. (x - r)**4 about a value r of the window, formed
    afresh regularly as for ``rolling_skew``: within about 1e-9 of a two-pass computation,
    relative to ``max(1, |kurt|)``, at any price level (raw power sums, as pandas'
    ``rolling().kurt()`` keeps them, give 147,448 for a true 1.52 on five-minute index bars).

    Args:
        expr, window, min_periods: as for ``rolling_skew``, except that the default
            ``min_periods`` is never below 4 (so ``window=3`` gives no result at all).

    Returns:
        Float64, the kurtosis where ``rolling_skew`` gives the skewness: null, 0.0 for equal
        values, and the handling of a NaN or an infinity, on the same rows.

    Example:
        >>> import polars as pl
        >>> from kestrel import rolling_kurt
        >>> df = pl.DataFrame({"x": [1.0, 2.0, 4.0, 8.0, 3.0, 3.0, 9.0]})
        >>> df.select(rolling_kurt("x", window=5))["x"].round(3).to_list()
        [None, None, None, 0.758, 2.021, 3.322, -2.849]
    """


@expression("rolling_rank", inputs=("expr",))
def rolling_rank(
    expr: IntoExpr,
    window: Window,
    min_periods: MinPeriods = None,
    *,
    pct: Annotated[bool, Bool()],
    rev: Annotated[bool, Bool()],
) -> pl.Expr:
    """Rolling rank of each row's value among the valid values of its trailing window.

    The rank is ``1 + less + equal / 2``, where ``less`` and ``equal`` count the window's
    other valid values below and equal to the row's own: ties share their average rank, and
    a value alone in its window has rank 1. Values are compared in the column's own type
    (Int64 exactly, not through floats; -0.0 equals 0.0). Each row costs O(log window).

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        window: window length in rows, >= 1. A window longer than the column is shortened to
            the column length ``w`` first.
        min_periods: least number of valid values (``n``) in the window for a result; default
            ``w // 2`` (half of the shortened window). A given value is used as it stands, not
            capped: above ``w`` no row gets a rank.
        pct: divide the rank by ``n``, giving a value in (0, 1].
        rev: rank in descending order: ``n + 1 - rank``.

    Returns:
        Float64, named after the input, one chunk. Null at a null row and where the window
        has fewer than ``min_periods`` valid values; nulls in the window lower ``n``. A NaN is
        a valid value that counts in ``n`` but compares neither below nor equal to anything:
        its own rank is 1 (``n`` with ``rev``) and it moves no other value's rank.

    Example:
        >>> import polars as pl
        >>> from kestrel import rolling_rank
        >>> df = pl.DataFrame({"x": [3, 1, 2, 2, 5]})
        >>> df.select(rolling_rank("x", window=3, min_periods=1, pct=False, rev=False))["x"].to_list()
        [1.0, 1.0, 2.0, 2.5, 3.0]
    """


@expression("rolling_ewm", inputs=("expr",))
def rolling_ewm(expr: IntoExpr, window: Window, min_periods: MinPeriods = None) -> pl.Expr:
    """Exponentially weighted mean of the valid values in each row's trailing window.

    With ``alpha = 2 / window`` (not ``2 / (window + 1)``) and ``beta = 1 - alpha``, the newest
    valid value weighs 1, the one before it ``beta``, then ``beta**2``, and so on; the result
    is the weighted sum over the sum of the weights. Weights age once per valid value: a null
    neither enters nor ages them. Unlike Polars' ``ewm_mean``, values that leave the window
    (older than ``window`` rows) drop out entirely. ``window=2`` gives the newest valid value;
    ``window=1`` each valid row's own value.

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        window: window length in rows, >= 1; also sets ``alpha``.
        min_periods: least number of valid values in the window for a result; default
            ``window // 2``, capped at ``window``.

    Returns:
        Float64, named after the input, one chunk. Null where the window has fewer than
        ``min_periods`` valid values or none at all; a null row gets the mean of the other
        values in its window. A NaN or infinite value is not summed: the rows whose window
        holds it are null, and once it has left the window the results are those of the column
        with a null in its place (summed in, it would make every later row null for good).
        The sum is downdated by subtraction, so rounding error builds up over long columns.

    Example:
        >>> import polars as pl
        >>> from kestrel import rolling_ewm
        >>> df = pl.DataFrame({"x": [1.0, 2.0, None, 4.0]})
        >>> df.select(rolling_ewm("x", window=4, min_periods=1))["x"].round(4).to_list()
        [1.0, 1.6667, 1.6667, 3.0]
    """


@expression("fdiff", inputs=("expr",))
def fdiff(
    expr: IntoExpr,
    *,
    d: Annotated[float, Float(finite=True)],
    window: Window,
    ignore_na: Annotated[Optional[bool], Bool(optional=True)] = None,
    min_periods: MinPeriods = None,
) -> pl.Expr:
    """Fixed-window fractional differencing of order ``d``.

    Each result is ``sum_k w_k x_(t-k)`` over the window, with the weights of ``(1 - B)**d``
    truncated to ``window`` terms: ``w_k = (-1)**k C(d, k)``, so the newest value weighs 1,
    the one before it ``-d``, then ``d (d - 1) / 2``, ... ``d=1`` with ``window=2`` is the
    first difference, ``d=0`` the values themselves, and a negative integer ``d`` gives no
    result at all. Sums run from the oldest term to the newest.

    Args:
        expr: a numeric column (Int32, Int64, Float32 or Float64) or its name.
        d: the order of differencing, a finite real number.
        window: number of weights = window length in rows, >= 1.
        ignore_na: True or None (default): nulls are skipped and closed up, so the window's
            valid values take the last ``n`` weights (the newest valid value weighs 1 however
            far back it lies). False: a null anywhere in the window makes the result null.
        min_periods: with nulls skipped only: least number of valid values for a result when
            the window is not full of them; default ``window // 2``, capped at ``window``. With
            0, a window without valid values gives 0.0 (the empty sum).

    Returns:
        Float64, named after the input, one chunk. The first ``window - 1`` rows use their
        shorter windows (the newest value still weighs 1). A NaN value makes every result whose
        window holds it null. Costs O(rows * window).

    Example:
        >>> import polars as pl
        >>> from kestrel import fdiff
        >>> df = pl.DataFrame({"x": [1.0, 3.0, 6.0, 10.0]})
        >>> df.select(fdiff("x", d=1.0, window=2))["x"].to_list()  # the first difference
        [1.0, 2.0, 3.0, 4.0]
        >>> df.select(fdiff("x", d=0.5, window=3))["x"].to_list()
        [1.0, 2.5, 4.375, 6.625]
    """
