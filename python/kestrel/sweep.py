"""Parameter sweeps: one strategy over a grid of keyword sets, ranked by the backtest statistics.

``kestrel.sweep(frame, "boll", grid, ...)`` runs every combination of the grid the way a single
backtest runs it (the strategy on ``price``, its positions held from the next row, the account
replayed by ``calc_future_ret``) and returns one row of ``kestrel.stats.summary`` per combination
(per instrument with ``by``). :func:`paths` returns the positions and equity themselves.
:func:`sweep_boll`, :func:`sweep_delay_boll`, :func:`sweep_auto_boll` and :func:`sweep_auto_tangqian`
are the native expressions behind ``boll``'s, ``delay_boll``'s, ``auto_boll``'s and
``auto_tangqian``'s sweeps.
"""

from __future__ import annotations

import itertools
import sys
import time as clock
from typing import Annotated, Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import polars as pl

from . import stats
from ._plugin import Bool, Float, Int, IntoExpr, ListOf, TupleOf, expression
from .accounts import Cash, Commission, Positive, Real
from .strategies import Filters, PosMap, check_filters, check_pos_map

__all__ = ["sweep", "paths", "sweep_boll", "sweep_delay_boll", "sweep_auto_boll", "sweep_auto_tangqian"]

Grid = Union[Mapping[str, Sequence[Any]], Sequence[Mapping[str, Any]]]

# A batch holds at most this many values of each per-row column it builds (positions and equity,
# 8 bytes each): the combinations of a batch times the rows of the frame. A column longer than
# the budget is one combination per batch.
BATCH_VALUES = 1 << 24

# Combination-rows per call of the native sweep, some half a second of work on two cores: a call
# holds a few rows-long buffers per thread whatever its size, so this sets how often the progress
# line moves, against what each call costs besides its rows (a few milliseconds) and the rolling
# statistics of its windows, computed once per call.
NATIVE_STEPS = 100_000_000


def native_batch(rows: int) -> int:
    """Combinations per call of the native sweep over ``rows`` rows."""
    return max(1, NATIVE_STEPS // max(1, rows))

# A sweep reports its progress once it has run this long (seconds).
PROGRESS_AFTER = 2.0


def combinations(grid: Grid) -> List[Dict[str, Any]]:
    """The keyword sets of ``grid``, in grid order: a dict of keyword -> values is the cartesian
    product in the dict's key order (the last key varies fastest); a list of dicts is taken as it
    is, and every dict must name the same keywords."""
    if isinstance(grid, Mapping):
        keys = list(grid)
        values = []
        for key in keys:
            options = grid[key]
            if isinstance(options, (str, bytes)) or not isinstance(options, Sequence):
                raise TypeError(f"grid[{key!r}] must be a list of values, got {type(options).__name__}")
            if len(options) == 0:
                raise ValueError(f"grid[{key!r}] is empty: the grid has no combination")
            values.append(list(options))
        return [dict(zip(keys, combo)) for combo in itertools.product(*values)]
    if isinstance(grid, (str, bytes)) or not isinstance(grid, Sequence):
        raise TypeError(f"grid must be a dict of keyword -> values or a list of keyword dicts, got {type(grid).__name__}")
    combos = [dict(combo) for combo in grid]
    if not combos:
        raise ValueError("grid is empty: the grid has no combination")
    keys = list(combos[0])
    for i, combo in enumerate(combos):
        if list(combo) != keys:
            raise ValueError(f"grid[{i}] names keywords {list(combo)}, grid[0] names {keys}: every set must name the same")
    return combos


def _strategy(strategy: str):
    import kestrel

    from .scale import strategy_names

    if not isinstance(strategy, str) or strategy not in strategy_names():
        raise ValueError(
            f"strategy must name one of kestrel's strategies ({', '.join(strategy_names())}), got {strategy!r}"
        )
    return getattr(kestrel, strategy)


def _columns(frame: pl.DataFrame, **columns: Optional[str]) -> None:
    for role, name in columns.items():
        if name is not None and name not in frame.columns:
            raise ValueError(f"{role} names no column of the frame: {name!r} (columns: {frame.columns})")


# The strategies with a native sweep: the expression, and the keywords it takes beyond params,
# min_periods and the three signals (each keyword a list, one entry per combination); the filters
# are one set of columns per call.
_NATIVE = {"boll": ("sweep_boll", ("delay_open", "zscore")), "delay_boll": ("sweep_delay_boll", ()),
           "auto_boll": ("sweep_auto_boll", ("pos_map", "delay_open")),
           "auto_tangqian": ("sweep_auto_tangqian", ("pos_map",))}


def _same_filters(a: Any, b: Any) -> bool:
    """Whether two combinations' ``filters`` name the same four columns (None: no filters)."""
    if a is None or b is None:
        return a is None and b is None
    as_exprs = [pl.col(e) if isinstance(e, str) else e for e in (*a, *b)]
    return all(x.meta.eq(y) if isinstance(x, pl.Expr) and isinstance(y, pl.Expr) else x is y
               for x, y in zip(as_exprs[:4], as_exprs[4:]))


class _Plan:
    """Everything a sweep needs, checked before any work: each combination's keywords (its
    strategy expression built when a query needs it), the account's equity expression and the
    statistics."""

    def __init__(self, frame: Any, strategy: str, grid: Grid, *, price: str, open: str, close: str,
                 account: Mapping[str, Any], by: Optional[str], time: Optional[str] = None,
                 periods_per_year: Optional[float] = None, risk_free: float = 0.0, statistics: bool = True):
        import kestrel

        if isinstance(frame, pl.LazyFrame):
            frame = frame.collect()
        if not isinstance(frame, pl.DataFrame):
            raise TypeError(f"frame must be a polars DataFrame, got {type(frame).__name__}")
        build = _strategy(strategy)
        self.combos = combinations(grid)
        if not isinstance(account, Mapping):
            raise TypeError(f"account must be a dict of calc_future_ret's keywords, got {type(account).__name__}")
        _columns(frame, price=price, open=open, close=close, by=by, time=time)
        self.strategy, self.price, self.by, self.time = strategy, price, by, time
        # Each keyword set gets the checks of a single call, with the same messages; the strategy
        # expressions themselves are built only for the combinations that run as queries.
        build.check_calls((pl.col(price),), self.combos)
        self._build = build
        self._signals: Dict[int, pl.Expr] = {}
        self.account = dict(account)
        kestrel.calc_future_ret(pl.col("pos"), pl.col(open), pl.col(close), **self.account)
        self.open, self.close = open, close
        self.year = dict(time=time, periods_per_year=periods_per_year, risk_free=risk_free)
        self.year_native = dict(periods_per_year=periods_per_year, risk_free=risk_free)
        if statistics:
            self.statistic_names = [e.meta.output_name() for e in stats.summary("e", pos="p", **self.year)]
        # The whole frame: a combination's filters may read any of its columns.
        self.frame = frame
        self.batch = max(1, BATCH_VALUES // max(1, frame.height))

    def signal(self, i: int) -> pl.Expr:
        """The strategy expression of combination ``i``."""
        if i not in self._signals:
            self._signals[i] = self._build(pl.col(self.price), **self.combos[i])
        return self._signals[i]

    def per_instrument(self, expr: pl.Expr) -> pl.Expr:
        return expr if self.by is None else expr.over(self.by)

    def batches(self, combos: Optional[List[int]] = None) -> Iterator[List[int]]:
        """The combinations ``combos`` (all by default) in batches of bounded memory."""
        combos = list(range(len(self.combos))) if combos is None else combos
        for start in range(0, len(combos), self.batch):
            yield combos[start:start + self.batch]

    def native(self) -> List[List[int]]:
        """The combinations the native sweep runs (every one of a strategy in _NATIVE), in groups
        that share their ``filters`` (one native call takes one set of filter columns), each group
        in grid order."""
        if self.strategy not in _NATIVE:
            return []
        groups: List[Tuple[Any, List[int]]] = []
        for i, combo in enumerate(self.combos):
            filters = combo.get("filters")
            for seen, members in groups:
                if _same_filters(seen, filters):
                    members.append(i)
                    break
            else:
                groups.append((filters, [i]))
        return [members for _, members in groups]

    def run_native(self, rows: List[int], keep: List[str]) -> List[pl.DataFrame]:
        """The statistics of the combinations ``rows`` (which share their ``filters``) by the
        native sweep, per instrument, as the frames the query path makes (``by``, ``_combo`` and
        the statistics)."""
        import kestrel

        native, own = _NATIVE[self.strategy]
        defaults = {"min_periods": None, "long_signal": 1.0, "short_signal": -1.0, "close_signal": 0.0}
        lists = {key: [self.combos[i].get(key, default) for i in rows]
                 for key, default in [("params", None), *((key, None) for key in own), *defaults.items()]}
        time = None if self.time is None else pl.col(self.time)
        filters = self.combos[rows[0]].get("filters")
        expr = getattr(kestrel, native)(pl.col(self.price), pl.col(self.open), pl.col(self.close), time, **lists,
                                        filters=filters, **self.account, **self.year_native)
        parts = [self.frame] if self.by is None else self.frame.partition_by(self.by, maintain_order=True)
        out = []
        for part in parts:
            got = part.select(expr.alias("_s")).unnest("_s")
            if self.time is not None:
                got = got.with_columns(pl.col("max_drawdown_duration").cast(pl.Duration("ns")))
            got = got.select(*self.statistic_names).with_columns(pl.Series("_combo", rows, pl.UInt32))
            if self.by is not None:
                got = got.with_columns(pl.lit(part[self.by][0], self.frame.schema[self.by]).alias(self.by))
            out.append(got.select(*keep, "_combo", *self.statistic_names))
        return out

    def run(self, rows: range) -> pl.LazyFrame:
        """Positions ``p<i>`` and equity ``e<i>`` of the combinations ``rows``, as the single
        expressions compute them: the strategy's position decided at a row's close is held from
        the next row (0.0 on the first), and the account replays it."""
        import kestrel

        lazy = self.frame.lazy().with_columns(
            self.per_instrument(self.signal(i).shift(1, fill_value=0.0)).alias(f"p{i}") for i in rows
        )
        return lazy.with_columns(
            self.per_instrument(
                kestrel.calc_future_ret(pl.col(f"p{i}"), pl.col(self.open), pl.col(self.close), **self.account)
            ).alias(f"e{i}")
            for i in rows
        )


class _Progress:
    """A one-line count of the combinations done on stderr, shown once the sweep has run longer
    than PROGRESS_AFTER seconds."""

    def __init__(self, total: int, on: bool):
        self.total, self.on, self.start, self.shown = total, on, clock.monotonic(), False

    def update(self, done: int) -> None:
        if not self.on:
            return
        elapsed = clock.monotonic() - self.start
        if self.shown or elapsed >= PROGRESS_AFTER:
            self.shown = True
            width = 30
            filled = width * done // self.total
            sys.stderr.write(f"\rsweep [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} "
                             f"combinations, {elapsed:.1f} s")
            sys.stderr.flush()

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _grid_columns(combos: List[Dict[str, Any]], order: List[int]) -> Dict[str, pl.Series]:
    """One column per grid keyword, a tuple-valued keyword (``params``) as one List column; an
    expression-valued one (``filters``) as its text."""
    out = {}
    for key in combos[0]:
        values = [combos[i][key] for i in order]
        if any(isinstance(v, pl.Expr) or (isinstance(v, (tuple, list)) and any(isinstance(e, pl.Expr) for e in v))
               for v in values):
            values = [None if v is None else str(v) for v in values]
        elif any(isinstance(v, tuple) for v in values):
            values = [None if v is None else list(v) for v in values]
        out[key] = pl.Series(key, values, strict=False)
    return out


def sweep(
    frame: pl.DataFrame,
    strategy: str,
    grid: Grid,
    *,
    price: str,
    open: str,
    close: str,
    account: Mapping[str, Any],
    by: Optional[str] = None,
    time: Optional[str] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
    progress: bool = True,
) -> pl.DataFrame:
    """Backtest statistics of every combination of a parameter grid.

    For each keyword set of ``grid``: the strategy ``kestrel.<strategy>(price, **keywords)``
    decides a position at each row's close; it is held from the next row (0.0 on the first) and
    valued by ``kestrel.calc_future_ret(pos, open, close, **account)``; the row of statistics is
    ``kestrel.stats.summary(equity, pos=pos, time=time, periods_per_year=periods_per_year,
    risk_free=risk_free)``. With ``by``, each instrument's rows (in frame order) are run on their
    own. Every combination's positions and equity are those of the single expressions, bit for
    bit (:func:`paths` returns them).

    Args:
        frame: the bars, sorted by time within each instrument.
        strategy: one of kestrel's strategies by name (``"boll"``, ``"auto_boll"`` ...).
        grid: a dict of keyword -> list of values (every combination: the cartesian product in
            the dict's key order, the last key varying fastest), or a list of keyword dicts. The
            keywords are the strategy's, all but its input column; a keyword the strategy
            requires must be in the grid (a one-value list fixes it).
        price: the column the strategy reads.
        open, close: the columns the account trades at and values with.
        account: every keyword of ``calc_future_ret`` but its inputs.
        by: the instrument column, if any.
        time, periods_per_year, risk_free: passed to ``kestrel.stats.summary``.
        progress: show a progress line on stderr once the sweep has run for two seconds.

    Returns:
        One row per combination in grid order (per instrument with ``by``: the ``by`` column
        first, instruments in order of first appearance, each with the whole grid): one column
        per grid keyword (a tuple-valued keyword such as ``params`` as one List column), then the
        columns of ``kestrel.stats.summary`` with ``pos``.

    Raises:
        ValueError, TypeError: an unknown strategy, a missing column, an empty grid, or a
            keyword the single function rejects (with its message), before any work is done.

    Speed: ``boll``'s, ``delay_boll``'s, ``auto_boll``'s and ``auto_tangqian``'s combinations run
    natively (:func:`sweep_boll`, :func:`sweep_delay_boll`, :func:`sweep_auto_boll`,
    :func:`sweep_auto_tangqian`), one call per distinct ``filters`` value: combinations with the
    same window and ``min_periods`` share one computation of the rolling statistics (the mean and
    standard deviation; auto_tangqian's channel and spread), four combinations' positions,
    accounts and statistics run side by side in one pass over the rows, and the combinations are
    spread over the threads Polars is allowed (``POLARS_MAX_THREADS``). Every other strategy's
    combinations run as the single expressions in a query.

    Memory: the native path reads the input in place and holds besides it about 18 bytes per row
    (one window's scores, and which rows have both prices; 16 more when ``open`` or ``close`` come
    in several chunks, which are then copied once; 16 more for auto_tangqian's channel, 8 more
    with ``time``, 8 more with ``filters``) and 32 bytes per row per thread (the equity values of
    the four combinations in a pass), whatever the grid (the combinations per call,
    ``NATIVE_STEPS // rows``, only pace the progress line). The query path runs in batches of at
    most ``BATCH_VALUES // rows`` combinations (at least one), so that the positions and equity of
    a batch hold at most 2 x ``BATCH_VALUES`` (2^25) values, 256 MiB, however large the grid.

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.DataFrame({"close": [10.0, 10.5, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0]})
        >>> bars = bars.with_columns(open=pl.col("close").shift(1, fill_value=10.0))
        >>> account = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0,
        ...                blowup=True, commission_type="pct")
        >>> grid = {"params": [(4, 1.0, 0.0, None), (4, 0.5, 0.0, None)], "delay_open": [False], "zscore": [True]}
        >>> out = kestrel.sweep(bars, "boll", grid, price="close", open="open", close="close",
        ...                     account=account, periods_per_year=252, progress=False)
        >>> out.columns[:4], out.height
        (['params', 'delay_open', 'zscore', 'total_return'], 2)
    """
    plan = _Plan(frame, strategy, grid, price=price, open=open, close=close, account=account, by=by, time=time,
                 periods_per_year=periods_per_year, risk_free=risk_free)
    bar = _Progress(len(plan.combos), progress)
    names = plan.statistic_names
    keep = [by] if by is not None else []
    pieces = []
    native = plan.native()
    queried = sorted(set(range(len(plan.combos))) - {i for group in native for i in group})
    done = 0
    try:
        batch = native_batch(plan.frame.height)
        for group in native:
            for start in range(0, len(group), batch):
                rows = group[start:start + batch]
                pieces += plan.run_native(rows, keep)
                done += len(rows)
                bar.update(done)
        for rows in plan.batches(queried):
            # The paths are collected first, then each combination's statistics are a small query
            # of their own, all run together: one query of thousands of statistics expressions
            # takes several times as long to plan and run.
            wide = plan.run(rows).collect().lazy()
            queries = [
                (wide.select(*keep, *stats.summary(f"e{i}", pos=f"p{i}", **plan.year)) if by is None else
                 wide.group_by(by, maintain_order=True).agg(stats.summary(f"e{i}", pos=f"p{i}", **plan.year)))
                .select(*keep, pl.lit(i, pl.UInt32).alias("_combo"), *names)
                for i in rows
            ]
            pieces += pl.collect_all(queries)
            done += len(rows)
            bar.update(done)
    finally:
        bar.close()
    out = pl.concat(pieces, how="vertical")
    if by is None:
        out = out.sort("_combo")
    else:
        # Every batch lists the instruments in order of first appearance: each instrument with
        # the whole grid, in grid order.
        out = (out.with_columns(_instrument=pl.int_range(pl.len()).over("_combo"))
               .sort(["_instrument", "_combo"]).drop("_instrument"))
    grid_columns = _grid_columns(plan.combos, out["_combo"].to_list())
    return pl.DataFrame([*(out[c] for c in keep), *grid_columns.values(), *(out[name] for name in names)])


def paths(
    frame: pl.DataFrame,
    strategy: str,
    grid: Grid,
    *,
    price: str,
    open: str,
    close: str,
    account: Mapping[str, Any],
    by: Optional[str] = None,
) -> List[pl.DataFrame]:
    """The positions and equity behind :func:`sweep`: one frame per combination, in grid order,
    with the columns ``pos`` and ``equity`` (and ``by`` first, when given) in the frame's row
    order. Meant for checking a sweep and for looking into one row of it; it holds every
    combination's rows at once."""
    plan = _Plan(frame, strategy, grid, price=price, open=open, close=close, account=account, by=by,
                 statistics=False)
    out = []
    keep = [by] if by is not None else []
    for rows in plan.batches():
        wide = plan.run(rows).collect()
        out += [wide.select(*keep, pos=pl.col(f"p{i}"), equity=pl.col(f"e{i}")) for i in rows]
    return out


_Bools = Annotated[List[bool], ListOf(Bool())]
_Signals = Annotated[List[float], ListOf(Float(finite=True, allow_nan=True))]
_PositiveOrNone = Annotated[Optional[float], Float(gt=0, finite=True, optional=True)]


def _check_native(name: str, time: Optional[IntoExpr], periods_per_year: Optional[float],
                  filters: Optional[Filters]) -> None:
    """What every native sweep checks beyond its keywords' own types."""
    if periods_per_year is None and time is None:
        raise ValueError(f"{name} needs the length of a year: pass periods_per_year or time")
    check_filters(filters)


@expression("sweep_boll", inputs=("price", "open", "close", "time", "filters"), changes_length=True)
def sweep_boll(
    price: IntoExpr,
    open: IntoExpr,
    close: IntoExpr,
    time: Optional[IntoExpr] = None,
    *,
    params: Annotated[
        List[Tuple[int, float, float, Optional[float]]],
        ListOf(TupleOf(Int(min=0), Float(finite=True), Float(finite=True), Float(finite=True, optional=True),
                       labels=("window", "open_width", "stop_width", "exit_width")), min_len=1),
    ],
    min_periods: Annotated[List[Optional[int]], ListOf(Int(min=0, optional=True))],
    delay_open: _Bools,
    zscore: _Bools,
    long_signal: _Signals,
    short_signal: _Signals,
    close_signal: _Signals,
    init_cash: Cash,
    multiplier: Positive,
    leverage: Positive,
    slippage: Real,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    periods_per_year: _PositiveOrNone = None,
    risk_free: Real = 0.0,
    initial: _PositiveOrNone = None,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """The native path of :func:`sweep` for ``boll``: many boll combinations over one price
    column, each backtested and summarised, one struct row per combination.

    Combination k is ``boll(price, params=params[k], min_periods=min_periods[k], ...)`` (every
    per-combination keyword a list, one entry per combination; the filters one set for all); its position is held
    from the next row (0.0 on the first), replayed by ``calc_future_ret(pos, open, close, ...)``
    with the account keywords, and summarised as ``kestrel.stats.summary(equity, pos=pos,
    time=time, periods_per_year=..., risk_free=..., initial=...)`` computes it (within the last
    bits: the sums are compensated rather than paired). The positions and equity are those of
    the single expressions bit for bit. Combinations with the same window and min_periods share
    one computation of the rolling mean and standard deviation, and run on the threads Polars is
    allowed (``POLARS_MAX_THREADS``); memory is a few rows-long buffers per thread.

    Args:
        price, open, close: the strategy's column and the account's prices (cast to Float64).
        time: optional time of each row (Datetime of any unit, Date, or integers read as
            nanoseconds) for the years and the drawdown duration.
        params, min_periods, delay_open, zscore, long_signal, short_signal, close_signal: one
            entry per combination, as :func:`kestrel.boll` takes them.
        init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type: as
            :func:`kestrel.calc_future_ret` takes them.
        periods_per_year, risk_free, initial: as :func:`kestrel.stats.summary` takes them; the
            year needs ``periods_per_year`` or ``time``.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean columns,
            every combination's, as the strategy takes them.

    Returns:
        A struct column named after ``price``, one row per combination, with the Float64 fields
        of ``kestrel.stats.summary`` but ``max_drawdown_duration``, an Int64 (rows, or
        nanoseconds with ``time``).

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.DataFrame({"close": [10.0, 10.5, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0, 9.5, 11.0]})
        >>> bars = bars.with_columns(open=pl.col("close").shift(1, fill_value=10.0))
        >>> two = dict(min_periods=[None, None], delay_open=[False, False], zscore=[True, True],
        ...            long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0], close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_boll(
        ...     "close", "open", "close", params=[(4, 1.0, 0.0, None), (4, 0.5, 0.0, None)], **two,
        ...     init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True,
        ...     commission_type="pct", periods_per_year=252)).unnest("close")
        >>> out.select("total_return", "max_drawdown", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.1, -0.28, 0.5), (-0.1746, -0.2727, 0.8333)]
    """
    _check_native("sweep_boll", time, periods_per_year, filters)


@expression("sweep_delay_boll", inputs=("price", "open", "close", "time", "filters"), changes_length=True)
def sweep_delay_boll(
    price: IntoExpr,
    open: IntoExpr,
    close: IntoExpr,
    time: Optional[IntoExpr] = None,
    *,
    params: Annotated[
        List[Tuple[int, float, float, float, Optional[float]]],
        ListOf(TupleOf(Int(min=1), Float(finite=True), Float(finite=True), Float(finite=True),
                       Float(finite=True, optional=True),
                       labels=("window", "open_width", "stop_width", "delay_width", "chase_param")), min_len=1),
    ],
    min_periods: Annotated[List[Optional[int]], ListOf(Int(min=0, optional=True))],
    long_signal: _Signals,
    short_signal: _Signals,
    close_signal: _Signals,
    init_cash: Cash,
    multiplier: Positive,
    leverage: Positive,
    slippage: Real,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    periods_per_year: _PositiveOrNone = None,
    risk_free: Real = 0.0,
    initial: _PositiveOrNone = None,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """The native path of :func:`sweep` for ``delay_boll``: many delay_boll combinations over one
    price column, each backtested and summarised, one struct row per combination.

    Combination k is ``delay_boll(price, params=params[k], min_periods=min_periods[k], ...)``
    (every per-combination keyword a list, one entry per combination; the filters one set for all), held, replayed
    and summarised as :func:`sweep_boll` does it; the positions and equity are those of the single
    expressions bit for bit. Combinations with the same window and min_periods share one
    computation of the rolling mean and standard deviation; widths that do not nest
    (``stop_width < delay_width < open_width < chase_param``) fail as ``delay_boll`` fails.

    Args:
        price, open, close, time: as :func:`sweep_boll` takes them.
        params, min_periods, long_signal, short_signal, close_signal: one entry per combination,
            as :func:`kestrel.delay_boll` takes them.
        init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type: as
            :func:`kestrel.calc_future_ret` takes them.
        periods_per_year, risk_free, initial: as :func:`kestrel.stats.summary` takes them; the
            year needs ``periods_per_year`` or ``time``.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean columns,
            every combination's, as the strategy takes them.

    Returns:
        A struct column named after ``price``, one row per combination, as :func:`sweep_boll`'s.

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.DataFrame({"close": [10.0, 10.5, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0, 9.5, 11.0]})
        >>> bars = bars.with_columns(open=pl.col("close").shift(1, fill_value=10.0))
        >>> two = dict(min_periods=[None, None], long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0],
        ...            close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_delay_boll(
        ...     "close", "open", "close", params=[(4, 1.0, 0.0, 0.5, None), (4, 0.8, 0.0, 0.4, 1.2)], **two,
        ...     init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True,
        ...     commission_type="pct", periods_per_year=252)).unnest("close")
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.1579, 0.0833), (-0.1, 0.25)]
    """
    _check_native("sweep_delay_boll", time, periods_per_year, filters)


@expression("sweep_auto_boll", inputs=("price", "open", "close", "time", "filters"), changes_length=True)
def sweep_auto_boll(
    price: IntoExpr,
    open: IntoExpr,
    close: IntoExpr,
    time: Optional[IntoExpr] = None,
    *,
    params: Annotated[
        List[Tuple[int, float, float]],
        ListOf(TupleOf(Int(min=1), Float(finite=True), Float(finite=True),
                       labels=("window", "open_width", "stop_width")), min_len=1),
    ],
    min_periods: Annotated[List[Optional[int]], ListOf(Int(min=0, optional=True))],
    pos_map: Annotated[List[Optional[Tuple[Sequence[int], Sequence[float]]]], ListOf(PosMap.__metadata__[0])],
    delay_open: _Bools,
    long_signal: _Signals,
    short_signal: _Signals,
    close_signal: _Signals,
    init_cash: Cash,
    multiplier: Positive,
    leverage: Positive,
    slippage: Real,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    periods_per_year: _PositiveOrNone = None,
    risk_free: Real = 0.0,
    initial: _PositiveOrNone = None,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """The native path of :func:`sweep` for ``auto_boll``: many auto_boll combinations over one
    price column, each backtested and summarised, one struct row per combination.

    Combination k is ``auto_boll(price, params=params[k], min_periods=min_periods[k],
    pos_map=pos_map[k], ...)`` (every per-combination keyword a list, one entry per combination,
    the filters one set for all; each sized by its own record of trades), held, replayed and summarised as
    :func:`sweep_boll` does it; the positions and equity are those of the single expressions bit
    for bit. Combinations with the same window and min_periods share one computation of the
    rolling mean and standard deviation; a position map ``auto_boll`` refuses fails the same way.

    Args:
        price, open, close, time: as :func:`sweep_boll` takes them.
        params, min_periods, pos_map, delay_open, long_signal, short_signal, close_signal: one
            entry per combination, as :func:`kestrel.auto_boll` takes them.
        init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type: as
            :func:`kestrel.calc_future_ret` takes them.
        periods_per_year, risk_free, initial: as :func:`kestrel.stats.summary` takes them; the
            year needs ``periods_per_year`` or ``time``.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean columns,
            every combination's, as the strategy takes them.

    Returns:
        A struct column named after ``price``, one row per combination, as :func:`sweep_boll`'s.

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.DataFrame({"close": [10.0, 10.5, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0, 9.5, 11.0]})
        >>> bars = bars.with_columns(open=pl.col("close").shift(1, fill_value=10.0))
        >>> two = dict(min_periods=[None, None], pos_map=[None, ([-1, 1], [1.0, 0.5, 0.25])],
        ...            delay_open=[False, True], long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0],
        ...            close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_auto_boll(
        ...     "close", "open", "close", params=[(4, 1.0, 0.0), (4, 0.8, 0.2)], **two,
        ...     init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True,
        ...     commission_type="pct", periods_per_year=252)).unnest("close")
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.05, 0.5), (0.0341, 0.6667)]
    """
    _check_native("sweep_auto_boll", time, periods_per_year, filters)
    for one in pos_map:
        check_pos_map(one)


@expression("sweep_auto_tangqian", inputs=("price", "open", "close", "time", "filters"), changes_length=True)
def sweep_auto_tangqian(
    price: IntoExpr,
    open: IntoExpr,
    close: IntoExpr,
    time: Optional[IntoExpr] = None,
    *,
    params: Annotated[
        List[Tuple[int, float, float]],
        ListOf(TupleOf(Int(min=1), Float(finite=True), Float(finite=True),
                       labels=("window", "open_width", "stop_width")), min_len=1),
    ],
    min_periods: Annotated[List[Optional[int]], ListOf(Int(min=0, optional=True))],
    pos_map: Annotated[List[Optional[Tuple[Sequence[int], Sequence[float]]]], ListOf(PosMap.__metadata__[0])],
    long_signal: _Signals,
    short_signal: _Signals,
    close_signal: _Signals,
    init_cash: Cash,
    multiplier: Positive,
    leverage: Positive,
    slippage: Real,
    c_rate: Real,
    blowup: Annotated[bool, Bool()],
    commission_type: Commission,
    periods_per_year: _PositiveOrNone = None,
    risk_free: Real = 0.0,
    initial: _PositiveOrNone = None,
    filters: Optional[Filters] = None,
) -> pl.Expr:
    """The native path of :func:`sweep` for ``auto_tangqian``: many auto_tangqian combinations
    over one price column, each backtested and summarised, one struct row per combination.

    Combination k is ``auto_tangqian(price, params=params[k], min_periods=min_periods[k],
    pos_map=pos_map[k], ...)`` (every per-combination keyword a list, one entry per combination,
    the filters one set for all; each sized by its own record of trades), held, replayed and
    summarised as :func:`sweep_boll` does it; the positions and equity are those of the single
    expressions bit for bit. Combinations with the same window and min_periods share one walk of
    the channel (rolling maximum and minimum of the rows before) and the rolling standard
    deviation; a position map ``auto_tangqian`` refuses fails the same way.

    Args:
        price, open, close, time: as :func:`sweep_boll` takes them.
        params, min_periods, pos_map, long_signal, short_signal, close_signal: one entry per
            combination, as :func:`kestrel.auto_tangqian` takes them.
        init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type: as
            :func:`kestrel.calc_future_ret` takes them.
        periods_per_year, risk_free, initial: as :func:`kestrel.stats.summary` takes them; the
            year needs ``periods_per_year`` or ``time``.
        filters: optional ``(long_open, long_stop, short_open, short_stop)`` Boolean columns,
            every combination's, as the strategy takes them.

    Returns:
        A struct column named after ``price``, one row per combination, as :func:`sweep_boll`'s.

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.DataFrame({"close": [10.0, 10.0, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0, 9.5, 11.0]})
        >>> bars = bars.with_columns(open=pl.col("close").shift(1, fill_value=10.0))
        >>> two = dict(min_periods=[None, None], pos_map=[None, ([-1, 1], [1.0, 0.5, 0.25])],
        ...            long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0], close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_auto_tangqian(
        ...     "close", "open", "close", params=[(3, 0.0, 0.5), (4, 0.2, 0.0)], **two,
        ...     init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True,
        ...     commission_type="pct", periods_per_year=252)).unnest("close")
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.1051, 0.75), (-0.0932, 0.5833)]
    """
    _check_native("sweep_auto_tangqian", time, periods_per_year, filters)
    for one in pos_map:
        check_pos_map(one)
