"""Backtest statistics as Polars expressions: the numbers a strategy is judged by.

Every function returns an expression that aggregates a column to one value, named after the
statistic, so the same call works in ``select``, per instrument in ``group_by(...).agg(...)``, and
on a ``LazyFrame``::

    import kestrel.stats as st
    frame.group_by("symbol").agg(st.summary("equity", pos="pos", time="time"))

They are plain Polars expressions, each computing what it uses once (the returns, the running
peak), and built from the same pieces, so that a lazy query on Polars' in-memory engine may share
a piece between them (its default streaming engine computes each statistic on its own).

Conventions, common to every statistic:

- Nulls are skipped: each statistic is that of the valid (non-null) rows, and the time span runs
  from the first to the last valid row. NaN is a value, not a gap.
- Returns are r_t = E_t / E_(t-1) - 1 between consecutive valid equity values, one for each pair
  whose earlier value E_(t-1) is above zero; n is the number of returns.
- A year: with ``periods_per_year``, the data span n / periods_per_year years (it then wins over
  ``time``); otherwise ``time`` gives them as the time span / 365.25 days, and periods_per_year
  is then n / years. A statistic that needs a year and is given neither raises ``ValueError``
  when the expression is built.
- The per-period risk-free rate is ``risk_free`` (annual) / periods_per_year.
- ``initial`` (the starting capital) defaults to the first valid equity value.
- Undefined is null, never NaN or an error: no valid row, a single row (no return), a zero
  standard deviation (Sharpe), no period below the risk-free rate (Sortino), no drawdown (Calmar),
  an account that starts at or below zero (total return), a span of no time.
- ``time`` is a Datetime (any unit or zone), a Date or a Duration (time since some origin), in
  ascending order within each group; a null time on a valid row leaves the span, and what needs
  it, null. Any other type, or a time earlier than one before it, raises ``ValueError`` naming
  the column when the statistic is computed.
"""

from __future__ import annotations

import inspect
import math
import typing
from typing import Any, Callable, Optional, Union

import polars as pl

from ._plugin import plain, readable_signature, to_expr

__all__ = [
    "total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown",
    "max_drawdown_duration", "calmar", "exposure", "turnover", "summary", "trade_summary",
    "probabilistic_sharpe", "deflated_sharpe", "expected_max_sharpe", "probabilistic_sharpe_from",
    "deflated_sharpe_from",
]

_NS_PER_YEAR = 365.25 * 86_400 * 1_000_000_000

# The statistics of :func:`summary`, in its order (the last two need ``pos``): the names of its
# expressions, of the native sweep's struct fields (strategy/sweep/summary.h lists them for the
# native side, and a test holds the two lists equal) and of kestrel.sweep's statistic columns.
SUMMARY_STATISTICS = (
    "total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown", "max_drawdown_duration", "calmar",
    "exposure", "turnover",
)


# ---------------------------------------------------------------------------------------------
# Arguments


def _number(name: str, value: Any, *, positive: bool) -> float:
    value = plain(value)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__} {value!r}")
    if not math.isfinite(value) or (positive and value <= 0):
        raise ValueError(f"{name} must be {'above 0 and ' if positive else ''}finite, got {value!r}")
    return float(value)


def _optional(name: str, value: Any) -> Optional[float]:
    return None if value is None else _number(name, value, positive=True)


def _need_year(statistic: str, time: Any, periods_per_year: Optional[float]) -> None:
    if periods_per_year is None and time is None:
        raise ValueError(f"{statistic} needs the length of a year: pass periods_per_year or time")


# ---------------------------------------------------------------------------------------------
# Shared pieces. An expression that several statistics use is built the same way everywhere, so
# that a lazy query on the in-memory engine computes it once. Within one statistic, a column used
# more than once (the returns) is imploded and aggregated through ``list.eval``, which computes it
# once where an eager ``select`` would compute it at each use.

_X = pl.element()


def _aggregate(values: pl.Expr, inner: pl.Expr) -> pl.Expr:
    """``inner`` (an aggregation) over the one list ``values``, as a reduction of its own.

    ``list.eval`` gives the aggregation as a list of one value, which ``list.first`` takes out.
    A lazy query's default (streaming) engine runs an implode, with all below it, as a
    whole-column step of its own, but puts an element-wise list operation after it into the
    query's final projection, which works through the aggregations of every statistic one after
    another on one thread. ``first`` of the one value makes the aggregation a reduction of its
    own, so that the statistics' aggregations run side by side. The value keeps its bits."""
    return values.list.eval(inner).list.first().first()


class _Time:
    """A time column that every statistic using it checks: a Date, Datetime or Duration, in
    ascending order (nulls skipped) within each group. ``summary`` checks it once and hands the
    other statistics a copy marked as checked."""

    def __init__(self, time: pl.Expr | str, checked: bool = False):
        self.expr, self.checked = to_expr(time), checked
        try:
            self.name = self.expr.meta.output_name()
        except pl.exceptions.PolarsError:  # an expression of no single column
            self.name = str(self.expr)

    def check(self, statistic: pl.Expr) -> pl.Expr:
        """``statistic`` as it is, once the time column has passed; else a ValueError.

        The column's type and order are gathered per group by plain expressions (its first
        value, which carries the type, and whether a value lies below the running maximum of
        those before it) and judged by one Python call over all the groups' results at once: a
        Python call per group would cost more than the statistics themselves."""
        if self.checked:
            return statistic
        t = self.expr
        probe = pl.struct(t.first().alias("first"), (t < t.cum_max()).any().alias("descends"))
        passed = probe.map_batches(self._judge, return_dtype=pl.Boolean, is_elementwise=True)
        return pl.when(passed).then(statistic)

    def _judge(self, probe: pl.Series) -> pl.Series:
        dtype = probe.struct.field("first").dtype
        if not (dtype == pl.Date or dtype == pl.Datetime or dtype == pl.Duration):
            raise ValueError(f"time column {self.name!r} must be a Date, Datetime or Duration, got {dtype}")
        if probe.struct.field("descends").any():
            raise ValueError(f"time column {self.name!r} is not in ascending order (within each group)")
        return pl.repeat(True, len(probe), eager=True)


def check_time_column(frame: pl.DataFrame, time: str, by: Optional[str] = None) -> None:
    """The check every statistic makes of its time column, made at once on a frame (a sweep's
    own, before any work): a Date, Datetime or Duration, in ascending order (nulls skipped)
    within each ``by`` group; else a ValueError naming the column."""
    dtype = frame.schema[time]
    if not (dtype == pl.Date or dtype == pl.Datetime or dtype == pl.Duration):
        raise ValueError(f"time column {time!r} must be a Date, Datetime or Duration, got {dtype}")
    t = pl.col(time)
    descends = t < t.cum_max()
    if frame.select((descends if by is None else descends.over(by)).any()).item():
        raise ValueError(f"time column {time!r} is not in ascending order (within each group)")


def _time(time: _Time | pl.Expr | str | None) -> _Time | None:
    return time if time is None or isinstance(time, _Time) else _Time(time)


def _valid(column: pl.Expr | str) -> pl.Expr:
    return to_expr(column).drop_nulls()


def _returns(v: pl.Expr) -> pl.Expr:
    """The returns, null where there is none (the first row, a base at or below zero): the
    aggregations skip nulls, and per group a mask is cheaper than a filter."""
    previous = v.shift(1)
    return pl.when(previous > 0).then(v / previous - 1.0)


def _return_count(v: pl.Expr) -> pl.Expr:
    """The number of returns of ``v`` without computing them: the valid values above zero,
    but the last one."""
    return ((v > 0).sum().cast(pl.Int64) - (v.last() > 0).cast(pl.Int64)).cast(pl.Float64)


def _positive(x: pl.Expr) -> pl.Expr:
    """A scalar above zero as it is, else null (one reference, so it is computed once)."""
    return x.clip(lower_bound=0.0).replace(0.0, None)


def _valid_time(column: pl.Expr | str, time: _Time) -> pl.Expr:
    return time.expr.filter(to_expr(column).is_not_null())


def _divisor(value: float) -> pl.Expr:
    """``value`` as a one-value column to divide by. Polars divides the values of a group in
    group_by(...).agg by a scalar as a product with its reciprocal, which can differ in the last
    bit from the division a single frame gets; by a one-value column it divides in both. (A
    repeat, not a literal Series: Polars 1.0 cannot aggregate a literal in a group.)"""
    return pl.repeat(value, 1, dtype=pl.Float64).first()


def _span_years(column: pl.Expr | str, time: _Time) -> pl.Expr:
    """Years from the first to the last valid row of ``column``; null for a span of no time."""
    span = _aggregate(_valid_time(column, time).implode(), _X.last() - _X.first())
    return _positive(span.cast(pl.Duration("ns")).dt.total_nanoseconds() / _divisor(_NS_PER_YEAR))


class _Year:
    """periods_per_year and the years spanned by the ``count()`` periods of ``column``.
    Built lazily: a statistic pays only for the pieces it uses."""

    def __init__(self, count: Callable[[], pl.Expr], column: pl.Expr | str, time: Any,
                 periods_per_year: Optional[float]):
        self._count, self._column, self._time = count, column, _time(time)
        self.given = periods_per_year

    def check(self, statistic: pl.Expr) -> pl.Expr:
        """``statistic``, checking the time column when the years come from it."""
        return statistic if self.given is not None else self._time.check(statistic)

    @property
    def years(self) -> pl.Expr:
        """Null when the data span no time."""
        if self.given is not None:
            return _positive(self._count() / _divisor(self.given))
        return _span_years(self._column, self._time)

    @property
    def per_year(self) -> pl.Expr | float:
        return self.given if self.given is not None else self._count() / self.years

    @property
    def root(self) -> pl.Expr | float:
        return math.sqrt(self.given) if self.given is not None else self.per_year.sqrt()


def _equity_year(equity: pl.Expr | str, time: Any, periods_per_year: Optional[float]) -> _Year:
    return _Year(lambda: _return_count(_valid(equity)), equity, time, periods_per_year)


def _growth_year(equity: pl.Expr | str, time: Any, periods_per_year: Optional[float]) -> _Year:
    """The year of a compound growth rate, which is -1 for an account that has been at or below
    zero whatever its years: for any other, every valid row but the first has a return."""
    return _Year(lambda: (_valid(equity).len().cast(pl.Int64) - 1).cast(pl.Float64), equity, time,
                 periods_per_year)


def _growth(v: pl.Expr, initial: Optional[float]) -> pl.Expr:
    """E_last / initial; null when the account starts at or below zero."""
    if initial is not None:
        return v.last() / _divisor(initial)
    first = v.first()
    return pl.when(first > 0).then(v.last() / first)


def _cagr(v: pl.Expr, year: _Year, initial: Optional[float]) -> pl.Expr:
    growth = _growth(v, initial)
    return (
        pl.when(growth.is_null()).then(None)
        .when(v.min() <= 0).then(-1.0)
        .otherwise(growth.pow(1.0 / year.years) - 1.0)
    )


def _ratio_over(name: str, denominator: Callable[[pl.Expr, Any], pl.Expr], equity: pl.Expr | str, time: Any,
                periods_per_year: Any, risk_free: Any) -> pl.Expr:
    """(mean(r) - rf) / denominator(r, rf) * sqrt(periods_per_year), named ``name``; null where
    the denominator is 0 or null. The returns are computed once when rf is known when the
    expression is built."""
    periods_per_year = _optional("periods_per_year", periods_per_year)
    risk_free = _number("risk_free", risk_free, positive=False)
    _need_year(name, time, periods_per_year)
    year = _equity_year(equity, time, periods_per_year)
    r = _returns(_valid(equity))
    if risk_free == 0.0 or year.given is not None:
        rf = risk_free / year.given if risk_free else 0.0
        inner = (_X.mean() - rf) / denominator(_X, rf).replace(0.0, None)
        return year.check(_aggregate(r.implode(), inner) * year.root).alias(name)
    # rf is a value of the data here, which a list's own aggregation cannot see: the mean and the
    # denominator are still each taken over a list, as above, since a column's sums add in
    # another order in a lazy query's default engine than in a select.
    rf = risk_free / year.per_year
    if denominator is _std:
        spread = _aggregate(r.implode(), _X.std())
    else:
        spread = _aggregate((r - rf).implode(), _downside(_X, 0.0))
    return year.check((_aggregate(r.implode(), _X.mean()) - rf) / spread.replace(0.0, None) * year.root).alias(name)


def _std(r: pl.Expr, rf: Any) -> pl.Expr:
    return r.std()


def _downside(r: pl.Expr, rf: Any) -> pl.Expr:
    excess = r if isinstance(rf, float) and rf == 0.0 else r - rf
    # Squared by pow(2), which Polars computes as a product: the same bits as below * below
    # from one clipped column instead of two.
    return excess.clip(upper_bound=0.0).pow(2).mean().sqrt()


def _max_drawdown(v: pl.Expr) -> pl.Expr:
    # From a first value above zero every running peak is above zero, so every ratio means
    # something; an account that starts at or below zero has no drawdown to speak of.
    return pl.when(v.first() > 0).then((v / v.cum_max()).min() - 1.0)


# ---------------------------------------------------------------------------------------------
# Statistics of an equity column


def total_return(equity: Union[pl.Expr, str], *, initial: Optional[float] = None) -> pl.Expr:
    """Total return: E_last / initial - 1.

    ``initial`` defaults to the first valid equity value; the return is null when that is at or
    below zero, or when there is no valid row. Nulls are skipped.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 110.0, None, 121.0]})
        >>> round(df.select(stats.total_return("equity")).item(), 6)
        0.21
        >>> round(df.select(stats.total_return("equity", initial=50.0)).item(), 6)
        1.42
    """
    initial = _optional("initial", initial)
    return (_growth(_valid(equity), initial) - 1.0).alias("total_return")


def cagr(
    equity: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    initial: Optional[float] = None,
) -> pl.Expr:
    """Compound annual growth rate: (1 + total return)^(1 / years) - 1.

    Years are n / ``periods_per_year`` (n the number of returns) or, without it, the time span
    of the valid rows / 365.25 days. The rate is -1 once the account has been at or below zero,
    and null when the total return is (see :func:`total_return`) or when the data span no time.
    Raises ValueError when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 105.0, 110.25]})  # two periods of 5%
        >>> round(df.select(stats.cagr("equity", periods_per_year=2)).item(), 6)
        0.1025
    """
    periods_per_year, initial = _optional("periods_per_year", periods_per_year), _optional("initial", initial)
    _need_year("cagr", time, periods_per_year)
    year = _growth_year(equity, time, periods_per_year)
    return year.check(_cagr(_valid(equity), year, initial)).alias("cagr")


def volatility(
    equity: Union[pl.Expr, str], *, time: Union[pl.Expr, str, None] = None, periods_per_year: Optional[float] = None
) -> pl.Expr:
    """Annualised volatility of the returns: std(r, ddof=1) * sqrt(periods_per_year).

    Null with fewer than two returns; a flat account has volatility 0. Raises ValueError when
    given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.0, 102.0]})
        >>> round(df.select(stats.volatility("equity", periods_per_year=252)).item(), 6)
        0.24163
    """
    periods_per_year = _optional("periods_per_year", periods_per_year)
    _need_year("volatility", time, periods_per_year)
    year = _equity_year(equity, time, periods_per_year)
    # Within the list of returns: a lazy query sums the deviation of the column (whose first
    # return is null) in another order than an eager select or a group, an ulp apart.
    return year.check(_aggregate(_returns(_valid(equity)).implode(), _X.std()) * year.root).alias("volatility")


def sharpe(
    equity: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
) -> pl.Expr:
    """Annualised Sharpe ratio: mean(r - rf) / std(r, ddof=1) * sqrt(periods_per_year).

    rf = ``risk_free`` (annual) / periods_per_year. Null with fewer than two returns or a zero
    standard deviation. Raises ValueError when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.0, 102.0]})
        >>> round(df.select(stats.sharpe("equity", periods_per_year=252)).item(), 6)
        6.987203
    """
    return _ratio_over("sharpe", _std, equity, time, periods_per_year, risk_free)


def sortino(
    equity: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
) -> pl.Expr:
    """Annualised Sortino ratio: mean(r - rf) / sqrt(mean(min(r - rf, 0)^2)) * sqrt(periods_per_year).

    rf = ``risk_free`` (annual) / periods_per_year; both means run over all n returns. Null when
    no return falls below rf. Raises ValueError when given neither ``time`` nor
    ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.0, 102.0]})
        >>> round(df.select(stats.sortino("equity", periods_per_year=252)).item(), 6)
        18.605257
    """
    return _ratio_over("sortino", _downside, equity, time, periods_per_year, risk_free)


def max_drawdown(equity: Union[pl.Expr, str]) -> pl.Expr:
    """Maximum drawdown: min(E / cummax(E) - 1), a fraction at or below 0.

    0 when the equity never falls below a running peak; -1 for an account that reaches 0 (below
    -1 for one that goes negative). Null when the first valid value is at or below zero (no peak
    to measure from) or there is no valid row. Nulls are skipped.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 120.0, 90.0, 130.0]})
        >>> df.select(stats.max_drawdown("equity")).item()
        -0.25
    """
    return _max_drawdown(_valid(equity)).alias("max_drawdown")


def max_drawdown_duration(equity: Union[pl.Expr, str], *, time: Union[pl.Expr, str, None] = None) -> pl.Expr:
    """The longest drawdown: from a peak's row to the row that first regains the peak.

    A drawdown still open at the last row runs to the last row. Without ``time`` it is a number
    of valid rows (Int64: the recovery row's position minus the peak's); with ``time`` it is the
    longest such stretch in time (Duration in nanoseconds), measured on the valid rows' times.
    0 when there is no drawdown; null without a valid row.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 90.0, 95.0, 101.0, 99.0],
        ...                    "day": pl.date_range(pl.date(2024, 1, 1), pl.date(2024, 1, 5), eager=True)})
        >>> df.select(stats.max_drawdown_duration("equity")).item()
        3
        >>> df.select(stats.max_drawdown_duration("equity", time="day")).item()
        datetime.timedelta(days=3)
    """
    time = _time(time)
    v = _valid(equity)
    row = pl.int_range(v.len().cast(pl.Int64))
    at = row if time is None else _valid_time(equity, time)
    # The rows at their running peak. A stretch between two peaks is a drawdown when rows lie
    # between them, and then lasts from the first peak to the one that regains it; a drawdown
    # still open at the last row runs from the last peak to it (0 when the last row is a peak).
    # Columns, not a list of (row, time) structs: Polars 1.10 cannot read a struct's field
    # within list.eval.
    at_peak = v >= v.cum_max()
    peak_rows, peak_times = row.filter(at_peak), at.filter(at_peak)
    regained = peak_times.diff().filter(peak_rows.diff() > 1).max()
    longest = pl.max_horizontal(regained, at.last() - peak_times.last())
    if time is not None:
        longest = time.check(longest.cast(pl.Duration("ns")))
    return longest.alias("max_drawdown_duration")


def calmar(
    equity: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    initial: Optional[float] = None,
) -> pl.Expr:
    """Calmar ratio: cagr / |max_drawdown|.

    Null without a drawdown, or when :func:`cagr` is null. Raises ValueError when given neither
    ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 120.0, 90.0, 130.0]})
        >>> round(df.select(stats.calmar("equity", periods_per_year=3)).item(), 6)
        1.2
    """
    periods_per_year, initial = _optional("periods_per_year", periods_per_year), _optional("initial", initial)
    _need_year("calmar", time, periods_per_year)
    v = _valid(equity)
    year = _growth_year(equity, time, periods_per_year)
    return year.check(_cagr(v, year, initial) / (-_max_drawdown(v)).replace(0.0, None)).alias("calmar")


# ---------------------------------------------------------------------------------------------
# Statistics of a position column


def exposure(pos: Union[pl.Expr, str]) -> pl.Expr:
    """The share of valid rows whose position is not 0 (nulls skipped; null without a valid row).

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"pos": [0.0, 1.0, None, -2.0, 0.0]})
        >>> df.select(stats.exposure("pos")).item()
        0.5
    """
    return (to_expr(pos) != 0).mean().alias("exposure")


def turnover(
    pos: Union[pl.Expr, str], *, time: Union[pl.Expr, str, None] = None, periods_per_year: Optional[float] = None
) -> pl.Expr:
    """Annual turnover: sum(|pos_t - pos_(t-1)|) / years, in units of position.

    The changes run between consecutive valid positions (the first one trades nothing, as in
    ``to_trades``); there are n = valid rows - 1 periods, so years are n / ``periods_per_year``
    or, without it, the valid rows' time span / 365.25 days. Null when that is no time. Raises
    ValueError when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"pos": [0.0, 1.0, 1.0, -1.0, 0.0]})
        >>> df.select(stats.turnover("pos", periods_per_year=2)).item()
        2.0
    """
    periods_per_year = _optional("periods_per_year", periods_per_year)
    _need_year("turnover", time, periods_per_year)
    p = _valid(pos).cast(pl.Float64)
    year = _Year(lambda: (p.len().cast(pl.Int64) - 1).cast(pl.Float64), pos, time, periods_per_year)
    # Summed over its list, as the statistics of returns are: a column's sum adds in another
    # order in a lazy query's default engine, and in a group with nulls, than in a select.
    return year.check(_aggregate(p.diff().abs().implode(), _X.sum()) / year.years).alias("turnover")


# ---------------------------------------------------------------------------------------------
# All at once


def summary(
    equity: Union[pl.Expr, str],
    *,
    pos: Union[pl.Expr, str, None] = None,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
    initial: Optional[float] = None,
) -> list[pl.Expr]:
    """Every statistic of the equity column (and, with ``pos``, of the position column), as a
    list of expressions: one row per group in ``agg``, one row in ``select``.

    In the order of ``SUMMARY_STATISTICS``: total_return, cagr, volatility, sharpe, sortino,
    max_drawdown, max_drawdown_duration, calmar, then exposure and turnover with ``pos``. Each is the function of
    that name with these arguments; together they share their common work. Raises ValueError
    when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 120.0, 90.0, 130.0], "pos": [0, 1, 1, 0]})
        >>> row = df.select(stats.summary("equity", pos="pos", periods_per_year=3)).row(0, named=True)
        >>> {k: round(v, 4) for k, v in row.items()}  # doctest: +NORMALIZE_WHITESPACE
        {'total_return': 0.3, 'cagr': 0.3, 'volatility': 0.6101, 'sharpe': 0.6465, 'sortino': 1.5778,
         'max_drawdown': -0.25, 'max_drawdown_duration': 2, 'calmar': 1.2, 'exposure': 0.5,
         'turnover': 2.0}
    """
    _need_year("summary", time, periods_per_year)
    # max_drawdown_duration, which always uses the time column, checks it for them all.
    time = _time(time)
    year = dict(time=None if time is None else _Time(time.expr, checked=True), periods_per_year=periods_per_year)
    made = [
        total_return(equity, initial=initial),
        cagr(equity, **year, initial=initial),
        volatility(equity, **year),
        sharpe(equity, **year, risk_free=risk_free),
        sortino(equity, **year, risk_free=risk_free),
        max_drawdown(equity),
        max_drawdown_duration(equity, time=time),
        calmar(equity, **year, initial=initial),
    ]
    if pos is not None:
        made += [exposure(pos), turnover(pos, **year)]
    by_name = {e.meta.output_name(): e for e in made}
    return [by_name[name] for name in SUMMARY_STATISTICS if name in by_name]


# ---------------------------------------------------------------------------------------------
# Round trips


def trade_summary(trips: Union[pl.Expr, str]) -> list[pl.Expr]:
    """Statistics of the closed round trips in a round-trips struct column (as
    ``kestrel.round_trips`` builds it: fields ``pnl``, ``rows_held`` and ``open`` among others).

    A list of expressions, each aggregating to one value: ``trades`` (the number of closed
    trips), ``win_rate`` (the share with pnl > 0), ``profit_factor`` (gross profit / gross loss,
    null without a loss), ``average_win`` (mean pnl of the trips with pnl > 0), ``average_loss``
    (mean pnl of those with pnl < 0, a negative number), ``expectancy`` (mean pnl),
    ``average_rows_held`` and ``longest_rows_held``. A trip still open is left out; a null pnl is
    skipped. Null where there is nothing to average.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> trips = pl.DataFrame({"pnl": [30.0, -10.0, 20.0, 5.0], "rows_held": [3, 1, 4, 2],
        ...                       "open": [False, False, False, True]}).select(pl.struct(pl.all()).alias("trips"))
        >>> trips.select(stats.trade_summary("trips")).row(0, named=True)  # doctest: +NORMALIZE_WHITESPACE
        {'trades': 3, 'win_rate': 0.6666666666666666, 'profit_factor': 5.0, 'average_win': 25.0,
         'average_loss': -10.0, 'expectancy': 13.333333333333334, 'average_rows_held': 2.6666666666666665,
         'longest_rows_held': 4}
    """
    s = to_expr(trips)
    closed = s.struct.field("open").not_()
    pnl = s.struct.field("pnl").filter(closed)
    held = s.struct.field("rows_held").filter(closed)
    wins, losses = pnl.filter(pnl > 0), pnl.filter(pnl < 0)
    loss = losses.sum()
    return [
        closed.sum().cast(pl.Int64).alias("trades"),
        (pnl > 0).mean().alias("win_rate"),
        pl.when(loss < 0).then(wins.sum() / -loss).alias("profit_factor"),
        wins.mean().alias("average_win"),
        losses.mean().alias("average_loss"),
        pnl.mean().alias("expectancy"),
        held.mean().alias("average_rows_held"),
        held.max().cast(pl.Int64).alias("longest_rows_held"),
    ]


# ---------------------------------------------------------------------------------------------
# How much a Sharpe ratio can be trusted
#
# A Sharpe ratio measured on T returns is an estimate: with skew g3 and (non-excess) kurtosis g4
# of the returns, its standard error is sqrt((1 - g3 SR + (g4 - 1) / 4 SR^2) / (T - 1)) (Bailey
# and Lopez de Prado). The probabilistic Sharpe ratio is the probability that the true ratio is
# above a benchmark SR*: Phi((SR - SR*) / that error). The deflated one takes as benchmark the
# best ratio that ``trials`` strategies of no skill would show by luck.

_EULER_GAMMA = 0.5772156649015329
_SQRT1_2 = 0.7071067811865476  # 1 / sqrt(2)
_INV_SQRT_PI = 0.5641895835477563  # 1 / sqrt(pi)
_SQRT_2PI = 2.5066282746310002

# W. J. Cody's rational approximations of erf and erfc (Math. Comp. 23, 1969, as in his SPECFUN
# CALERF), good to the last bits of a double: erf(x) = x R(x^2) for |x| <= 0.46875,
# erfc(x) = exp(-x^2) R(x) up to 4, exp(-x^2) / x (1/sqrt(pi) - R(1/x^2) / x^2) beyond, and 0
# past 26.543, where erfc underflows.
_ERF_NUM = (3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02, 3.20937758913846947e03,
            1.85777706184603153e-1)
_ERF_DEN = (2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03, 2.84423683343917062e03)
_ERFC_NUM = (5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01, 2.98635138197400131e02,
             8.81952221241769090e02, 1.71204761263407058e03, 2.05107837782607147e03, 1.23033935479799725e03,
             2.15311535474403846e-8)
_ERFC_DEN = (1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02, 1.62138957456669019e03,
             3.29079923573345963e03, 4.36261909014324716e03, 3.43936767414372164e03, 1.23033935480374942e03)
_ERFC_FAR_NUM = (3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1, 1.60837851487422766e-2,
                 6.58749161529837803e-4, 1.63153871373020978e-2)
_ERFC_FAR_DEN = (2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1, 6.05183413124413191e-2,
                 2.33520497626869185e-3)
_ERF_SMALL, _ERFC_UNDERFLOW = 0.46875, 26.543

# P. J. Acklam's rational approximation of the normal quantile (relative error below 1.2e-9),
# which one Halley step on math.erfc brings to a double's precision.
_PPF_CENTRAL_NUM = (-3.969683028665376e01, 2.209460984245205e02, -2.759285104469687e02, 1.383577518672690e02,
                    -3.066479806614716e01, 2.506628277459239e00)
_PPF_CENTRAL_DEN = (-5.447609879822406e01, 1.615858368580409e02, -1.556989798598866e02, 6.680131188771972e01,
                    -1.328068155288572e01, 1.0)
_PPF_TAIL_NUM = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e00, -2.549671010422205e00,
                 4.374664141464968e00, 2.938163982698783e00)
_PPF_TAIL_DEN = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e00, 3.754408661907416e00, 1.0)
_PPF_TAIL = 0.02425


def _cody(y: Any, numerator: tuple, denominator: tuple) -> Any:
    """Cody's rational function of ``y`` (a number or an expression), evaluated in his order:
    the numerator's last coefficient leads, the denominator is monic."""
    k = len(denominator)
    top, bottom = y * numerator[k], y
    for a, b in zip(numerator[:k - 1], denominator[:k - 1]):
        top, bottom = (top + a) * y, (bottom + b) * y
    return (top + numerator[k - 1]) / (bottom + denominator[k - 1])


def _erfc(x: pl.Expr) -> pl.Expr:
    """erfc of an expression, by Polars arithmetic (so it runs lazily, per group and on any
    Polars): each reference to ``x`` evaluates it again, so ``x`` should be cheap (a list's
    element). NaN and null stay what they are."""
    y = x.abs()
    # exp(-y^2) as exp(-w^2) exp(-(y - w)(y + w)) with w = y rounded down to 1/16: w^2 is exact,
    # so the large part of the exponent carries no rounding error into the result.
    w = (y * 16.0).floor() * 0.0625
    decay = (-(w * w)).exp() * (-((y - w) * (y + w))).exp()
    inverse_square = 1.0 / (y * y)
    far = (_INV_SQRT_PI - inverse_square * _cody(inverse_square, _ERFC_FAR_NUM, _ERFC_FAR_DEN)) / y
    upper = (
        pl.when(y <= 4.0).then(decay * _cody(y, _ERFC_NUM, _ERFC_DEN))
        .when(y < _ERFC_UNDERFLOW).then(decay * far)
        .when(y.is_nan()).then(y)
        .when(y >= _ERFC_UNDERFLOW).then(0.0)  # null stays null
    )
    return (
        pl.when(y <= _ERF_SMALL).then(1.0 - x * _cody(y * y, _ERF_NUM, _ERF_DEN))
        .when(x < 0.0).then(2.0 - upper)
        .otherwise(upper)
    )


def _norm_cdf_expr(z: pl.Expr) -> pl.Expr:
    """The standard normal distribution function Phi of an expression (see :func:`_erfc`)."""
    return 0.5 * _erfc(z * -_SQRT1_2)


def _norm_cdf(z: float) -> float:
    return 0.5 * math.erfc(z * -_SQRT1_2)


def _norm_ppf(p: float) -> float:
    """The standard normal quantile of ``p`` in (0, 1)."""
    if p > 0.5:
        # By symmetry from the lower half, where 1 - p is exact and Phi(x) - p below is small
        # relative to p (near 1 it would be lost to rounding).
        return -_norm_ppf(1.0 - p)
    if p < _PPF_TAIL:
        q = math.sqrt(-2.0 * math.log(p))
        x = _polynomial(q, _PPF_TAIL_NUM) / _polynomial(q, _PPF_TAIL_DEN)
    else:
        q = p - 0.5
        x = q * _polynomial(q * q, _PPF_CENTRAL_NUM) / _polynomial(q * q, _PPF_CENTRAL_DEN)
    # Halley's step on Phi(x) - p: the error of Phi(x) relative to its density, corrected for
    # the curvature.
    u = (_norm_cdf(x) - p) * _SQRT_2PI * math.exp(0.5 * x * x)
    return x - u / (1.0 + 0.5 * x * u)


def _polynomial(x: float, coefficients: tuple) -> float:
    """Horner's rule, the highest power's coefficient first."""
    value = 0.0
    for c in coefficients:
        value = value * x + c
    return value


def _sharpe_variance(sharpe: Any, skew: Any, kurtosis: Any) -> Any:
    """(T - 1) times the variance of a Sharpe ratio estimated on T returns of that skew and
    (non-excess) kurtosis; numbers or expressions."""
    return 1.0 - skew * sharpe + (kurtosis - 1.0) * 0.25 * sharpe ** 2


def _sharpe_z(benchmark: float) -> pl.Expr:
    """Within ``list.eval`` over the returns (nulls skipped): (SR - SR*) sqrt(T - 1) / sqrt(the
    variance term), null with fewer than two returns, a zero deviation or a variance term at or
    below zero. Each reference to a piece computes it again over the list, so each is referred
    to as few times as it can be (a square by ``pow``)."""
    deviation = _X - _X.mean()
    m2 = deviation.pow(2).mean()
    skew = deviation.pow(3).mean() / m2.pow(1.5)
    kurtosis = deviation.pow(4).mean() / m2.pow(2)
    sharpe = _X.mean() / _X.std().replace(0.0, None)
    variance = _positive(_sharpe_variance(sharpe, skew, kurtosis))
    return (sharpe - benchmark) * (_X.count().cast(pl.Float64) - 1.0).sqrt() / variance.sqrt()


def _probabilistic(equity: Union[pl.Expr, str], benchmark: float, name: str) -> pl.Expr:
    # The statistic comes out of its list as a list of one value, over which Phi, referring to
    # it many times, costs nothing.
    returns = _returns(_valid(equity)).implode()
    z = returns.list.eval(_sharpe_z(benchmark))
    return z.list.eval(_norm_cdf_expr(_X)).list.first().first().alias(name)


def _whole(name: str, value: Any, least: int) -> int:
    value = plain(value)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__} {value!r}")
    if not (math.isfinite(value) and value == int(value) and value >= least):
        raise ValueError(f"{name} must be a whole number of at least {least}, got {value!r}")
    return int(value)


def _trial_variance(value: Any) -> float:
    value = _number("trial_variance", value, positive=False)
    if value < 0.0:
        raise ValueError(f"trial_variance must be at least 0, got {value!r}")
    return value


def probabilistic_sharpe(equity: Union[pl.Expr, str], *, benchmark: float = 0.0) -> pl.Expr:
    """Probabilistic Sharpe ratio: the probability that the returns' true Sharpe ratio is above
    ``benchmark``, given the one measured on them, their number, skew and kurtosis.

    PSR = Phi((SR - SR*) sqrt(T - 1) / sqrt(1 - g3 SR + (g4 - 1) / 4 SR^2)), with SR the mean of
    the returns over their standard deviation (ddof 1), per period and not annualised, g3 their
    skew and g4 their kurtosis (central moments of ddof 0, non-excess: a normal's is 3), T their
    number and SR* = ``benchmark``, a Sharpe ratio per period. The returns are those of
    :func:`sharpe`. Null with fewer than two returns, a zero standard deviation, or where the
    square root's argument is at or below zero.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 103.5, 103.0, 104.5]})
        >>> round(df.select(stats.probabilistic_sharpe("equity")).item(), 4)
        0.9161
        >>> round(df.select(stats.probabilistic_sharpe("equity", benchmark=0.5)).item(), 4)
        0.6829
    """
    return _probabilistic(equity, _number("benchmark", benchmark, positive=False), "probabilistic_sharpe")


def deflated_sharpe(equity: Union[pl.Expr, str], *, trials: int, trial_variance: float) -> pl.Expr:
    """Deflated Sharpe ratio: the probabilistic Sharpe ratio (:func:`probabilistic_sharpe`) with
    the benchmark :func:`expected_max_sharpe` ``(trials, trial_variance)``, the best Sharpe ratio
    that ``trials`` strategies of no skill would be expected to show.

    It is the probability that the chosen strategy's skill is real, once its selection among
    ``trials`` others is taken into account. ``trial_variance`` is the variance of the per-period
    Sharpe ratios across the trials. Raises ValueError for a ``trials`` that is not a whole number
    of at least 1 or a ``trial_variance`` below 0 or not finite.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 103.5, 103.0, 104.5]})
        >>> round(df.select(stats.deflated_sharpe("equity", trials=20, trial_variance=0.01)).item(), 4)
        0.8499
    """
    return _probabilistic(equity, expected_max_sharpe(trials, trial_variance), "deflated_sharpe")


def expected_max_sharpe(trials: int, trial_variance: float) -> float:
    """The expected largest of ``trials`` per-period Sharpe ratios of strategies with no skill,
    whose ratios vary with variance ``trial_variance`` from one trial to the next:

    SR0 = sqrt(V) ((1 - gamma) PhiInv(1 - 1/N) + gamma PhiInv(1 - 1/(N e))), gamma the
    Euler-Mascheroni constant. 0 for a single trial (nothing was selected) or no variance.
    Raises ValueError for a ``trials`` that is not a whole number of at least 1 or a
    ``trial_variance`` below 0 or not finite.

    Example:
        >>> from kestrel import stats
        >>> round(stats.expected_max_sharpe(100, 0.5 / 250), 4)
        0.1132
    """
    trials, trial_variance = _whole("trials", trials, 1), _trial_variance(trial_variance)
    if trials == 1:
        return 0.0
    # PhiInv(1 - p) as -PhiInv(p): 1 - 1/N would round away the digits of a large N.
    best = (1.0 - _EULER_GAMMA) * -_norm_ppf(1.0 / trials) + _EULER_GAMMA * -_norm_ppf(1.0 / (trials * math.e))
    return math.sqrt(trial_variance) * best


def probabilistic_sharpe_from(
    sharpe: float, periods: int, skew: float, kurtosis: float, benchmark: float = 0.0
) -> float:
    """The probabilistic Sharpe ratio of :func:`probabilistic_sharpe` from its ingredients.

    ``sharpe`` and ``benchmark`` are per period (not annualised); ``periods`` is the number of
    returns T (at least 2); ``kurtosis`` is non-excess (a normal's is 3), so at least
    1 + skew^2, as every sample's is. Raises ValueError otherwise, or when the variance term
    1 - skew SR + (kurtosis - 1) / 4 SR^2 is 0.

    Example:
        >>> import math
        >>> from kestrel import stats
        >>> round(stats.probabilistic_sharpe_from(1.0 / math.sqrt(252), 252 * 3, -0.5, 6.0), 4)
        0.9555
    """
    sharpe = _number("sharpe", sharpe, positive=False)
    periods = _whole("periods", periods, 2)
    skew = _number("skew", skew, positive=False)
    kurtosis = _number("kurtosis", kurtosis, positive=False)
    benchmark = _number("benchmark", benchmark, positive=False)
    if kurtosis < 1.0 + skew * skew:
        raise ValueError(f"kurtosis must be at least 1 + skew^2 = {1.0 + skew * skew!r} (it is non-excess: "
                         f"a normal's is 3), got {kurtosis!r}")
    variance = _sharpe_variance(sharpe, skew, kurtosis)
    if not variance > 0.0:
        raise ValueError(f"the Sharpe ratio's variance term 1 - skew*sharpe + (kurtosis - 1)/4*sharpe^2 is 0 "
                         f"for sharpe={sharpe!r}, skew={skew!r}, kurtosis={kurtosis!r}")
    return _norm_cdf((sharpe - benchmark) * math.sqrt(periods - 1.0) / math.sqrt(variance))


def deflated_sharpe_from(
    sharpe: float, periods: int, skew: float, kurtosis: float, trials: int, trial_variance: float
) -> float:
    """The deflated Sharpe ratio of :func:`deflated_sharpe` from its ingredients: the
    probabilistic Sharpe ratio (:func:`probabilistic_sharpe_from`) with the benchmark
    :func:`expected_max_sharpe` ``(trials, trial_variance)``.

    ``sharpe`` is per period (not annualised), ``kurtosis`` non-excess (a normal's is 3) and
    ``trial_variance`` the variance of the per-period Sharpe ratios across the trials.

    Example (an annual Sharpe ratio of 2.5 over five years of days, the best of 100 trials whose
    annual ratios vary with variance 0.5):
        >>> import math
        >>> from kestrel import stats
        >>> round(stats.deflated_sharpe_from(2.5 / math.sqrt(250), 1250, -3.0, 10.0, 100, 0.5 / 250), 4)
        0.9004
    """
    return probabilistic_sharpe_from(sharpe, periods, skew, kurtosis, expected_max_sharpe(trials, trial_variance))


def _show_types() -> None:
    """help() shows each statistic's types written out (``pl.Expr | str``), as it does the
    plugin expressions': the annotations are postponed, and would print as quoted strings."""
    for name in __all__:
        function = globals()[name]
        function.__signature__ = readable_signature(inspect.signature(function), typing.get_type_hints(function))


_show_types()
