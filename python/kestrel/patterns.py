"""Statistics over Boolean columns and the up-tick probability of an order-book queue model."""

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
    """


@expression("tick_up_prob", inputs=("ask", "bid"))
def tick_up_prob(
    ask: IntoExpr,
    bid: IntoExpr,
    degree: Annotated[Optional[int], Int(min=1, max=10_000_000, optional=True)] = None,
) -> pl.Expr:
    """Probability that the next price move is up, from the queues at the best quotes.

    In the Cont-de Larrard order-book model the price ticks up when the ask queue (``a``
    orders) is exhausted before the bid queue (``b`` orders). The probability is::

        p(a, b) = 1/pi * integral over (0, pi) of
                  g(t) ** a * sin(b t) * cos(t/2) / sin(t/2) dt,
        g(t) = 2 - cos t - sqrt((2 - cos t) ** 2 - 1)

    evaluated by the midpoint rule with ``degree`` subintervals. p(1, 1) = 0.5; p falls as the
    ask queue grows and rises as the bid queue grows; p(0, b) = 1 for every whole b >= 1 and
    p(a, 0) = 0.

    ``a`` is truncated towards zero to a whole number (2.9 counts as 2; a negative ``a`` takes
    the reciprocal power and gives values outside [0, 1]); ``b`` is used as it is, fractions
    included. ``degree`` trades accuracy for time: the cost is one integrand evaluation per
    subinterval for every distinct (a, b) pair of the column (repeated pairs are computed once),
    and the midpoint rule's error shrinks with the square of ``degree``.

    Args:
        ask: ask-side queue size (Int32, Int64, Float32 or Float64), or its name.
        bid: bid-side queue size (same types), or its name; same length as ``ask``.
        degree: number of midpoint subintervals, from 1 to 10,000,000; default 1,000,000
            (a few hundredths of a second per distinct pair; at the limit, about a third of a
            second). A larger value is refused, so that no call runs for minutes.

    Returns:
        Float64, named after ``ask``. Null where either input is null; a NaN (e.g. from a NaN
        bid) stays NaN.
    """
