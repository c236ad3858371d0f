"""Parameter sweeps: one strategy over a grid of keyword sets, ranked by the backtest statistics.

``kestrel.sweep(frame, "boll", grid, ...)`` runs every combination of the grid the way a single
backtest runs it (the strategy on ``price``, its positions held from the next row, the account
replayed by ``calc_future_ret``) and returns one row of ``kestrel.stats.summary`` per combination
(per instrument with ``by``). :func:`paths` returns the positions and equity themselves.
:func:`sweep_boll`, :func:`sweep_martingale` ... (``sweep_<strategy>`` for each strategy) are the
native expressions behind the sweeps, each made from its strategy's own function.
"""

from __future__ import annotations

import dis
import inspect
import sys
import time as clock
import typing
from typing import Annotated, Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Set, Tuple, Union

import polars as pl

from . import stats, strategies
from ._plugin import (REGISTERED, SENT_KEYWORDS, Check, Float, Int, IntoExpr, ListOf, _checks_of, _is_plain,
                      _plain_key, call, expression, plain)
from .accounts import Real, calc_future_ret
from .strategies import Filters, PosMap, check_filters, check_pos_map, strategy_named

__all__ = ["sweep", "paths", "sweep_boll", "sweep_delay_boll", "sweep_auto_boll", "sweep_auto_tangqian",
           "sweep_martingale", "sweep_fix_time", "sweep_prob_threshold"]

Grid = Union[Mapping[str, Sequence[Any]], Sequence[Mapping[str, Any]]]

# A batch of the query path holds at most this many values of each per-row column it builds
# (positions and equity, 8 bytes each): the combinations of a batch times the rows of the frame.
# A column longer than the budget is one combination per batch.
BATCH_VALUES = 1 << 24

# How long one native call (or one batch of the query path) should last, in seconds. A pending
# Ctrl-C is raised only once a call returns to Python, so no call may run much longer; shorter
# calls pay their fixed cost (a few milliseconds, and the rolling statistics of their windows)
# more often.
CALL_SECONDS = 0.25

# Combination-rows of the first call, before any call has been timed: small enough to return
# within CALL_SECONDS on a slow machine.
FIRST_STEPS = 1_000_000

# A sweep reports its progress once it has run this long (seconds).
PROGRESS_AFTER = 2.0


class _Pace:
    """Combinations per call, sized from the time the calls take: the first holds ``first``, each
    next one as many as the last call's speed fits in CALL_SECONDS, at most four times the last
    (so that a slower stretch of the grid cannot make one call run long), and at most ``limit``."""

    def __init__(self, first: int, limit: Optional[int] = None):
        self.limit = limit
        self.size = self._bounded(first)

    def _bounded(self, size: float) -> int:
        size = max(1, int(size))
        return size if self.limit is None else min(size, self.limit)

    def timed(self, count: int, seconds: float) -> None:
        fits = count * CALL_SECONDS / seconds if seconds > 0.0 else 4 * count
        self.size = self._bounded(min(fits, 4 * count))

    def run(self, members: pl.Series, work: Callable[[pl.Series], None]) -> Iterator[int]:
        """Calls ``work`` on consecutive slices of ``members``, yielding how many it has done."""
        done = 0
        while done < len(members):
            rows = members.slice(done, self.size)
            began = clock.perf_counter()
            work(rows)
            self.timed(len(rows), clock.perf_counter() - began)
            done += len(rows)
            yield len(rows)


class _Grid:
    """A grid's combinations without a dict each: keyword ``key`` of combination ``i`` is
    ``values[key][codes[key][i]]``. A dict grid's values are its lists and its codes are counted
    out (the last key fastest); a list grid's values are each keyword's distinct values (a plain
    value told apart by its text, as 1, 1.0 and True are apart; anything else by identity)."""

    def __init__(self, grid: Grid):
        if isinstance(grid, Mapping):
            self.keys = list(grid)
            self.values: Dict[str, List[Any]] = {}
            for key in self.keys:
                options = grid[key]
                if isinstance(options, (str, bytes)) or not isinstance(options, Sequence):
                    raise TypeError(f"grid[{key!r}] must be a list of values, got {type(options).__name__}")
                if len(options) == 0:
                    raise ValueError(f"grid[{key!r}] is empty: the grid has no combination")
                self.values[key] = list(options)
            # Keyword k's value changes every `stride[k]` combinations, the last keyword's at each.
            self.n, stride = 1, {}
            for key in reversed(self.keys):
                stride[key] = self.n
                self.n *= len(self.values[key])
            counted = pl.int_range(0, self.n, dtype=pl.Int64)
            self.codes = pl.select(((counted // stride[key]) % len(self.values[key])).cast(pl.UInt32).alias(key)
                                   for key in self.keys) if self.keys else pl.DataFrame()
            return
        if isinstance(grid, (str, bytes)) or not isinstance(grid, Sequence):
            raise TypeError("grid must be a dict of keyword -> values or a list of keyword dicts, got "
                            f"{type(grid).__name__}")
        if len(grid) == 0:
            raise ValueError("grid is empty: the grid has no combination")
        first = grid[0] if isinstance(grid[0], Mapping) else dict(grid[0])
        self.keys, self.n = list(first), len(grid)
        self.values = {key: [] for key in self.keys}
        seen: Dict[str, Dict[Any, int]] = {key: {} for key in self.keys}
        codes: Dict[str, List[int]] = {key: [] for key in self.keys}
        for i, combo in enumerate(grid):
            combo = combo if isinstance(combo, Mapping) else dict(combo)
            if list(combo) != self.keys:
                raise ValueError(f"grid[{i}] names keywords {list(combo)}, grid[0] names {self.keys}: every set "
                                 "must name the same")
            for key in self.keys:
                value = combo[key]
                known = seen[key].setdefault(_plain_key(value) if _is_plain(value) else id(value),
                                             len(self.values[key]))
                if known == len(self.values[key]):
                    self.values[key].append(value)
                codes[key].append(known)
        self.codes = pl.DataFrame({key: pl.Series(key, codes[key], pl.UInt32) for key in self.keys})

    def combos(self, rows: Sequence[int]) -> List[Dict[str, Any]]:
        """The keyword sets of combinations ``rows``."""
        if not self.keys:
            return [{} for _ in rows]
        return [{key: self.values[key][code] for key, code in zip(self.keys, row)}
                for row in self.codes[list(rows)].iter_rows()]

    def column(self, key: str, rows: pl.Series, values: List[Any]) -> List[Any]:
        """Keyword ``key`` of combinations ``rows``, taken from ``values`` (parallel to the
        grid's)."""
        if len(values) == 1:
            return values * len(rows)
        return [values[code] for code in self.codes[key].gather(rows).to_list()]


def combinations(grid: Grid) -> List[Dict[str, Any]]:
    """The keyword sets of ``grid``, in grid order: a dict of keyword -> values is the cartesian
    product in the dict's key order (the last key varies fastest); a list of dicts is taken as it
    is, and every dict must name the same keywords."""
    combos = _Grid(grid)
    return combos.combos(range(combos.n))


def _columns(frame: pl.DataFrame, **columns: Optional[str]) -> None:
    for role, name in columns.items():
        if name is not None and name not in frame.columns:
            raise ValueError(f"{role} names no column of the frame: {name!r} (columns: {frame.columns})")


def _keyword_checks(build: Callable[..., pl.Expr]) -> Tuple[Callable[..., Any], inspect.Signature,
                                                            Dict[str, List[Check]]]:
    """An expression function's own body (what it checks beyond each keyword's type), its
    signature and each parameter's checks, as the expression decorator runs them."""
    fn = build.__wrapped__  # type: ignore[attr-defined]
    hints = typing.get_type_hints(fn, include_extras=True)
    signature = inspect.signature(fn)
    return fn, signature, {p: _checks_of(hints.get(p)) for p in signature.parameters}


def _checked(name: str, value: Any, checks: List[Check]) -> Any:
    value = plain(value)
    for check in checks:
        value = check(name, value)
    return value


def _parameters_read(fn: Callable[..., Any]) -> Set[str]:
    """The parameters a function's body reads: every parameter its code names (nested functions
    and comprehensions reach them as cells), all of them when it could reach them by name."""
    code = fn.__code__
    parameters = set(code.co_varnames[:code.co_argcount + code.co_kwonlyargcount])
    if {"locals", "vars", "eval", "exec"} & set(code.co_names):
        return parameters
    named = set(code.co_cellvars)
    for instruction in dis.get_instructions(code):
        arg = instruction.argval
        named.update(a for a in (arg if isinstance(arg, tuple) else (arg,)) if isinstance(a, str))
    return parameters & named


def _check_grid(build: Callable[..., pl.Expr], args: Tuple[Any, ...], grid: _Grid) -> Dict[str, List[Any]]:
    """The checks of ``build(*args, **keywords)`` for every keyword set of ``grid``, raising what a
    failing single call raises, without a check per combination: each keyword's distinct values
    are checked once, and the function's own checks (those that relate keywords, such as boll's
    window with zscore or prob_threshold's per_hand with max_hand) run once per distinct set of the
    keywords they read. Returns each keyword's checked values, parallel to ``grid.values`` (a
    keyword the grid leaves out: its default, as the one value)."""
    fn, signature, checks = _keyword_checks(build)
    # The keyword names, as a call binds them (a missing or unknown one fails as the call fails).
    bound = signature.bind(*args, **{key: grid.values[key][0] for key in grid.keys})
    bound.apply_defaults()
    keywords = list(signature.parameters)[len(args):]
    checked = {p: [_checked(p, v, checks[p]) for v in (grid.values[p] if p in grid.values else [bound.arguments[p]])]
               for p in keywords}
    read = _parameters_read(fn)
    related = [p for p in keywords if p in read and len(checked[p]) > 1]
    # The first combination of each distinct set, in grid order: the first failing one raises.
    codes = grid.codes.unique(subset=related, keep="first", maintain_order=True) if related else grid.codes.head(1)
    for row in codes.iter_rows(named=True) if codes.height else [{}]:
        fn(*args, **{p: checked[p][row.get(p, 0)] for p in keywords})
    return checked


def _has_native(strategy: str) -> bool:
    """Whether a strategy has a native sweep, ``sweep_<strategy>`` (made by _native_sweep from the
    strategy's own function: its keywords are the strategy's, each a list, then the terms; the
    filters are one set of columns per call). Any other strategy's combinations run as queries."""
    return f"sweep_{strategy}" in REGISTERED


def _same_filters(a: Any, b: Any) -> bool:
    """Whether two combinations' ``filters`` name the same four columns (None: no filters)."""
    if a is None or b is None:
        return a is None and b is None
    as_exprs = [pl.col(e) if isinstance(e, str) else e for e in (*a, *b)]
    return all(x.meta.eq(y) if isinstance(x, pl.Expr) and isinstance(y, pl.Expr) else x is y
               for x, y in zip(as_exprs[:4], as_exprs[4:]))


class _Plan:
    """Everything a sweep needs, checked before any work: the grid, each keyword's checked values
    (each combination's strategy expression built when a query needs it), the account's equity
    expression and the statistics."""

    def __init__(self, frame: Any, strategy: str, grid: Grid, *, price: str, open: str, close: str,
                 account: Mapping[str, Any], by: Optional[str], time: Optional[str] = None,
                 periods_per_year: Optional[float] = None, risk_free: float = 0.0, statistics: bool = True):
        import kestrel

        if isinstance(frame, pl.LazyFrame):
            frame = frame.collect()
        if not isinstance(frame, pl.DataFrame):
            raise TypeError(f"frame must be a polars DataFrame, got {type(frame).__name__}")
        build = strategy_named(strategy)
        self.grid = _Grid(grid)
        if not isinstance(account, Mapping):
            raise TypeError(f"account must be a dict of calc_future_ret's keywords, got {type(account).__name__}")
        _columns(frame, price=price, open=open, close=close, by=by, time=time)
        if time is not None:
            stats.check_time_column(frame, time, by)
        self.strategy, self.price, self.by, self.time = strategy, price, by, time
        # Each keyword set gets the checks of a single call, with the same messages; the strategy
        # expressions themselves are built only for the combinations that run as queries.
        self.checked = _check_grid(build, (pl.col(price),), self.grid)
        self._build = build
        self._signals: Dict[int, pl.Expr] = {}
        self.account = dict(account)
        kestrel.calc_future_ret(pl.col("pos"), pl.col(open), pl.col(close), **self.account)
        self.open, self.close = open, close
        self.year = dict(time=time, periods_per_year=periods_per_year, risk_free=risk_free)
        if statistics:
            stats.summary("e", pos="p", **self.year)  # checks the year's terms as the statistics do
            self.statistic_names = list(stats.SUMMARY_STATISTICS)
            if _has_native(strategy):
                self._native_keywords(periods_per_year=periods_per_year, risk_free=risk_free)
        # The whole frame: a combination's filters may read any of its columns.
        self.frame = frame
        self.parts = [frame] if by is None else frame.partition_by(by, maintain_order=True)
        self.batch = max(1, BATCH_VALUES // max(1, frame.height))

    def _native_keywords(self, **year: Any) -> None:
        """The native sweep's keywords that are the same for every call, checked as the native
        expression checks them (one call's worth, with its own messages)."""
        name = f"sweep_{self.strategy}"
        native = globals()[name]
        self.per_combination = tuple(_keywords_of(self.strategy))
        first = {key: self.checked[key][:1] for key in self.per_combination}
        time = None if self.time is None else pl.col(self.time)
        native(pl.col(self.price), pl.col(self.open), pl.col(self.close), time, **first, **self.account, **year)
        _, _, checks = _keyword_checks(native)
        fixed = {**self.account, **year}
        self.native_fixed = {key: _checked(key, fixed.get(key), checks[key]) for key in SENT_KEYWORDS[name]
                             if key not in self.per_combination}

    def signal(self, i: int) -> pl.Expr:
        """The strategy expression of combination ``i``."""
        if i not in self._signals:
            self._signals[i] = self._build(pl.col(self.price), **self.grid.combos([i])[0])
        return self._signals[i]

    def per_instrument(self, expr: pl.Expr) -> pl.Expr:
        return expr if self.by is None else expr.over(self.by)

    def batches(self) -> Iterator[List[int]]:
        """Every combination in batches of bounded memory."""
        for start in range(0, self.grid.n, self.batch):
            yield list(range(start, min(start + self.batch, self.grid.n)))

    def groups(self) -> Tuple[List[pl.Series], pl.Series]:
        """The combinations the native sweep runs (every one of a strategy with one), in groups
        that share their ``filters`` (one native call takes one set of filter columns), each group
        in grid order; and the combinations that run as queries."""
        everything = pl.int_range(0, self.grid.n, dtype=pl.UInt32, eager=True).alias("_combo")
        if not _has_native(self.strategy):
            return [], everything
        if "filters" not in self.grid.keys:
            return [everything], everything.clear()
        distinct: List[Tuple[Any, List[int]]] = []
        for code, filters in enumerate(self.grid.values["filters"]):
            for seen, codes in distinct:
                if _same_filters(seen, filters):
                    codes.append(code)
                    break
            else:
                distinct.append((filters, [code]))
        codes = self.grid.codes["filters"]
        return [everything.filter(codes.is_in(members)) for _, members in distinct], everything.clear()

    def native_call(self, rows: pl.Series, segments: Optional[List[int]] = None) -> pl.Expr:
        """The native sweep of combinations ``rows`` (which share their ``filters``), with the
        keywords checked already: the lists are sent as they are, not checked per combination.
        With ``segments`` (rows, ascending), each path is cut there and the output's "segments"
        field holds the records of its segments."""
        name = f"sweep_{self.strategy}"
        lists = {key: self.grid.column(key, rows, self.checked[key]) if key in self.grid.keys else
                 self.checked[key] * len(rows) for key in self.per_combination}
        filters = self.grid.combos(rows[:1].to_list())[0].get("filters") if "filters" in self.grid.keys else None
        columns = [pl.col(c) for c in (self.price, self.open, self.close, self.time) if c is not None]
        keywords = {**self.native_fixed, **lists, "segments": segments}
        return call(name, [*columns, *(filters or ())], {key: keywords[key] for key in SENT_KEYWORDS[name]},
                    changes_length=True)

    def run_native(self, rows: pl.Series, keep: List[str]) -> List[pl.DataFrame]:
        """The statistics of the combinations ``rows`` (which share their ``filters``) by the
        native sweep, per instrument, as the frames the query path makes (``by``, ``_combo`` and
        the statistics)."""
        # One segment, the whole path: its record holds the moments of the returns.
        expr = self.native_call(rows, [])
        out = []
        for part in self.parts:
            got = part.select(expr.alias("_s")).unnest("_s")
            if self.time is not None:
                got = got.with_columns(pl.col("max_drawdown_duration").cast(pl.Duration("ns")))
            record = pl.col("segments").struct
            got = got.select(*self.statistic_names, *_shape_of_returns(
                *(record.field(name).list.first() for name in ("returns", "mean", "m2", "m3", "m4"))))
            got = got.with_columns(rows.alias("_combo"))
            if self.by is not None:
                got = got.with_columns(pl.lit(part[self.by][0], self.frame.schema[self.by]).alias(self.by))
            out.append(got.select(*keep, "_combo", *self.statistic_names, *_SHAPE))
        return out

    def run_segments(self, part: pl.DataFrame, cuts: List[int], done: Callable[[int], None]) -> pl.DataFrame:
        """Every combination's statistics on ``part`` (one instrument's rows) and the records of
        its path cut at rows ``cuts`` (a "segments" column), in grid order, by the native sweep;
        ``done`` hears how many combinations each call finished."""
        native, queried = self.groups()
        if len(queried):
            raise ValueError(f"{self.strategy} has no native sweep, which this analysis needs")
        pieces: List[pl.DataFrame] = []

        def work(rows: pl.Series) -> None:
            got = part.select(self.native_call(rows, cuts).alias("_s")).unnest("_s")
            pieces.append(got.with_columns(rows.alias("_combo")))

        pace = _Pace(FIRST_STEPS // max(1, part.height))
        for group in native:
            for count in pace.run(group, work):
                done(count)
        return pl.concat(pieces, how="vertical").sort("_combo")

    def run(self, rows: Sequence[int]) -> pl.LazyFrame:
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

    def run_queries(self, rows: Sequence[int], keep: List[str]) -> List[pl.DataFrame]:
        """The statistics of the combinations ``rows`` by the single expressions."""
        # The paths are collected first, then each combination's statistics are a small query
        # of their own, all run together: one query of thousands of statistics expressions
        # takes several times as long to plan and run.
        by = self.by
        wide = self.run(rows).collect().lazy()
        def measures(i: int) -> List[pl.Expr]:
            v = stats._valid(f"e{i}")
            r = stats._returns(v)
            n = stats._return_count(v)  # r.count() per group counts one too many on Polars 1.0
            deviation = r - r.mean()
            return [*stats.summary(f"e{i}", pos=f"p{i}", **self.year),
                    *_shape_of_returns(n, r.mean(), deviation.pow(2).sum(), deviation.pow(3).sum(),
                                       deviation.pow(4).sum())]

        queries = [
            (wide.select(*keep, *measures(i)) if by is None else
             wide.group_by(by, maintain_order=True).agg(measures(i)))
            .select(*keep, pl.lit(i, pl.UInt32).alias("_combo"), *self.statistic_names, *_SHAPE)
            for i in rows
        ]
        return pl.collect_all(queries)


# The columns behind a sweep's psr and dsr: each combination's per-period Sharpe ratio, its number
# of returns, their skewness and (non-excess) kurtosis.
_SHAPE = ("_sharpe", "_periods", "_skew", "_kurtosis")


def _shape_of_returns(n: pl.Expr, mean: pl.Expr, m2: pl.Expr, m3: pl.Expr, m4: pl.Expr) -> List[pl.Expr]:
    """The _SHAPE columns from the count, mean and central moment sums of the returns."""
    sd = (m2 / (n - 1.0)).sqrt()
    var = m2 / n
    defined = (n >= 2.0) & (sd > 0.0)
    return [pl.when(defined).then(mean / sd).alias("_sharpe"), n.alias("_periods"),
            pl.when(defined).then((m3 / n) / var.pow(1.5)).alias("_skew"),
            pl.when(defined).then((m4 / n) / var.pow(2)).alias("_kurtosis")]


def _deflated(out: pl.DataFrame, trials: int, by: Optional[str]) -> pl.DataFrame:
    """``psr`` (the probabilistic Sharpe ratio against 0) and ``dsr`` (the deflated Sharpe
    ratio: against the best of ``trials`` per-period Sharpe ratios expected by chance, with the
    variance, ddof 0, of the grid's ratios, per instrument with ``by``) from the _SHAPE columns."""
    if by is not None:
        # Each instrument on its own, as a sweep of that instrument alone computes it (a window
        # over the whole table may sum the variance in another order).
        return pl.concat([_deflated(part, trials, None) for part in out.partition_by(by, maintain_order=True)],
                         how="vertical")
    sharpe = pl.col("_sharpe")
    # The expected best grows with the square root of the variance: computed once for a variance of 1.
    benchmark = sharpe.var(ddof=0).fill_null(0.0).sqrt() * stats.expected_max_sharpe(trials, 1.0)
    term = stats._positive(stats._sharpe_variance(sharpe, pl.col("_skew"), pl.col("_kurtosis")))
    root = (pl.col("_periods") - 1.0).sqrt() / term.sqrt()
    return out.with_columns(psr=stats._norm_cdf_expr(sharpe * root),
                            dsr=stats._norm_cdf_expr((sharpe - benchmark) * root)).drop(*_SHAPE)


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


def _grid_columns(grid: _Grid, order: pl.Series) -> List[pl.Series]:
    """One column per grid keyword for the combinations ``order``, a tuple-valued keyword
    (``params``) as one List column; an expression-valued one (``filters``) as its text."""
    out = []
    for key in grid.keys:
        values = grid.values[key]
        if any(isinstance(v, pl.Expr) or (isinstance(v, (tuple, list)) and any(isinstance(e, pl.Expr) for e in v))
               for v in values):
            values = [None if v is None else str(v) for v in values]
        elif any(isinstance(v, tuple) for v in values):
            values = [None if v is None else list(v) for v in values]
        out.append(pl.Series(key, values, strict=False).gather(grid.codes[key].gather(order)))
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
        time, periods_per_year, risk_free: passed to ``kestrel.stats.summary``; the time column
            is checked first as the statistics check it (a Date, Datetime or Duration, ascending
            within each instrument).
        progress: show a progress line on stderr once the sweep has run for two seconds.

    Returns:
        One row per combination in grid order (per instrument with ``by``: the ``by`` column
        first, instruments in order of first appearance, each with the whole grid): one column
        per grid keyword (a tuple-valued keyword such as ``params`` as one List column), then the
        columns of ``kestrel.stats.summary`` with ``pos``, then ``psr``, the probabilistic Sharpe
        ratio of the combination's returns against 0 (``kestrel.stats.probabilistic_sharpe``), and
        ``dsr``, its deflated Sharpe ratio among the grid (``kestrel.stats.deflated_sharpe`` with
        ``trials`` the grid's combinations and ``trial_variance`` the variance, ddof 0, of their
        per-period Sharpe ratios, per instrument with ``by``): the probability that the
        combination's edge is real once it is known to be the pick of so many.

    Raises:
        ValueError, TypeError: an unknown strategy, a missing column, an empty grid, or a
            keyword the single function rejects (with its message), before any work is done.

    Checks: each keyword's distinct values are checked once, with the single function's checks
    and messages; the checks that relate keywords (boll's window with ``zscore``, delay_boll's
    widths, prob_threshold's ``per_hand`` with ``max_hand`` ...) run once per distinct set of the
    keywords they read. The combinations themselves are never checked one by one.

    Speed: every strategy's combinations run natively (``sweep_<strategy>``: :func:`sweep_boll`
    ...), in calls that share their ``filters`` value: combinations that walk the column alike
    share one walk (the band strategies' rolling statistics for a window and ``min_periods``, the
    mean and standard deviation or auto_tangqian's channel and spread; martingale's spread for
    ``n``; fix_time's mapped scores for ``pos_map``; prob_threshold's values), four combinations'
    positions, accounts and statistics run side by side in one pass over the rows, and the
    combinations are spread over the threads Polars is allowed (``POLARS_MAX_THREADS``). A strategy
    without a native sweep would run its combinations as the single expressions in queries.

    Interrupting: each native call (and each batch of queries) is sized from the time the last one
    took to last about ``CALL_SECONDS`` (a quarter of a second), so Ctrl-C stops a sweep within
    about that long, raising KeyboardInterrupt and returning nothing.

    Memory: the native path reads the input in place and holds besides it about 18 bytes per row
    (one walk's scores, and which rows have both prices; 16 more when ``open`` or ``close`` come
    in several chunks, which are then copied once; 16 more for auto_tangqian's channel, 8 more
    with ``time``, 8 more with ``filters``) and 32 bytes per row per thread (the equity values of
    the four combinations in a pass), whatever the grid; and a few bytes per combination for the
    grid and the results (a dict grid's combinations are never made into dicts). The query path
    runs in batches of at most ``BATCH_VALUES // rows`` combinations (at least one), so that the
    positions and equity of a batch hold at most 2 x ``BATCH_VALUES`` (2^25) values, 256 MiB,
    however large the grid.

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
    bar = _Progress(plan.grid.n, progress)
    names = plan.statistic_names
    keep = [by] if by is not None else []
    pieces: List[pl.DataFrame] = []
    native, queried = plan.groups()
    done = 0
    try:
        pace = _Pace(FIRST_STEPS // max(1, plan.frame.height))
        for group in native:
            for count in pace.run(group, lambda rows: pieces.extend(plan.run_native(rows, keep))):
                done += count
                bar.update(done)
        # A combination's query costs milliseconds, whatever the rows: the first batch is one.
        pace = _Pace(1, limit=plan.batch)
        for count in pace.run(queried, lambda rows: pieces.extend(plan.run_queries(rows.to_list(), keep))):
            done += count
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
    out = _deflated(out, plan.grid.n, by)
    return pl.DataFrame([*(out[c] for c in keep), *_grid_columns(plan.grid, out["_combo"]),
                         *(out[name] for name in names), out["psr"], out["dsr"]])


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


_PositiveOrNone = Annotated[Optional[float], Float(gt=0, finite=True, optional=True)]
_Cuts = Annotated[Optional[List[int]], ListOf(Int(0), optional=True)]


def _year_terms(
    *,
    periods_per_year: _PositiveOrNone = None,
    risk_free: Real = 0.0,
    initial: _PositiveOrNone = None,
    segments: _Cuts = None,
) -> None:
    """The keywords every native sweep takes once for all its combinations after the strategy's
    own (each a list) and ``calc_future_ret``'s account: ``stats.summary``'s year, and the rows
    at which each path is cut into segments for the walk-forward and overfitting analyses (None:
    no segment records; [] one, the whole path)."""


def _terms() -> List[inspect.Parameter]:
    """The parameters of the terms: calc_future_ret's account keywords (all but its contract
    roll), then :func:`_year_terms`, each annotated with its checks."""
    account = calc_future_ret.__wrapped__
    out = []
    for fn, keep in ((account, lambda p: p.kind == p.KEYWORD_ONLY and p.name != "contract_change"),
                     (_year_terms, lambda p: True)):
        hints = typing.get_type_hints(fn, include_extras=True)
        out += [p.replace(annotation=hints[p.name]) for p in inspect.signature(fn).parameters.values() if keep(p)]
    return out


# Checks of a value beyond its type, for the keywords of a type (its check) wherever a strategy
# takes one: run on each entry of a native sweep's list, as the strategy runs them on its value.
# What else a strategy refuses, its native sweep refuses with the native strategy's messages.
_ENTRY_CHECKS: List[Tuple[Check, Callable[[Any], None]]] = [(PosMap.__metadata__[0], check_pos_map)]


class _Each(Check):
    """Several checks of one value, in order (a list entry whose type carries more than one)."""

    def __init__(self, checks: Sequence[Check]):
        self.checks = list(checks)
        self.optional = any(c.optional for c in self.checks)

    def __call__(self, name: str, value: Any) -> Any:
        for check in self.checks:
            value = check(name, value)
        return value


def _bare(hint: Any) -> Any:
    """A type without its checks (Annotated dropped, also inside Optional)."""
    if typing.get_origin(hint) is Annotated:
        return typing.get_args(hint)[0]
    if typing.get_origin(hint) is Union:
        return Union[tuple(_bare(a) for a in typing.get_args(hint))]
    return hint


def _native_sweep(strategy: str, *, second: float, example: str) -> Callable[..., pl.Expr]:
    """The native sweep expression ``sweep_<strategy>``, built from the strategy function itself:
    after price, open, close and time, each of the strategy's keywords as a list with one entry
    per combination (each entry checked with the strategy's own checks of that keyword, the first
    list at least one long), then the account and year terms (:func:`_terms`) and the filters,
    one set for every combination."""
    name = f"sweep_{strategy}"
    fn = getattr(strategies, strategy).__wrapped__
    hints = typing.get_type_hints(fn, include_extras=True)
    P = inspect.Parameter
    columns = [P("price", P.POSITIONAL_OR_KEYWORD, annotation=IntoExpr),
               P("open", P.POSITIONAL_OR_KEYWORD, annotation=IntoExpr),
               P("close", P.POSITIONAL_OR_KEYWORD, annotation=IntoExpr),
               P("time", P.POSITIONAL_OR_KEYWORD, default=None, annotation=Optional[IntoExpr])]
    own = _keywords_of(strategy)
    lists = []
    entry_checks: Dict[str, Callable[[Any], None]] = {}
    for k, key in enumerate(own):
        checks = _checks_of(hints[key])
        entry_checks.update((key, more) for check, more in _ENTRY_CHECKS if any(c is check for c in checks))
        entry = checks[0] if len(checks) == 1 else _Each(checks)
        lists.append(P(key, P.KEYWORD_ONLY, annotation=Annotated[List[_bare(hints[key])],  # type: ignore[misc]
                                                                  ListOf(entry, min_len=1 if k == 0 else 0)]))
    terms = _terms()
    filters = P("filters", P.KEYWORD_ONLY, default=None, annotation=Optional[Filters])
    signature = inspect.Signature([*columns, *lists, *terms, filters], return_annotation=pl.Expr)

    def native(*args: Any, **kwargs: Any) -> None:
        given = signature.bind(*args, **kwargs)
        given.apply_defaults()
        keywords = given.arguments
        _check_native(name, keywords["time"], keywords["periods_per_year"], keywords["filters"])
        for key, more in entry_checks.items():
            for one in keywords[key]:
                more(one)

    native.__name__ = native.__qualname__ = name
    native.__signature__ = signature  # type: ignore[attr-defined]
    native.__annotations__ = {p.name: p.annotation for p in signature.parameters.values()}
    native.__annotations__["return"] = pl.Expr
    # The example's bars: its second close (`second`) makes the strategy trade in a dozen rows.
    native.__doc__ = _NATIVE_DOC.format(strategy=strategy, first=own[0], keywords=", ".join(own), second=second,
                                        example=example)
    return expression(name, inputs=("price", "open", "close", "time", "filters"), changes_length=True)(native)


def _keywords_of(strategy: str) -> List[str]:
    """A strategy's keywords: every parameter of its function but the input column and filters."""
    return [p for p in inspect.signature(getattr(strategies, strategy).__wrapped__).parameters
            if p not in ("expr", "filters")]


def _check_native(name: str, time: Optional[IntoExpr], periods_per_year: Optional[float],
                  filters: Optional[Filters]) -> None:
    """What every native sweep checks beyond its keywords' own types."""
    if periods_per_year is None and time is None:
        raise ValueError(f"{name} needs the length of a year: pass periods_per_year or time")
    check_filters(filters)


_NATIVE_DOC = """The native path of :func:`sweep` for ``{strategy}``: many {strategy} combinations over one
    price column, each backtested and summarised, one struct row per combination.

    Combination k is ``{strategy}(price, {first}={first}[k], ...)``: every keyword of
    :func:`kestrel.{strategy}` is a list with one entry per combination (the filters one set for
    all). Its position is held from the next row (0.0 on the first), replayed by
    ``calc_future_ret(pos, open, close, ...)`` with the account keywords, and summarised as
    ``kestrel.stats.summary(equity, pos=pos, time=time, periods_per_year=..., risk_free=...,
    initial=...)`` computes it (within the last bits: the sums are compensated rather than
    paired). The positions and equity are those of the single expressions bit for bit.
    Combinations whose walk of the column is the same (the band strategies' window and
    min_periods, martingale's ``n``, fix_time's ``pos_map``; prob_threshold's values are one walk
    for all) share it, and run on the threads Polars is allowed (``POLARS_MAX_THREADS``);
    memory is a few rows-long buffers per thread. A combination ``{strategy}`` refuses fails the
    same way.

    Args:
        price, open, close: the strategy's column and the account's prices (cast to Float64).
        time: optional time of each row (Datetime or Duration of any unit, Date, or integers read as
            nanoseconds) for the years and the drawdown duration.
        {keywords}: one entry per combination, as :func:`kestrel.{strategy}` takes them.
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
        >>> bars = pl.DataFrame({{"close": [10.0, {second}, 11.0, 10.0, 12.0, 15.0, 14.0, 12.0, 10.0, 9.0, 9.5, 11.0]}})
        >>> bars = bars.with_columns(open=pl.col("close").shift(1, fill_value=10.0))
{example}
    """

_ACCOUNT_EXAMPLE = """init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True,
        ...     commission_type="pct", periods_per_year=252)).unnest("close")"""

sweep_boll = _native_sweep("boll", second=10.5, example="""\
        >>> two = dict(min_periods=[None, None], delay_open=[False, False], zscore=[True, True],
        ...            long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0], close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_boll(
        ...     "close", "open", "close", params=[(4, 1.0, 0.0, None), (4, 0.5, 0.0, None)], **two,
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "max_drawdown", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.1, -0.28, 0.5), (-0.1746, -0.2727, 0.8333)]""")

sweep_delay_boll = _native_sweep("delay_boll", second=10.5, example="""\
        >>> two = dict(min_periods=[None, None], long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0],
        ...            close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_delay_boll(
        ...     "close", "open", "close", params=[(4, 1.0, 0.0, 0.5, None), (4, 0.8, 0.0, 0.4, 1.2)], **two,
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.1579, 0.0833), (-0.1, 0.25)]""")

sweep_auto_boll = _native_sweep("auto_boll", second=10.5, example="""\
        >>> two = dict(min_periods=[None, None], pos_map=[None, ([-1, 1], [1.0, 0.5, 0.25])],
        ...            delay_open=[False, True], long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0],
        ...            close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_auto_boll(
        ...     "close", "open", "close", params=[(4, 1.0, 0.0), (4, 0.8, 0.2)], **two,
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.05, 0.5), (0.0341, 0.6667)]""")

sweep_auto_tangqian = _native_sweep("auto_tangqian", second=10.0, example="""\
        >>> two = dict(min_periods=[None, None], pos_map=[None, ([-1, 1], [1.0, 0.5, 0.25])],
        ...            long_signal=[1.0, 1.0], short_signal=[-1.0, -1.0], close_signal=[0.0, 0.0])
        >>> out = bars.select(kestrel.sweep_auto_tangqian(
        ...     "close", "open", "close", params=[(3, 0.0, 0.5), (4, 0.2, 0.0)], **two,
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.1051, 0.75), (-0.0932, 0.5833)]""")

sweep_martingale = _native_sweep("martingale", second=10.5, example="""\
        >>> two = dict(step=[1, 2], init_pos=[0.1, 0.2], win_p_addup=[0.1, None], pos_mul=[None, 2.0],
        ...            take_profit=[0.5, 0.5], b=[1.0, 1.0], stop_loss_m=[None, None])
        >>> out = bars.select(kestrel.sweep_martingale(
        ...     "close", "open", "close", n=[4, 4], **two,
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(0.0574, 0.9167), (0.04, 0.9167)]""")

sweep_fix_time = _native_sweep("fix_time", second=10.5, example="""\
        >>> two = dict(pos_map=[([10.0, 12.0], [-1.0, 0.0, 1.0]), None], extend_time=[False, True])
        >>> out = bars.select(kestrel.sweep_fix_time(
        ...     "close", "open", "close", n=[2, 3], **two,
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(3)).rows()
        [(-0.352, 0.5), (0.1, 0.917)]""")

sweep_prob_threshold = _native_sweep("prob_threshold", second=10.5, example="""\
        >>> out = bars.select(kestrel.sweep_prob_threshold(
        ...     "close", "open", "close", thresholds=[(12.0, 11.0, 9.5, 10.0), (11.0, 10.5, 10.0, 10.5)],
        ...     per_hand=[0.5, 1.0], max_hand=[1.0, 1.0],
        ...     """ + _ACCOUNT_EXAMPLE + """
        >>> out.select("total_return", "exposure").with_columns(pl.all().round(4)).rows()
        [(-0.386, 0.5), (-0.4818, 0.8333)]""")
