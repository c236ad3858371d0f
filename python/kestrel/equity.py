"""Account replays of a position column, and the trade list that realises it."""

from __future__ import annotations

from typing import Annotated, Literal, Optional

import polars as pl

from ._plugin import Bool, Choice, Float, Int, IntoExpr, expression

CommissionType = Literal["pct", "percent", "fix", "fixed", "absolute"]
Real = Annotated[float, Float()]


@expression("calc_future_ret", inputs=("pos", "open_price", "close_price", "contract_change"))
def calc_future_ret(
    pos: IntoExpr,
    open_price: IntoExpr,
    close_price: IntoExpr,
    *,
    init_cash: Annotated[int, Int(min=0)],
    multiplier: Real,
    leverage: Real,
    slippage: Real,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Annotated[str, Choice("pct", "percent", "fix", "fixed", "absolute")],
    contract_change: Optional[IntoExpr] = None,
) -> pl.Expr:
    """Equity of a futures account that trades ``pos`` on bar data (one open and close per row).

    A position value is a signed fraction of equity (positive long, negative short, 0 flat):
    1.0 holds a notional of ``equity * leverage``. It trades at its own bar's open: when it
    differs from the previous position, the holding becomes
    ``floor(|pos| * equity * leverage / (open * multiplier))`` whole lots and the lots traded
    are charged. The account then earns the move from open to close on what it holds, and on
    the next bar the gap from this close to that open. A holding is never rebalanced while the
    position stays the same, and it is never closed at the end.

    Because a position trades at the open of its own bar, a position decided from a bar's
    close (any strategy run on ``Close``) must be shifted one row, ``pos.shift(1)``, to be
    traded at the next open; unshifted, the replay trades on prices it could not yet know.
    Rows are replayed in the frame's order, so the frame must be sorted by time.

    Args:
        pos: position column (cast to Float64).
        open_price: open price of the bar, per unit of the underlying (cast to Float64).
        close_price: close price of the bar, per unit of the underlying (cast to Float64).
        init_cash: starting equity in currency; an integer (a float is rejected).
        multiplier: units of the underlying per lot; profit per lot = price change * multiplier.
        leverage: equity multiple used when a position is sized.
        slippage: price units per unit of the underlying, paid on every lot traded.
        c_rate: commission rate: a fraction of the traded notional with "pct"/"percent", an
            amount in currency per lot with "fix"/"fixed"/"absolute".
        blowup: when true, once the equity is at or below 0 the account stops: every later
            bar with position and prices present outputs 0.0.
        commission_type: how ``c_rate`` applies (case-insensitive name).
        contract_change: optional Boolean column, true on a bar where the contract is rolled
            to the next one: the gap from the previous close is not earned, and the holding is
            closed and reopened at the open, paying for twice the new lot count even when the
            position is unchanged. Any Boolean-castable column works. A null flag on a bar
            whose position and prices are present fails the query.

    Returns:
        Float64, the equity in currency after each row, named after ``pos``. A row whose
        position or a price is null repeats the previous equity and changes nothing. Null where
        the equity is NaN (a NaN position or price poisons it for good).
    """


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
    """
