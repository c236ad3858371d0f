"""The trade list that realises a position column."""

from __future__ import annotations

from typing import Optional

import polars as pl

from ._plugin import IntoExpr, expression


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
