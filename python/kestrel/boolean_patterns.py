"""Statistics over Boolean columns: pattern votes and the share of consecutive equal values."""

from __future__ import annotations

from typing import Annotated, Optional

import polars as pl

from ._plugin import Float, Int, IntoExpr, expression

Length = Annotated[int, Int(min=0)]


@expression("binary_pattern_vote", inputs=("expr",), rename={"lambda_": "lambda"})
def binary_pattern_vote(
    expr: IntoExpr,
    *,
    lookup_len: Length,
    pattern_len: Length,
    alpha: Annotated[float, Float(finite=True)],
    lambda_: Annotated[float, Float(finite=True)],
    predict_n: Annotated[Optional[int], Int(min=1, optional=True)] = None,
) -> pl.Expr:
    """Probability that the next value(s) will be true, by a vote of similar past patterns.

    For every row, the window is the last ``lookup_len`` rows (the row included). Its last
    ``pattern_len`` values are the *target* pattern. Every earlier stretch of ``pattern_len``
    rows of the window that still has ``predict_n`` rows after it inside the window is a
    *candidate*; what followed it, the mean of those ``predict_n`` values (true = 1, false = 0,
    nulls left out; 0.5 when all are null), is its *outcome*. The result is the weighted mean of
    the outcomes, each candidate weighted by how much it resembles the target::

        d = sum of alpha ** (pattern_len - k) over the positions k (0 = oldest) where candidate
            and target differ
        w = e ** (-lambda * d)
        vote = sum(w * outcome) / sum(w)

    - ``alpha`` weighs the positions of the pattern: below 1, a difference in the most recent
      positions counts more (the last position adds ``alpha``, the first ``alpha ** pattern_len``).
    - ``lambda_`` sets how sharply similarity matters: 0 gives every candidate the same weight
      (the plain mean of the outcomes), a large value lets only near-identical patterns vote.
    - ``predict_n`` is the horizon: the outcome is the share of true values among the
      ``predict_n`` rows after a candidate (default 1: the very next value).

    A null is a third value: a null against a value is a difference, two nulls are equal. The
    input is cast to Boolean when it is not (zero is false, any other number true).

    The sums run over the candidates in order and the position weights are integer powers by
    repeated squaring, so results are reproducible bit for bit.

    Args:
        expr: a Boolean column (or one castable to Boolean), or its name.
        lookup_len: window length in rows; at least ``pattern_len + predict_n``.
        pattern_len: length of the matched pattern.
        alpha: base of the position weights of the distance.
        lambda_: decay of the vote weight with distance (sent to the library as ``lambda``).
        predict_n: number of rows after a pattern whose mean is its outcome, >= 1; default 1.

    Returns:
        Float64 in [0, 1], named after the input, one chunk. Null on the first
        ``pattern_len + predict_n - 1`` rows (the window is too short for a candidate) and where
        every weight underflows to 0. ``lookup_len < pattern_len + predict_n`` is refused.

    Example:
        >>> import polars as pl
        >>> from kestrel import binary_pattern_vote
        >>> df = pl.DataFrame({"up": [True, False, True, False, True, False, True]})
        >>> vote = binary_pattern_vote("up", lookup_len=6, pattern_len=2, alpha=0.5, lambda_=5.0)
        >>> df.select(vote)["up"].round(3).to_list()
        [None, None, 1.0, 0.977, 0.045, 0.977, 0.023]
    """
    needed = pattern_len + (1 if predict_n is None else predict_n)
    if lookup_len < needed:
        raise ValueError(f"lookup_len must be >= pattern_len + predict_n = {needed}, got {lookup_len}")


@expression("binary_consecutive_prop", inputs=("expr",))
def binary_consecutive_prop(
    expr: IntoExpr,
    window: Annotated[int, Int(min=1)],
    min_periods: Annotated[Optional[int], Int(min=0, optional=True)] = None,
) -> pl.Expr:
    """How common the row's own value has been in the trailing window.

    For every row, the share of the *other* non-null values in the last ``window`` rows (the
    row included) that equal the row's value: ``(k - 1) / (c - 1)``, with ``c`` the number of
    non-null values in the window and ``k`` the number of them equal to the row's value. Near 1
    the current state (true or false) has dominated the recent past; near 0 it is rare.

    Args:
        expr: a Boolean column (or one castable to Boolean), or its name.
        window: window length in rows, nulls included; >= 1.
        min_periods: least number of non-null values in the window for a result; default
            ``window // 2``, capped at ``window``.

    Returns:
        Float64, named after the input, one chunk. Null where the window holds fewer than
        ``min_periods`` non-null values, and on null rows; 0.5 where the window holds exactly one
        non-null value (even on a null row).

    Example:
        >>> import polars as pl
        >>> from kestrel import binary_consecutive_prop
        >>> df = pl.DataFrame({"up": [True, True, False, True, True, True]})
        >>> df.select(binary_consecutive_prop("up", window=4))["up"].round(3).to_list()
        [None, 1.0, 0.0, 0.667, 0.667, 0.667]
    """
