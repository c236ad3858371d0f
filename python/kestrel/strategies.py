"""Trading strategies: walk a driving column row by row and emit a target position per row.

Every strategy returns a Float64 position column of the input's length, named after the
driving column (alias it when two strategies read the same column in one ``select``). The
optional ``filters`` are four Boolean expressions, in this order:

- ``long_open``: a long position may be opened on rows where it is true or null; false forbids it.
- ``long_stop``: true forces the position flat on that row (whatever its side); false and null
  force nothing.
- ``short_open``: as ``long_open``, for short positions.
- ``short_stop``: as ``long_stop``.

The filters must be columns of the same frame (same length as the driving column).
"""

from __future__ import annotations

from typing import Annotated, Optional, Tuple

import polars as pl

from ._plugin import Bool, Float, Int, IntoExpr, TupleOf, expression
from .rolling import MinPeriods

Filters = Tuple[IntoExpr, IntoExpr, IntoExpr, IntoExpr]
Signal = Annotated[float, Float()]
Flag = Annotated[bool, Bool()]


def check_filters(filters: Optional[Filters]) -> None:
    """Four Boolean expressions or none: the plugin takes 1 or 5 inputs."""
    if filters is None:
        return
    if isinstance(filters, (str, bytes)) or len(tuple(filters)) != 4:
        got = len(tuple(filters)) if not isinstance(filters, (str, bytes)) else "a string"
        raise ValueError(
            "filters must be four Boolean expressions (long_open, long_stop, short_open, short_stop), "
            f"got {got}"
        )


def check_window(name: str, window: int, used: bool) -> None:
    """A rolling window of 0 is a fault in the library: refuse it here, where it is named."""
    if used and window < 1:
        raise ValueError(f"{name} must be >= 1, got {window}")


@expression("boll", inputs=("expr", "filters"))
def boll(
    expr: IntoExpr,
    *,
    params: Annotated[
        Tuple[int, float, float, Optional[float]],
        TupleOf(Int(min=0), Float(), Float(), Float(optional=True),
                labels=("window", "open_width", "stop_width", "exit_width")),
    ],
    min_periods: MinPeriods = None,
    delay_open: Flag,
    zscore: Flag,
    long_signal: Signal,
    short_signal: Signal,
    close_signal: Signal,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Bollinger-band strategy: trade the score of each row against the band levels.

    Each row is scored as ``z = (x - mean) / std`` over the trailing window (``zscore=True``), or
    the value itself is the score (``zscore=False``, for a ready-made oscillator). Rows that
    cannot be scored (a null value, too few values in the window, zero spread) repeat the
    previous position.

    On a scored row, with ``p`` the score of the previous scored row (0.0 at the start):

    - open long when ``z >= open_width`` (and ``p < open_width`` unless ``delay_open``), open
      short when ``z <= -open_width`` (and ``p > -open_width`` unless ``delay_open``); a long
      position meeting the short condition turns short at once;
    - otherwise close to flat when the score falls through ``stop_width`` from above, rises
      through ``-stop_width`` from below, reaches ``exit_width`` or ``-exit_width`` (when
      given), or a stop filter is true. These closing tests ignore which side is held.

    Args:
        expr: the driving column (Int32, Int64, Float32 or Float64): a price, or an indicator.
        params: ``(window, open_width, stop_width, exit_width)``: the rolling window in rows
            (used only with ``zscore``, and then at least 1); the opening level; the closing level; the outer exit
            level, or None for none. Levels are in standard deviations (or score units).
        min_periods: least number of valid values in the window for a score; default
            ``window // 2``; the standard deviation needs at least 2.
        delay_open: False opens only on the row whose score crosses the opening level; True
            opens on any row beyond it.
        zscore: True scores against the rolling mean and standard deviation; False takes the
            value as the score.
        long_signal: the position emitted while long.
        short_signal: the position emitted while short.
        close_signal: the position emitted while flat; every call starts flat.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean
            expressions (see the module documentation).

    Returns:
        Float64, one of the three signal values on every row (null where that value is NaN).

    Precision: with ``zscore`` the rolling mean and standard deviation come from running sums of
    x and x**2, which cancel in proportion to the price level: on long series at a high level
    (prices in ticks in the millions) scores drift and positions can differ from a two-pass
    computation. Subtract a reference level first (the bands do not change mathematically),
    e.g. ``boll(pl.col("close") - pl.col("close").first(), ...)``.
    """
    check_filters(filters)
    check_window("params[0] (window)", params[0], used=zscore)
