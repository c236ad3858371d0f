"""Account replays of a position column: the equity of a futures account trading it."""

from __future__ import annotations

from typing import Annotated, Literal, Optional

import polars as pl

from ._plugin import Bool, Choice, Float, Int, IntoExpr, expression

CommissionType = Literal["pct", "percent", "fix", "fixed", "absolute"]
Real = Annotated[float, Float(finite=True)]
# Contract size and leverage scale every lot count: 0 never trades, a negative or NaN value
# makes every equity null.
Positive = Annotated[float, Float(gt=0, finite=True)]
Cash = Annotated[int, Int(min=1)]
Commission = Annotated[str, Choice("pct", "percent", "fix", "fixed", "absolute")]


@expression("calc_future_ret", inputs=("pos", "open_price", "close_price", "contract_change"))
def calc_future_ret(
    pos: IntoExpr,
    open_price: IntoExpr,
    close_price: IntoExpr,
    *,
    init_cash: Cash,
    multiplier: Positive,
    leverage: Positive,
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
        init_cash: starting equity in currency; an integer >= 1 (a float is rejected).
        multiplier: units of the underlying per lot, > 0; profit per lot = price change * multiplier.
        leverage: equity multiple used when a position is sized, > 0.
        slippage: price units per unit of the underlying, paid on every lot traded; finite.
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

    Example:
        >>> import polars as pl
        >>> from kestrel import calc_future_ret
        >>> df = pl.DataFrame({"pos": [0.0, 1.0, 1.0, 0.0], "open": [100.0, 100.0, 102.0, 104.0],
        ...                    "close": [100.0, 101.0, 103.0, 104.0]})
        >>> df.select(calc_future_ret("pos", "open", "close", init_cash=1000, multiplier=1.0, leverage=1.0,
        ...                           slippage=0.0, c_rate=0.0, blowup=False, commission_type="fix"))["pos"].to_list()
        [1000.0, 1010.0, 1030.0, 1040.0]
    """


@expression("calc_future_ret_with_spread",
            inputs=("pos", "open_price", "close_price", "spread", "contract_change"))
def calc_future_ret_with_spread(
    pos: IntoExpr,
    open_price: IntoExpr,
    close_price: IntoExpr,
    spread: IntoExpr,
    *,
    init_cash: Cash,
    multiplier: Positive,
    leverage: Positive,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    contract_change: Optional[IntoExpr] = None,
) -> pl.Expr:
    """Equity of a futures account that trades ``pos`` on bar data, paying each bar's own spread.

    The replay of :func:`calc_future_ret` (trade at the open, gap and bar profit, sizing with
    ``leverage``, roll, blow-up) with the fixed slippage replaced by the ``spread`` column: the
    ``q`` lots traded at the open ``o`` of a bar with spread ``d`` cost
    ``q * multiplier * (o * c_rate + d)`` with "pct" and ``q * (c_rate + multiplier * d)`` with
    "fix". Where ``d`` is null the commission is charged a second time in its place
    (``o * c_rate`` for "pct", ``c_rate`` per lot for "fix"); a NaN spread is a value, and a
    trade on it turns the equity NaN (null) for good. A spread is read only on bars that trade.

    A position decided from a bar's close must be shifted one row, ``pos.shift(1)``, to be
    traded at the next open; rows are replayed in the frame's order.

    Args:
        pos: position column, a signed fraction of equity (cast to Float64).
        open_price: open price of the bar, per unit of the underlying (cast to Float64).
        close_price: close price of the bar, per unit of the underlying (cast to Float64).
        spread: cost per unit of the underlying for trades on this bar, in price units, e.g.
            the bid-ask spread at the open (cast to Float64).
        init_cash: starting equity in currency; an integer >= 1 (a float is rejected).
        multiplier: units of the underlying per lot, > 0.
        leverage: equity multiple used when a position is sized, > 0.
        c_rate: commission rate: a fraction of the traded notional with "pct"/"percent", an
            amount in currency per lot with "fix"/"fixed"/"absolute".
        blowup: when true, once the equity is at or below 0 every later bar with position and
            prices present outputs 0.0.
        commission_type: how ``c_rate`` applies (case-insensitive name).
        contract_change: optional Boolean column, true on a bar where the contract is rolled,
            as in :func:`calc_future_ret`. A null flag on a bar whose position and prices are
            present fails the query.

    Returns:
        Float64, the equity in currency after each row, named after ``pos``. A row whose
        position, open or close is null repeats the previous equity and changes nothing (a
        null spread does not make a row incomplete). Null where the equity is NaN.

    Example:
        >>> import polars as pl
        >>> from kestrel import calc_future_ret_with_spread
        >>> df = pl.DataFrame({"pos": [0.0, 1.0, 1.0, 0.0], "open": [100.0, 100.0, 102.0, 104.0],
        ...                    "close": [100.0, 101.0, 103.0, 104.0], "spread": [0.5, 0.5, 0.5, 0.5]})
        >>> df.select(calc_future_ret_with_spread("pos", "open", "close", "spread", init_cash=1000,
        ...     multiplier=1.0, leverage=1.0, c_rate=0.0, blowup=False, commission_type="fix"))["pos"].to_list()
        [1000.0, 1005.0, 1025.0, 1030.0]
    """


@expression("calc_tick_future_ret", inputs=("pos", "bid", "ask", "contract_change"))
def calc_tick_future_ret(
    pos: IntoExpr,
    bid: IntoExpr,
    ask: IntoExpr,
    *,
    init_cash: Cash,
    multiplier: Positive,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    signal_type: Annotated[str, Choice("pct", "percent", "fix", "fixed", "absolute")],
    contract_change: Optional[IntoExpr] = None,
) -> pl.Expr:
    """Equity of a futures account that trades ``pos`` on tick data (a bid and an ask per row).

    The account is marked to the mid, ``(bid + ask) * 0.5``: a holding of ``H`` lots earns
    ``H * (mid - previous mid) * multiplier`` per tick. A change of position trades on its own
    tick, buying at the ask and selling at the bid, so each lot pays the half-spread against
    the mid, ``|fill - mid| * multiplier``, on top of the commission (``c_rate`` of the fill's
    notional with "pct", ``c_rate`` per lot with "fix").

    With ``signal_type`` "fix" ("fixed", "absolute") a position is the signed number of lots to
    hold. With "pct" ("percent") it is a signed fraction of equity: when it changes, the holding
    becomes ``floor(|pos| * equity / (mid * multiplier))`` lots (no leverage), and it is not
    rebalanced while the position stays.

    A contract roll (``contract_change`` true) closes the holding on the flag tick, after its
    mark, at the roll cost: at the mid with half the quoted spread,
    ``q * multiplier * ((ask - bid) * 0.5 + mid * c_rate)`` with "pct",
    ``q * (c_rate + (ask - bid) * 0.5 * multiplier)`` with "fix". The next tick with position
    and quotes present reopens the holding at the same cost (lots: for that tick's position;
    fractions: the old lots rescaled to the new mid, ``floor(H * old mid / new mid)``), without
    marking across the roll. A roll is charged even when the position stays the same.

    Because a position trades on its own tick's quotes, a position decided from a tick's own
    prices must be shifted one row, ``pos.shift(1)``, to trade on the next tick; unshifted, the
    replay trades on quotes it could not yet know. Rows are replayed in the frame's order, so
    the frame must be sorted by time (with ``.over("symbol")`` each symbol is replayed alone).

    Args:
        pos: position column: lots, or a fraction of equity (cast to Float64).
        bid: bid price per unit of the underlying (cast to Float64).
        ask: ask price per unit of the underlying (cast to Float64).
        init_cash: starting equity in currency; an integer >= 1 (a float is rejected).
        multiplier: units of the underlying per lot, > 0.
        c_rate: commission rate, by ``commission_type``.
        blowup: when true, once the equity is at or below 0 every later tick with position and
            quotes present outputs 0.0.
        commission_type: how ``c_rate`` applies (case-insensitive name).
        signal_type: how ``pos`` is read (case-insensitive name).
        contract_change: optional Boolean column, true on the tick where the contract is rolled
            (any Boolean-castable column); a null flag reads as false.

    Returns:
        Float64, the equity in currency after each tick, named after ``pos``. A tick whose
        position, bid or ask is null repeats the previous equity and changes nothing; the next
        complete tick is marked from the last complete tick's mid. Null where the equity is NaN
        (a NaN position or quote poisons it for good). A holding still open at the end is never
        closed.

    Example:
        >>> import polars as pl
        >>> from kestrel import calc_tick_future_ret
        >>> df = pl.DataFrame({"lots": [0.0, 2.0, 2.0, 0.0], "bid": [99.0, 100.0, 102.0, 101.0],
        ...                    "ask": [100.0, 101.0, 103.0, 102.0]})
        >>> df.select(calc_tick_future_ret("lots", "bid", "ask", init_cash=1000, multiplier=1.0, c_rate=0.0,
        ...     blowup=False, commission_type="fix", signal_type="fix"))["lots"].to_list()
        [1000.0, 999.0, 1003.0, 1000.0]
    """


@expression("calc_tick_future_ret_full", inputs=("pos", "bid", "ask", "contract_change"))
def calc_tick_future_ret_full(
    pos: IntoExpr,
    bid: IntoExpr,
    ask: IntoExpr,
    *,
    init_cash: Cash,
    multiplier: Positive,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    open_price_method: Annotated[str, Choice("average", "first", "last")],
    signal_type: Annotated[str, Choice("fix", "fixed", "absolute")] = "absolute",
    contract_change: Optional[IntoExpr] = None,
) -> pl.Expr:
    """Profit breakdown of a futures account that trades ``pos`` lots on tick data.

    The account of :func:`calc_tick_future_ret` with positions in lots (marked to the mid,
    buying at the ask and selling at the bid, the half-spread and the commission charged on
    every lot traded), reporting per tick what it has earned, what it has realised, and the
    price at which the holding was opened.

    The open price ``P`` follows each trade at fill price ``p``: opening from flat or reversing
    sets ``P = p``; closing to flat clears it. Closing lots realises
    ``closed lots * (p - P) * multiplier``, signed (a short bought back above ``P`` loses): the
    whole old holding when closing or reversing, ``H - pos`` lots when reducing (``P`` is kept).
    Adding on the same side moves ``P`` by ``open_price_method``: "average" weighs the lots,
    ``(|H| * P + |added| * p) / |pos|``; "first" keeps ``P``; "last" sets ``P = p``. Realised
    profit is charged the commission of every trade (not the half-spread):
    ``q * p * c_rate * multiplier`` with "pct", ``q * c_rate`` with "fix".

    A contract roll (``contract_change`` true) closes the holding on the flag tick, after its
    record: it is realised at the bid (long) or the ask (short) and charged the roll cost (at
    the mid with half the quoted spread, as in :func:`calc_tick_future_ret`). The next tick with
    position and quotes present reopens it in the new contract at the ask (long) or the bid
    (short), which becomes ``P``, charges the roll cost again, and does not mark across the
    roll. A roll while flat realises and charges nothing.

    A position decided from a tick's own prices must be shifted one row, ``pos.shift(1)``, to
    trade on the next tick; rows are replayed in the frame's order.

    Args:
        pos: position column, a signed number of lots (cast to Float64).
        bid: bid price per unit of the underlying (cast to Float64).
        ask: ask price per unit of the underlying (cast to Float64).
        init_cash: starting equity in currency; an integer >= 1 (a float is rejected).
        multiplier: units of the underlying per lot, > 0.
        c_rate: commission rate, by ``commission_type``.
        blowup: when true, once the equity is below 0 every later tick with position and quotes
            present records 0.0 as unrealised profit and trades nothing.
        commission_type: how ``c_rate`` applies (case-insensitive name).
        open_price_method: how ``P`` moves when the holding grows (case-insensitive name).
        signal_type: positions are lots: "fix", "fixed" or "absolute" (fractions of equity are
            not supported here).
        contract_change: optional Boolean column, true on the tick where the contract is rolled
            (any Boolean-castable column); a null flag reads as false.

    Returns:
        A struct column, one row per tick, named after ``pos``, with Float64 fields
        ``unrealized_profit`` (equity minus ``init_cash`` at the tick's mid: the account's
        profit so far, costs of earlier trades included), ``realized_profit`` (profit of closed
        lots minus commissions) and ``open_price`` (``P``, null while flat). Each is taken
        before the tick's own trade, which first shows on the next row. A tick whose position,
        bid or ask is null repeats the state and changes nothing. Read a field in the same query
        with ``pl.col(name).struct.field("realized_profit")``, or ``.struct.unnest()`` it.

    Example:
        >>> import polars as pl
        >>> from kestrel import calc_tick_future_ret_full
        >>> df = pl.DataFrame({"lots": [0.0, 2.0, 2.0, 0.0, 0.0], "bid": [99.0, 100.0, 102.0, 102.0, 102.0],
        ...                    "ask": [100.0, 101.0, 103.0, 103.0, 103.0]})
        >>> out = df.select(calc_tick_future_ret_full("lots", "bid", "ask", init_cash=1000, multiplier=1.0,
        ...     c_rate=0.0, blowup=False, commission_type="fix", open_price_method="average"))
        >>> out.unnest("lots").rows()  # (unrealized_profit, realized_profit, open_price)
        [(0.0, 0.0, None), (0.0, 0.0, None), (3.0, 0.0, 101.0), (3.0, 0.0, 101.0), (2.0, 2.0, None)]
    """
