"""Sizing and timing strategies: a bet fraction (``martingale``), positions held for a fixed
number of rows (``fix_time``) and hands added per row (``prob_threshold``).

Like the band strategies (see ``kestrel.strategies``), each returns a Float64 position column
of the input's length, named after the driving column, and takes optional ``filters``: four
Boolean expressions ``(long_open, long_stop, short_open, short_stop)`` of the same frame. How
each strategy reads them is stated in its documentation.
"""

from __future__ import annotations

from typing import Annotated, List, Optional, Tuple

import polars as pl

from ._plugin import Bool, Float, Int, IntoExpr, ListOf, TupleOf, expression
from .strategies import Filters, check_filters

Number = Annotated[float, Float(finite=True)]
OptionalNumber = Annotated[Optional[float], Float(finite=True, optional=True)]
# A NaN step raises the bet straight to its cap of 1 (the cap ignores a NaN operand).
RaiseStep = Annotated[Optional[float], Float(finite=True, allow_nan=True, optional=True)]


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
