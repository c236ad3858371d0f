"""The trade list that realises a position column, and the round trips it makes."""

from __future__ import annotations

from typing import Annotated, Optional

import polars as pl

from ._plugin import Float, IntoExpr, expression


@expression("to_trades", inputs=("pos", "time", "price", "buy_price"), changes_length=True)
def to_trades(pos: IntoExpr, time: IntoExpr, price: IntoExpr, buy_price: Optional[IntoExpr] = None) -> pl.Expr:
    """The trades that realise a position column: one per change between consecutive rows.

    The first non-null position is the baseline and trades nothing (even when it is not 0); a
    null position is skipped and does not move the baseline. Sizes are in the unit of ``pos``.

    Args:
        pos: position column (cast to Float64).
        time: time of each row: a Datetime of any unit (a zone is dropped, the instant kept),
            a Date, or integers read as nanoseconds since the epoch.
        price: fill price of every trade, or with ``buy_price`` the fill price of sells (a bid).
        buy_price: optional fill price of buys (an ask).

    Returns:
        A struct column named after ``pos`` with one row per trade, in row order, and fields
        ``time`` (Datetime[ns]), ``side`` ("buy" for an increase, "sell" for a decrease),
        ``price`` (Float64, null where the row's price is null) and ``num`` (Float64, the size
        of the change, positive). It is shorter than the frame: use it in ``select`` and
        ``unnest`` it, e.g. ``df.select(to_trades("pos", "Date", "Close")).unnest("pos")``.

    Example:
        >>> import polars as pl
        >>> from kestrel import to_trades
        >>> df = pl.DataFrame({"pos": [0.0, 1.0, 1.0, -1.0, 0.0], "t": [1, 2, 3, 4, 5],
        ...                    "price": [10.0, 11.0, 12.0, 13.0, 12.5]})
        >>> df.select(to_trades("pos", "t", "price")).unnest("pos").select("side", "price", "num").rows()
        [('buy', 11.0, 1.0), ('sell', 13.0, 2.0), ('buy', 12.5, 1.0)]
    """


@expression("round_trips", inputs=("pos", "time", "price"), changes_length=True)
def round_trips(
    pos: IntoExpr,
    time: IntoExpr,
    price: IntoExpr,
    *,
    multiplier: Annotated[float, Float(gt=0, finite=True)] = 1.0,
) -> pl.Expr:
    """The round trips of a position column: the life of each position, from leaving flat to
    returning to flat, one struct row each.

    The position starts flat. A trip opens on the row where the position leaves 0 (the first
    valid row opens one when it is not 0) and closes on the row where it returns to 0. A change
    of sign closes one trip and opens the next on the same row: the fill there is split, its
    closing part (the old size) ending the first trip and its opening part (the new size)
    starting the second, both at that row's price. Every change of position is a fill at its
    row's price; fills that grow the position make the entry price, fills that shrink it the exit
    price. Positions and prices are read as :func:`to_trades` reads them (cast to Float64, times
    to Datetime[ns]), except that a NaN position, like a null one, is skipped and the position
    before it holds: a trip's accounting never loses a fill.

    A null or NaN price at a fill makes every field priced from it null: the entry price (at a
    growing fill) or the exit price (at a shrinking one), and the trip's ``pnl`` and ``return``;
    the times, sizes and rows stay. An open trip whose last row has no price has a null ``pnl``.
    A null time gives a null ``entry_time`` or ``exit_time``.

    A size so large that its value (size * price) passes the largest double still has its prices,
    ``pnl`` and ``return`` wherever these are finite themselves: 1e306 lots bought at 1,000 and
    sold at 1,010 gain 1e307, a return of 0.01.

    Summed over all trips, ``pnl`` is the position's profit: sum of pos[t-1] * (price[t] -
    price[t-1]) * multiplier over the rows (the position held across null rows), before costs.

    Args:
        pos: position column, signed (cast to Float64; lots or any unit).
        time: time of each row: a Datetime of any unit (a zone is dropped, the instant kept),
            a Date, or integers read as nanoseconds since the epoch.
        price: fill price of every change of position, and the mark of a trip still open.
        multiplier: units of the underlying per unit of ``pos``, > 0; scales ``pnl``.

    Returns:
        A struct column named after ``pos`` with one row per round trip, in order of entry, and
        fields ``entry_time``, ``exit_time`` (Datetime[ns]; ``exit_time`` null while open),
        ``direction`` ("long" or "short"), ``max_size`` (largest absolute position, Float64),
        ``entry_price`` (size-weighted over growing fills), ``exit_price`` (size-weighted over
        shrinking fills; null while open), ``pnl`` (price points * size * multiplier, an open
        trip marked at the last row's price), ``return`` (pnl / (entry_price * max_size *
        multiplier)), ``rows_held`` (Int64: exit row minus entry row, or last row minus entry
        row while open) and ``open`` (Boolean: true only for a last trip that never closed). It
        has its own length: use it in ``select`` and ``unnest`` it, or per instrument with
        ``group_by(...).agg(round_trips(...))`` then ``explode``.

    Example:
        >>> import polars as pl
        >>> from kestrel import round_trips
        >>> df = pl.DataFrame({"pos": [0.0, 1.0, 2.0, -1.0, -1.0, 0.0, 1.0], "t": [1, 2, 3, 4, 5, 6, 7],
        ...                    "price": [10.0, 11.0, 13.0, 14.0, 12.0, 11.0, 12.0]})
        >>> trips = df.select(round_trips("pos", "t", "price", multiplier=1.0)).unnest("pos")
        >>> trips.select("direction", "max_size", "entry_price", "exit_price", "pnl", "open").rows()
        [('long', 2.0, 12.0, 14.0, 4.0, False), ('short', 1.0, 14.0, 11.0, 3.0, False),
         ('long', 1.0, 12.0, None, 0.0, True)]
    """
