"""The up-tick probability of an order-book queue model."""

from __future__ import annotations

from typing import Annotated, Optional

import polars as pl

from ._plugin import Int, IntoExpr, expression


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

    Example:
        >>> import polars as pl
        >>> from kestrel import tick_up_prob
        >>> df = pl.DataFrame({"ask": [1, 1, 3], "bid": [1, 3, 1]})
        >>> df.select(tick_up_prob("ask", "bid", degree=10_000))["ask"].round(3).to_list()
        [0.5, 0.791, 0.209]
    """
