"""Trading strategies: walk a driving column row by row and emit a target position per row.

The band strategies (``boll``, ``auto_boll``, ``delay_boll``, ``auto_tangqian``) trade a
price against rolling bands; the sizing and timing strategies size a bet fraction
(``martingale``), hold positions for a fixed number of rows (``fix_time``) or add hands per row
(``prob_threshold``).

Every strategy returns a Float64 position column of the input's length, named after the
driving column (alias it when two strategies read the same column in one ``select``). The
optional ``filters`` are four Boolean expressions, in this order:

- ``long_open``: a long position may be opened on rows where it is true or null; false forbids it.
- ``long_stop``: true forces the position flat on that row (whatever its side); false and null
  force nothing.
- ``short_open``: as ``long_open``, for short positions.
- ``short_stop``: as ``long_stop``.

The filters must be columns of the same frame (same length as the driving column). The band
strategies read them as above; how each sizing strategy reads them is stated in its
documentation.
"""

from __future__ import annotations

import numbers
from typing import Annotated, Any, Callable, List, Optional, Sequence, Tuple

import polars as pl

from ._plugin import REGISTERED, Bool, Float, Int, IntoExpr, ListOf, TupleOf, expression
from .rolling import MinPeriods

Filters = Tuple[IntoExpr, IntoExpr, IntoExpr, IntoExpr]
# A NaN signal is emitted as a null position (a NaN close_signal makes the flat rows null).
Signal = Annotated[float, Float(finite=True, allow_nan=True)]
Level = Float(finite=True)
Flag = Annotated[bool, Bool()]
Number = Annotated[float, Float(finite=True)]
OptionalNumber = Annotated[Optional[float], Float(finite=True, optional=True)]
# A NaN step raises the bet straight to its cap of 1 (the cap ignores a NaN operand).
RaiseStep = Annotated[Optional[float], Float(finite=True, allow_nan=True, optional=True)]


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


def check_pos_map(pos_map: Optional[Tuple[Sequence[int], Sequence[float]]]) -> None:
    """The sizing looks a balance up between consecutive bounds: one factor more than bounds."""
    if pos_map is not None and len(pos_map[1]) != len(pos_map[0]) + 1:
        raise ValueError(
            f"pos_map must hold one factor more than bounds, got {len(pos_map[0])} bounds and "
            f"{len(pos_map[1])} factors"
        )


def check_window(name: str, window: int, used: bool) -> None:
    """A rolling window of 0 is a fault in the library: refuse it here, where it is named."""
    if used and window < 1:
        raise ValueError(f"{name} must be >= 1, got {window}")


class UnusedWindow(Int):
    """A window that a call may leave unused (boll without ``zscore``), where 0 stands for none:
    0 passes here and ``check_window`` refuses it when the window is used. Any other value below 1
    gets the message of every other window ("must be >= 1"), not a bound of 0 that reads as
    though 0 were a window."""

    def __init__(self) -> None:
        super().__init__(min=1)

    def check(self, name: str, value: Any) -> Any:
        if not isinstance(value, bool) and isinstance(value, numbers.Integral) and value == 0:
            return 0
        return super().check(name, value)


@expression("boll", inputs=("expr", "filters"))
def boll(
    expr: IntoExpr,
    *,
    params: Annotated[
        Tuple[int, float, float, Optional[float]],
        TupleOf(UnusedWindow(), Level, Level, Float(finite=True, optional=True),
                labels=("window", "open_width", "stop_width", "exit_width")),
    ],
    min_periods: MinPeriods = None,
    delay_open: Flag,
    zscore: Flag,
    long_signal: Signal = 1.0,
    short_signal: Signal = -1.0,
    close_signal: Signal = 0.0,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Bollinger-band strategy: trade the score of each row against the band levels.

    Each row is scored as ``z = (x - mean) / std`` over the trailing window (``zscore=True``), or
    the value itself is the score (``zscore=False``, for a ready-made oscillator). Rows that
    cannot be scored (a null value, too few values in the window, zero spread) repeat the
    previous position. With ``zscore``, a window of equal prices has zero spread at any price
    level (its variance is within the running sums' rounding noise), and a window holding a NaN
    or an infinite price is not scored; once that price has left the window, the scores are
    those of the column with a null in its place (it no longer freezes the position for good).

    On a scored row, with ``p`` the score of the previous scored row (0.0 at the start):

    - open long when ``z >= open_width`` (and ``p < open_width`` unless ``delay_open``), open
      short when ``z <= -open_width`` (and ``p > -open_width`` unless ``delay_open``); a long
      position meeting the short condition turns short at once;
    - otherwise close to flat when the score falls through ``stop_width`` from above, rises
      through ``-stop_width`` from below, reaches ``exit_width`` or ``-exit_width`` (when
      given), or a stop filter is true. These closing tests ignore which side is held.

    Args:
        expr: the driving column (Int32, Int64, Float32 or Float64): a price, or an indicator.
        params: ``(window, open_width, stop_width, exit_width)``: the rolling window in rows,
            at least 1 (used only with ``zscore``; without it 0 is taken too); the opening
            level; the closing level; the outer exit level, or None for none. Levels are in
            standard deviations (or score units).
        min_periods: least number of valid values in the window for a score; default
            ``window // 2``; the standard deviation needs at least 2.
        delay_open: False opens only on the row whose score crosses the opening level; True
            opens on any row beyond it.
        zscore: True scores against the rolling mean and standard deviation; False takes the
            value as the score.
        long_signal: the position emitted while long; default 1.0.
        short_signal: the position emitted while short; default -1.0.
        close_signal: the position emitted while flat; default 0.0. Every call starts flat.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean
            expressions (see the module documentation).

    Returns:
        Float64, one of the three signal values on every row (null where that value is NaN).

    Precision: with ``zscore`` the rolling mean and standard deviation come from running sums of
    x and x**2, which cancel in proportion to the price level: on long series at a high level
    (prices in ticks in the millions) scores drift and positions can differ from a two-pass
    computation. Subtract a reference level first (the bands do not change mathematically),
    e.g. ``boll(pl.col("close") - pl.col("close").first(), ...)``.

    Example:
        >>> import polars as pl
        >>> from kestrel import boll
        >>> df = pl.DataFrame({"close": [10.0, 10.0, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0]})
        >>> df.select(boll("close", params=(4, 1.0, 0.0, None), delay_open=False, zscore=True))["close"].to_list()
        [0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0, -1.0, -1.0]
    """
    check_filters(filters)
    check_window("params[0] (window)", params[0], used=zscore)


# (bounds, size factors) of the adaptive sizing: at least one 32-bit integer bound whose size
# fits in 32 bits too, one factor more; a NaN factor sizes a null position, as a NaN signal does.
PosMap = Annotated[
    Optional[Tuple[Sequence[int], Sequence[float]]],
    TupleOf(ListOf(Int(min=-(2**31) + 1, max=2**31 - 1), min_len=1), ListOf(Signal.__metadata__[0], min_len=1),
            labels=("bounds", "factors"), optional=True),
]
Window = Int(min=1)
# (window, open_width, stop_width) of the sized band strategies.
SizedBandParams = Annotated[
    Tuple[int, float, float],
    TupleOf(Window, Level, Level, labels=("window", "open_width", "stop_width")),
]


@expression("auto_boll", inputs=("expr", "filters"))
def auto_boll(
    expr: IntoExpr,
    *,
    params: SizedBandParams,
    min_periods: MinPeriods = None,
    pos_map: PosMap = None,
    delay_open: Flag,
    long_signal: Signal = 1.0,
    short_signal: Signal = -1.0,
    close_signal: Signal = 0.0,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Adaptive Bollinger strategy: the ``boll`` band machine on a price, each new position sized
    by how the most recent trades went.

    Each row is scored ``z = (x - mean) / std`` over the trailing window; rows that cannot be
    scored (a null price, too few values in the window, zero spread, a NaN or infinite price in
    the window: see ``boll``) repeat the previous position. The side is read from the position
    against ``close_signal``: above is long, below is short. On a scored row, with ``p`` the previous row's score (0.0 at the start):

    - flat or short, and ``z >= open_width`` (crossing it from below unless ``delay_open``):
      open long, reversing a short directly;
    - flat, and ``z <= -open_width`` (crossing it from above unless ``delay_open``): open short;
    - long, and ``z <= -open_width`` (likewise): reverse to short;
    - otherwise, when not flat, close to flat when the score falls back through ``stop_width``
      from above, rises back through ``-stop_width`` from below, or a stop filter is true (these
      tests ignore the side held).

    Sizing: the returns ``position * (exit / entry - 1)`` of the last K closed trades are kept
    (K zeros at the start; a reversal closes no trade). The balance = wins minus losses (a zero
    or NaN return counts as neither) is looked up in ``pos_map``: factor ``i`` applies when
    ``bounds[i-1] <= balance < bounds[i]`` for a balance >= 0, ``bounds[i-1] < balance <=
    bounds[i]`` for a negative one (intervals closed towards zero, open-ended at both ends). An
    opening emits ``factor * long_signal`` or ``factor * short_signal``. With the default map
    (bounds -4, -2, 2; factors 1.0, 0.75, 0.5, 0.25; K = 3) the first trade is half size, two
    recent wins more than losses make it a quarter, two losses more make it three quarters.

    Args:
        expr: the price column (Int32, Int64, Float32 or Float64).
        params: ``(window, open_width, stop_width)``: rolling window in rows (at least 1); opening and
            closing levels in standard deviations.
        min_periods: least number of valid prices in the window for a score; default
            ``window // 2``; the standard deviation needs at least 2.
        pos_map: ``(bounds, factors)``, integer bounds and one factor more than bounds; K is
            the largest absolute bound. Default: ``([-4, -2, 2], [1.0, 0.75, 0.5, 0.25])`` with
            K = 3.
        delay_open: False opens only on the row whose score crosses the opening level; True on
            any row beyond it.
        long_signal: a full long position (times the size factor); default 1.0.
        short_signal: a full short position (times the size factor); default -1.0.
        close_signal: the flat position; default 0.0. Every call starts flat.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean
            expressions (see the module documentation).

    Returns:
        Float64 positions; null where the position is NaN (a balance the map does not cover
        gives a NaN size until the position is closed).

    Example:
        >>> import polars as pl
        >>> from kestrel import auto_boll
        >>> df = pl.DataFrame({"close": [10.0, 10.0, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0]})
        >>> df.select(auto_boll("close", params=(4, 1.0, 0.0), delay_open=False))["close"].to_list()
        [0.0, 0.0, 0.5, 0.0, 0.5, 0.5, 0.5, 0.0, -0.5, -0.5]
    """
    check_filters(filters)
    check_pos_map(pos_map)


@expression("delay_boll", inputs=("expr", "filters"))
def delay_boll(
    expr: IntoExpr,
    *,
    params: Annotated[
        Tuple[int, float, float, float, Optional[float]],
        TupleOf(Window, Level, Level, Level, Float(finite=True, optional=True),
                labels=("window", "open_width", "stop_width", "delay_width", "chase_param")),
    ],
    min_periods: MinPeriods = None,
    long_signal: Signal = 1.0,
    short_signal: Signal = -1.0,
    close_signal: Signal = 0.0,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Delayed Bollinger strategy: a breakout only arms; the entry waits for the score to fall
    back inside the band.

    Each row is scored ``z = (x - mean) / std`` over the trailing window; rows that cannot be
    scored (as in ``boll``: a NaN or infinite price spoils only the windows holding it) repeat
    the previous position and leave the armed state alone. On a scored row, with
    ``p`` the previous row's score (0.0 at the start), in this order:

    1. If armed: go long when the score falls through ``delay_width`` from above, or short when
       it rises through ``-delay_width`` from below; either disarms.
    2. If not armed (at the start of the row): arm when ``z >= open_width`` (long permitted)
       while flat or short, or when ``z <= -open_width`` (short permitted) while flat or long.
       Arming never changes the position.
    3. With a chase level ``c``: go long at once when the score crosses ``c`` upwards, short when
       it crosses ``-c`` downwards; either disarms.
    4. When not flat (also right after an entry on this row): close to flat, and disarm, when
       the score falls back through ``stop_width`` from above, rises back through
       ``-stop_width`` from below, or a stop filter is true.

    The levels must nest: ``stop_width < delay_width < open_width`` (and ``open_width <
    chase_param``), or the call fails.

    Args:
        expr: the driving column (Int32, Int64, Float32 or Float64): a price, or an indicator.
        params: ``(window, open_width, stop_width, delay_width, chase_param)``: rolling window
            in rows (at least 1); arming, closing and entry levels in standard deviations; the chase level,
            or None for none.
        min_periods: least number of valid values in the window for a score; default
            ``window // 2``; the standard deviation needs at least 2.
        long_signal: the position while long; default 1.0.
        short_signal: the position while short; default -1.0.
        close_signal: the flat position; default 0.0. Every call starts flat.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean
            expressions; the open filters also gate arming.

    Returns:
        Float64, one of the three signal values on every row (null where that value is NaN).

    Precision: the rolling mean and standard deviation come from running sums of x and x**2,
    which cancel in proportion to the price level: on long series at a high level scores drift.
    Subtract a reference level first (the scores do not change mathematically), e.g.
    ``delay_boll(pl.col("close") - pl.col("close").first(), ...)``.

    Example:
        >>> import polars as pl
        >>> from kestrel import delay_boll
        >>> df = pl.DataFrame({"close": [10.0, 10.0, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0]})
        >>> df.select(delay_boll("close", params=(3, 1.0, 0.2, 0.5, None)))["close"].to_list()
        [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]
    """
    check_filters(filters)
    _, open_width, stop_width, delay_width, chase_param = params
    if not stop_width < delay_width < open_width:
        raise ValueError(
            "params must nest stop_width < delay_width < open_width, got "
            f"stop_width {stop_width}, delay_width {delay_width}, open_width {open_width}"
        )
    if chase_param is not None and not open_width < chase_param:
        raise ValueError(f"params[4] (chase_param) must be > open_width {open_width}, got {chase_param}")


@expression("auto_tangqian", inputs=("expr", "filters"))
def auto_tangqian(
    expr: IntoExpr,
    *,
    params: SizedBandParams,
    min_periods: MinPeriods = None,
    pos_map: PosMap = None,
    long_signal: Signal = 1.0,
    short_signal: Signal = -1.0,
    close_signal: Signal = 0.0,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Donchian-channel strategy: trade breakouts of the highest and lowest price of the
    preceding rows, sized as ``auto_boll`` sizes.

    The channel of a row is the rolling maximum ``top`` and minimum ``bottom`` of the ``window``
    rows before it (the row itself excluded); ``std`` is the rolling standard deviation up to
    and including the row. A row is scored when its price is not null, the channel exists (at
    least ``min_periods`` valid prices), ``std > 1e-14`` (a window of equal prices has zero
    spread at any level) and neither window holds a NaN or an infinite price; other rows repeat
    the previous position. Such a price spoils only the rows whose windows hold it. On a scored row:

    - long breakout ``x >= top + open_width * std``; short breakout
      ``x <= bottom - open_width * std``;
    - flat: a long breakout opens long, else a short breakout opens short; short: a long
      breakout reverses to long; long: a short breakout reverses to short;
    - otherwise, when not flat, with the channel score ``f = (x - (top + bottom) / 2) / std``
      and ``q`` that of the previous scored row: close to flat when ``f`` falls through
      ``stop_width`` from above, rises through ``-stop_width`` from below, or a stop filter is
      true.

    Openings are sized from the balance of recent trade results exactly as in ``auto_boll``.

    Args:
        expr: the price column (Int32, Int64, Float32 or Float64).
        params: ``(window, open_width, stop_width)``: channel and volatility window in rows (at least 1);
            the breakout margin and the closing level in standard deviations.
        min_periods: least number of valid prices in the window for the channel and the
            standard deviation (which needs at least 2); default ``window // 2``, even when the
            column is shorter than the window.
        pos_map, long_signal, short_signal, close_signal, filters: as in ``auto_boll``.

    Returns:
        Float64 positions; null where the position is NaN.

    Example:
        >>> import polars as pl
        >>> from kestrel import auto_tangqian
        >>> df = pl.DataFrame({"close": [10.0, 10.0, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0]})
        >>> df.select(auto_tangqian("close", params=(3, 0.0, 0.5)))["close"].to_list()
        [0.0, 0.0, 0.5, -0.5, 0.5, 0.5, 0.5, -0.5, -0.5, -0.5]
    """
    check_filters(filters)
    check_pos_map(pos_map)


# The sized band strategies read the same running sums and size by the same record of trades.
_SIZED_PRECISION = """
    Precision: the rolling statistics come from running sums of x and x**2, which cancel in
    proportion to the price level (see ``boll``). Unlike ``boll``, do not shift the prices to a
    reference level here: the sizing reads the sign of ``exit / entry - 1``, which is only a
    trade's win or loss on actual, positive prices.
"""
auto_boll.__doc__ = (auto_boll.__doc__ or "") + _SIZED_PRECISION
auto_tangqian.__doc__ = (auto_tangqian.__doc__ or "") + _SIZED_PRECISION


@expression("martingale", inputs=("expr", "filters"))
def martingale(
    expr: IntoExpr,
    *,
    n: Annotated[int, Int(min=1)],
    step: Annotated[Optional[int], Int(min=0, optional=True)] = None,
    init_pos: Number,
    win_p_addup: RaiseStep = None,
    pos_mul: RaiseStep = None,
    take_profit: Number,
    b: Number,
    stop_loss_m: OptionalNumber = None,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Martingale sizing: a long-only bet fraction that grows after the price falls and resets
    after it rises.

    The bet starts at ``init_pos``, with the win probability ``p0 = (b * init_pos + 1) / (b + 1)``
    (the probability whose Kelly fraction ``(p * b - (1 - p)) / b`` is ``init_pos``). Only rows
    with a price and a defined rolling standard deviation ``s`` (window ``n``, sample std, at
    least ``max(2, n // 2)`` valid values) are counted; every ``step``-th counted row is a check
    point. The first check point only records the price as the reference. At later check points,
    with ``d = price - reference`` and ``t = s * take_profit``:

    - ``d > t`` (a rise of more than ``take_profit`` std): reset, ``p = p0`` and the bet is
      ``init_pos`` (not capped); the price becomes the reference;
    - ``d < -t`` (a fall): raise the bet, capped at 1, and the price becomes the reference. With
      ``win_p_addup``: ``p = min(p + win_p_addup, 1)`` and the bet is the Kelly fraction of ``p``.
      With ``pos_mul``: the bet is ``min(bet * pos_mul, 1)``, or ``min(init_pos, 1)`` when the bet
      is exactly 0;
    - otherwise nothing changes and the reference stays.

    ``min`` here ignores a NaN operand (it returns the other one), as C's ``fmin``.
    ``b`` and ``win_p_addup`` are not checked. A NaN or infinite price is kept out of the
    rolling std: while it is among the last ``n`` rows there is no std, so those rows (the NaN's
    own included) are not counted, and once it has left, the std is that of the column with a
    null in its place. (Summed in, it would make the std 0 for the rest of the column, so that
    every later check point reacted to any move, or become a reference that no move could leave.)

    Args:
        expr: the price column (Int32, Int64, Float32 or Float64).
        n: window of the rolling standard deviation, in rows (nulls included), >= 1.
        step: a check point every ``step`` counted rows; default 1 (0 acts as 1).
        init_pos: the initial bet fraction.
        win_p_addup: added to the win probability after a fall. Give exactly one of
            ``win_p_addup`` and ``pos_mul``.
        pos_mul: factor applied to the bet after a fall.
        take_profit: the move threshold, in rolling standard deviations.
        b: the odds of the Kelly formula.
        stop_loss_m: accepted and ignored; it has no effect on the result.
        filters: optional ``(long_open, long_stop, short_open, short_stop)``. Only ``long_open``
            is read: false at a check point (after the first) sets the bet to 0, ``p`` to ``p0``
            and the reference to the price; true or null let the rule run.

    Returns:
        Float64, the bet fraction after each row (null where it is NaN).

    Precision: the rolling standard deviation comes from running sums of x and x**2, which
    cancel in proportion to the price level; on long series at a high level the spread drifts
    from a two-pass computation. Subtracting a reference level changes neither the spread nor
    the moves mathematically, e.g. ``martingale(pl.col("close") - pl.col("close").first(), ...)``.

    Example:
        >>> import polars as pl
        >>> from kestrel import martingale
        >>> df = pl.DataFrame({"close": [10.0, 11.0, 10.0, 9.0, 8.0, 7.0, 9.0, 12.0]})
        >>> df.select(martingale("close", n=3, init_pos=0.1, pos_mul=2.0, take_profit=0.5, b=1.0))["close"].to_list()
        [0.1, 0.1, 0.2, 0.4, 0.8, 1.0, 0.1, 0.1]
    """
    check_filters(filters)
    if (win_p_addup is None) == (pos_mul is None):
        raise ValueError(
            f"give exactly one of win_p_addup and pos_mul, got win_p_addup={win_p_addup!r}, pos_mul={pos_mul!r}"
        )


@expression("fix_time", inputs=("expr", "filters"))
def fix_time(
    expr: IntoExpr,
    *,
    n: Annotated[int, Int(min=1)],
    pos_map: Annotated[
        Optional[Tuple[List[float], List[float]]],
        TupleOf(ListOf(Float(finite=True)), ListOf(Float(finite=True)), labels=("bounds", "positions"),
                optional=True),
    ] = None,
    extend_time: Annotated[bool, Bool()],
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Fixed-time holding: each signal's position is held for ``n`` rows.

    Each row's score ``x`` is mapped to a position ``q`` by ``pos_map = (bounds, positions)``.
    With ``e = [-M, *bounds, M]`` (``M`` the largest finite float), ``positions[i]`` covers
    ``e[i] <= x < e[i+1]`` when ``x >= 0`` and ``e[i] < x <= e[i+1]`` when ``x < 0``: each
    bound belongs to the interval on its side towards zero, and where intervals overlap
    (unsorted bounds) the later one wins. The default map gives -1 for ``x <= -1.5``, 1 for
    ``x >= 1.5`` and 0 between. A NaN or infinite score maps to NaN, which counts as a signal
    and is emitted as null.

    On each row, first the hold runs down: a position taken ``n`` rows ago ends (becomes 0).
    Then a non-zero ``q`` replaces the position at once and starts a hold of ``n`` rows when
    none is running (with ``extend_time``, every such signal restarts the count). A zero ``q``
    or a null score keeps the held position. So a signal on row i is held on rows i .. i + n - 1
    unless renewed.

    Args:
        expr: the signal score (Int32, Int64, Float32 or Float64).
        n: holding time in rows, >= 1.
        pos_map: ``(bounds, positions)``, with exactly one more position than bounds; default
            ``([-1.5, 1.5], [-1.0, 0.0, 1.0])``.
        extend_time: whether a new signal during a hold restarts the count.
        filters: optional ``(long_open, long_stop, short_open, short_stop)``, applied to the
            held position on every row (null scores included): a long position becomes 0 when
            ``long_open`` is false or ``long_stop`` is true, a short one when ``short_open`` is
            false or ``short_stop`` is true. The hold's count runs on, so a flattened position
            stays 0 until a new signal.

    Returns:
        Float64, the held position after each row (null where it is NaN).

    Example:
        >>> import polars as pl
        >>> from kestrel import fix_time
        >>> df = pl.DataFrame({"score": [0.0, 2.0, 0.0, 0.0, -2.0, 0.0, 0.0, 0.0]})
        >>> df.select(fix_time("score", n=2, extend_time=False))["score"].to_list()
        [0.0, 1.0, 1.0, 0.0, -1.0, -1.0, 0.0, 0.0]
    """
    check_filters(filters)
    if pos_map is not None and len(pos_map[1]) != len(pos_map[0]) + 1:
        raise ValueError(
            f"pos_map must hold one position more than bounds, got {len(pos_map[0])} bounds and "
            f"{len(pos_map[1])} positions"
        )


@expression("prob_threshold", inputs=("expr", "filters"))
def prob_threshold(
    expr: IntoExpr,
    *,
    thresholds: Annotated[
        Tuple[float, float, float, float],
        TupleOf(*[Float(finite=True)] * 4, labels=("long_open", "long_stop", "short_open", "short_stop")),
    ],
    per_hand: Annotated[float, Float(gt=0, finite=True)],
    max_hand: Number,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """Probability thresholds: add hands while a probability is beyond an opening level, close
    when it comes back to a stopping level.

    With ``thresholds = (long_open, long_stop, short_open, short_stop)`` and ``P`` the signed
    number of hands (0 at the start), on each row with a probability ``x``:

    - ``x >= long_open``: if ``P + per_hand <= max_hand``, add a long hand (``P + per_hand``,
      or ``per_hand`` when ``P`` is short);
    - else ``x <= short_open``: if ``P - per_hand >= -max_hand``, add a short hand
      (``P - per_hand``, or ``-per_hand`` when ``P`` is long);
    - a row that added a hand ends there. Otherwise a long ``P`` closes to 0 when
      ``x <= long_stop``, a short one when ``x >= short_stop``.

    The room tests are plain floating-point comparisons. Null rows keep ``P``; a NaN row opens
    nothing and closes only by a stop filter. Checked before any row: ``per_hand <= max_hand``,
    ``long_open > long_stop``, ``short_open < short_stop``, ``long_open > short_open`` (a NaN
    fails).

    Args:
        expr: the probability (or any score) column (Int32, Int64, Float32 or Float64).
        thresholds: ``(long_open, long_stop, short_open, short_stop)``.
        per_hand: hands added per qualifying row, > 0 and <= ``max_hand``.
        max_hand: the largest absolute position.
        filters: optional ``(long_open, long_stop, short_open, short_stop)``: ``long_open`` or
            ``short_open`` false stops adding on that side (the row then runs the closing test);
            ``long_stop`` true closes a long position, ``short_stop`` true a short one, on rows
            that added nothing.

    Returns:
        Float64, the signed number of hands after each row.

    Example:
        >>> import polars as pl
        >>> from kestrel import prob_threshold
        >>> df = pl.DataFrame({"p": [0.5, 0.7, 0.8, 0.6, 0.5, 0.2, 0.4]})
        >>> hands = prob_threshold("p", thresholds=(0.65, 0.55, 0.35, 0.45), per_hand=1.0, max_hand=2.0)
        >>> df.select(hands)["p"].to_list()
        [0.0, 1.0, 2.0, 2.0, 0.0, -1.0, -1.0]
    """
    check_filters(filters)
    long_open, long_stop, short_open, short_stop = thresholds
    if not per_hand <= max_hand:
        raise ValueError(f"max_hand must be >= per_hand {per_hand}, got {max_hand}")
    for ok, rule in (
        (long_open > long_stop, "long_open > long_stop"),
        (short_open < short_stop, "short_open < short_stop"),
        (long_open > short_open, "long_open > short_open"),
    ):
        if not ok:
            raise ValueError(f"thresholds must satisfy {rule}, got {thresholds!r}")


def strategy_names() -> Tuple[str, ...]:
    """The names of kestrel's strategies (``boll``, ``martingale`` ...): the expressions that turn
    a price or score column into positions, in the order this module defines them."""
    return tuple(name for name, function in REGISTERED.items() if function.__module__ == __name__)


def strategy_named(strategy: Any) -> Callable[..., pl.Expr]:
    """The strategy called ``strategy`` (``"boll"`` -> :func:`boll`), for the pipelines and sweeps
    that take a strategy by name; a ValueError that lists the strategies when none is."""
    names = strategy_names()
    if not isinstance(strategy, str) or strategy not in names:
        raise ValueError(f"strategy must name one of kestrel's strategies ({', '.join(names)}), got {strategy!r}")
    return REGISTERED[strategy]
