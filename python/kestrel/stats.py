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
    "beta", "alpha", "correlation", "tracking_error", "information_ratio", "excess_return", "drawdowns",
    "drawdown_table", "skewness", "kurtosis", "value_at_risk", "expected_shortfall", "best_period", "worst_period",
    "period_returns", "calendar_returns", "rolling_volatility", "rolling_sharpe",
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


# ---------------------------------------------------------------------------------------------
# Against a benchmark
#
# A strategy and its benchmark (a second equity or price column on the same rows) are compared on
# the rows where both are valid: each one's returns are taken between those rows, as `sharpe`
# takes them, so that the two returns of a row cover the same stretch of time (a row where only
# one column is valid would otherwise set a return over two bars beside one over a single bar),
# and a row counts where both have a return (both bases above zero).


class _Pair:
    """The returns of an equity column and of its benchmark on the rows where both have one
    (each null elsewhere), and the sums built from them."""

    def __init__(self, equity: Union[pl.Expr, str], benchmark: Union[pl.Expr, str]):
        e, b = to_expr(equity), to_expr(benchmark)
        both = e.is_not_null() & b.is_not_null()
        # The equity on the rows where both are valid, null elsewhere: the time span of its valid
        # rows is the pair's.
        self.joint = pl.when(both).then(e)
        self.equity, self.benchmark = e.filter(both), b.filter(both)
        r, q = _returns(self.equity), _returns(self.benchmark)
        self.r, self.q = pl.when(q.is_not_null()).then(r), pl.when(r.is_not_null()).then(q)

    def year(self, statistic: str, time: Any, periods_per_year: Any) -> _Year:
        periods_per_year = _optional("periods_per_year", periods_per_year)
        _need_year(statistic, time, periods_per_year)
        return _Year(self.count, self.joint, time, periods_per_year)

    def count(self) -> pl.Expr:
        """The number of pairs without computing them, as :func:`_return_count` counts returns:
        the rows where both values are above zero, but the last. (The count of the masked
        returns comes out one too many per group in a Polars 1.0 group_by.)"""
        positive = (self.equity > 0) & (self.benchmark > 0)
        return (positive.sum().cast(pl.Int64) - positive.last().cast(pl.Int64)).cast(pl.Float64)

    @staticmethod
    def mean(x: pl.Expr) -> pl.Expr:
        return _aggregate(x.implode(), _X.mean())

    def sums(self) -> tuple:
        """The sums of squares and of products of the deviations from the means: (rr, qq, rq).
        Each is summed over its own list, as the other statistics' sums are (a column's sum
        adds in another order in a lazy query than in a select)."""
        dr, dq = self.r - self.mean(self.r), self.q - self.mean(self.q)
        return tuple(_aggregate(x.implode(), _X.sum()) for x in (dr.pow(2), dq.pow(2), dr * dq))

    def beta(self) -> pl.Expr:
        _, qq, rq = self.sums()
        return rq / qq.replace(0.0, None)

    @property
    def difference(self) -> pl.Expr:
        return self.r - self.q


def beta(equity: Union[pl.Expr, str], benchmark: Union[pl.Expr, str]) -> pl.Expr:
    """Beta of the returns against the benchmark's: cov(r, b) / var(b), both of ddof 1.

    ``benchmark`` is a second equity or price column on the same rows. The two are compared on
    the rows where both are valid: the returns of each are those of :func:`sharpe` taken between
    these rows (so the two returns of a row span the same time), and a row counts where both have
    one. Null with fewer than two such rows or a benchmark whose returns do not vary.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 102.0, 101.0, 104.0, 103.0],
        ...                    "index": [50.0, 50.5, 50.0, 51.0, 51.0]})
        >>> round(df.select(stats.beta("equity", "index")).item(), 6)
        1.48673
    """
    return _Pair(equity, benchmark).beta().alias("beta")


def alpha(
    equity: Union[pl.Expr, str],
    benchmark: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
) -> pl.Expr:
    """Annualised Jensen's alpha: (mean(r - rf) - beta * mean(b - rf)) * periods_per_year.

    r and b are the returns of the strategy and of the benchmark on the rows where both have one
    (see :func:`beta`), n their number; rf = ``risk_free`` (annual) / periods_per_year. A year
    is as for :func:`sharpe`: n / ``periods_per_year`` or, without it, the time span of the rows
    where both columns are valid / 365.25 days. Null where :func:`beta` is. Raises ValueError
    when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 102.0, 101.0, 104.0, 103.0],
        ...                    "index": [50.0, 50.5, 50.0, 51.0, 51.0]})
        >>> round(df.select(stats.alpha("equity", "index", periods_per_year=252)).item(), 6)
        0.025317
    """
    risk_free = _number("risk_free", risk_free, positive=False)
    pair = _Pair(equity, benchmark)
    year = pair.year("alpha", time, periods_per_year)
    per_year = year.per_year
    rf = risk_free / per_year if risk_free else 0.0
    per_period = (pair.mean(pair.r) - rf) - pair.beta() * (pair.mean(pair.q) - rf)
    return year.check(per_period * per_year).alias("alpha")


def correlation(equity: Union[pl.Expr, str], benchmark: Union[pl.Expr, str]) -> pl.Expr:
    """Pearson correlation of the returns with the benchmark's, on the rows where both have one
    (see :func:`beta`). Null with fewer than two such rows or where either's returns do not vary.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 102.0, 101.0, 104.0, 103.0],
        ...                    "index": [50.0, 50.5, 50.0, 51.0, 51.0]})
        >>> round(df.select(stats.correlation("equity", "index")).item(), 6)
        0.94068
    """
    rr, qq, rq = _Pair(equity, benchmark).sums()
    return (rq / (rr.sqrt() * qq.sqrt()).replace(0.0, None)).alias("correlation")


def tracking_error(
    equity: Union[pl.Expr, str],
    benchmark: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
) -> pl.Expr:
    """Annualised tracking error: std(r - b, ddof=1) * sqrt(periods_per_year).

    r and b are the returns on the rows where both have one (see :func:`beta`); a year as for
    :func:`alpha`. Null with fewer than two such rows; 0 for a strategy that follows its
    benchmark exactly. Raises ValueError when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 102.0, 101.0, 104.0, 103.0],
        ...                    "index": [50.0, 50.5, 50.0, 51.0, 51.0]})
        >>> round(df.select(stats.tracking_error("equity", "index", periods_per_year=252)).item(), 6)
        0.147977
    """
    pair = _Pair(equity, benchmark)
    year = pair.year("tracking_error", time, periods_per_year)
    return year.check(_aggregate(pair.difference.implode(), _X.std()) * year.root).alias("tracking_error")


def information_ratio(
    equity: Union[pl.Expr, str],
    benchmark: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
) -> pl.Expr:
    """Annualised information ratio: mean(r - b) / std(r - b, ddof=1) * sqrt(periods_per_year).

    r and b are the returns on the rows where both have one (see :func:`beta`); a year as for
    :func:`alpha`. Null with fewer than two such rows or a zero standard deviation. Raises
    ValueError when given neither ``time`` nor ``periods_per_year``.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 102.0, 101.0, 104.0, 103.0],
        ...                    "index": [50.0, 50.5, 50.0, 51.0, 51.0]})
        >>> round(df.select(stats.information_ratio("equity", "index", periods_per_year=252)).item(), 6)
        4.336033
    """
    pair = _Pair(equity, benchmark)
    year = pair.year("information_ratio", time, periods_per_year)
    inner = _X.mean() / _X.std().replace(0.0, None)
    return year.check(_aggregate(pair.difference.implode(), inner) * year.root).alias("information_ratio")


def excess_return(
    equity: Union[pl.Expr, str], benchmark: Union[pl.Expr, str], *, initial: Optional[float] = None
) -> pl.Expr:
    """The strategy's total return minus the benchmark's, both over the rows where both columns
    are valid: (E_last / initial - 1) - (B_last / B_first - 1).

    ``initial`` (the strategy's starting capital) defaults to its first value on those rows.
    Null without such a row, or where either total return is null (a start at or below zero).

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 102.0, 101.0, 104.0, 103.0],
        ...                    "index": [50.0, 50.5, 50.0, 51.0, 51.0]})
        >>> round(df.select(stats.excess_return("equity", "index")).item(), 6)
        0.01
    """
    initial = _optional("initial", initial)
    pair = _Pair(equity, benchmark)
    return (_growth(pair.equity, initial) - _growth(pair.benchmark, None)).alias("excess_return")


# ---------------------------------------------------------------------------------------------
# Drawdowns one by one

def _top(top: Any) -> Optional[int]:
    return None if top is None else _whole("top", top, 1)


def _group_keys(by: Any) -> list:
    if by is None or isinstance(by, str):
        return [] if by is None else [by]
    keys = list(by) if isinstance(by, (list, tuple)) else [by]
    if not all(isinstance(k, str) for k in keys):
        raise TypeError(f"by must be a column name or a sequence of them, got {by!r}")
    return keys


def _listed(frame: Union[pl.DataFrame, pl.LazyFrame], column: pl.Expr, name: str, by: Any) -> pl.DataFrame:
    """``column`` (a list of structs per group) of ``frame`` per ``by`` group, one row per
    element: the groups' keys, then the struct's fields. A group whose list is empty or null has
    no row."""
    keys = _group_keys(by)
    lazy = frame.lazy()
    made = lazy.group_by(keys, maintain_order=True).agg(column) if keys else lazy.select(column)
    # Exploding an empty list gives a null row on some Polars versions and none on others.
    return made.explode(name).filter(pl.col(name).is_not_null()).unnest(name).collect()


def drawdowns(
    equity: Union[pl.Expr, str], *, time: Union[pl.Expr, str, None] = None, top: Optional[int] = 5
) -> pl.Expr:
    """Every drawdown of the equity, worst first: a list of structs, one per drawdown.

    A drawdown is a stretch of rows below the running peak. Its fields: ``depth``, its lowest
    value / the peak - 1; ``start``, the row of the peak before it (the last row at that peak);
    ``trough``, the row of its depth (the first, on a tie); ``recovery``, the first row back at
    or above the peak (null while it is still open at the last row); ``length``, the rows from
    start to recovery (to the last row when open). Rows are positions among the valid rows
    (nulls skipped, as everywhere in this module), counted from 0, and the lengths are those of
    :func:`max_drawdown_duration`. With ``time``, ``start_time``, ``trough_time`` and
    ``recovery_time`` are the times of those rows, and ``duration`` (a Duration in
    nanoseconds) the time from start to recovery (or to the last row). Sorted by depth (the
    deepest first; on a tie the earlier start), at most ``top`` of them (None for all).

    The list is empty when the equity never falls below a peak, and null where
    :func:`max_drawdown` is (no valid row, or a first valid value at or below zero). It works in
    ``select`` and in ``group_by(...).agg``; ``.explode("drawdowns").unnest("drawdowns")`` turns
    the lists into a frame (an empty list then gives a null row or none, by Polars version), as
    :func:`drawdown_table` does. Raises ValueError for a ``top`` that is not a whole number of
    at least 1.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 90.0, 95.0, 101.0, 99.0, 80.0, 85.0]})
        >>> df.select(stats.drawdowns("equity")).explode("drawdowns").unnest("drawdowns")
        shape: (2, 5)
        ┌───────────┬───────┬────────┬──────────┬────────┐
        │ depth     ┆ start ┆ trough ┆ recovery ┆ length │
        │ ---       ┆ ---   ┆ ---    ┆ ---      ┆ ---    │
        │ f64       ┆ i64   ┆ i64    ┆ i64      ┆ i64    │
        ╞═══════════╪═══════╪════════╪══════════╪════════╡
        │ -0.207921 ┆ 3     ┆ 5      ┆ null     ┆ 3      │
        │ -0.1      ┆ 0     ┆ 1      ┆ 3        ┆ 3      │
        └───────────┴───────┴────────┴──────────┴────────┘
    """
    top = _top(top)
    time = _time(time)
    v = _valid(equity)
    n = v.len().cast(pl.Int64)
    row = pl.int_range(n)
    peak = v.cum_max()
    below = v < peak
    # Every row below its peak, with the drawdown it lies in: the last row at the peak before it
    # and the first back at it after it (null when there is none).
    at_peak = pl.when(below.not_()).then(row)
    start = at_peak.fill_null(strategy="forward").filter(below)
    recovery = at_peak.fill_null(strategy="backward").filter(below)
    end = recovery.fill_null(n - 1)
    fields = [(v / peak - 1.0).filter(below).alias("depth"), start.alias("start"), row.filter(below).alias("trough"),
              recovery.alias("recovery"), (end - start).alias("length")]
    if time is not None:
        t = _valid_time(equity, time)
        fields += [t.gather(start).alias("start_time"), t.filter(below).alias("trough_time"),
                   t.gather(recovery).alias("recovery_time"),
                   (t.gather(end) - t.gather(start)).cast(pl.Duration("ns")).alias("duration")]
    # Sorted by depth, then start, then row (a struct sorts by its fields in turn; Polars 1.0
    # fails a sort_by in a group_by when a group has nothing to sort), the first row of each
    # drawdown is its trough, and the drawdowns come in the order of their depths: worst first,
    # on a tie the earlier start. The struct is built and sorted twice, for the rows and for the
    # mask that picks them, which costs less than taking its fields apart (each field taken
    # would sort it again).
    ordered = pl.struct(fields).sort()
    # A list operation between implode and the aggregation that makes the list one value: Polars
    # 1.0 refuses an aggregation right after implode.
    listed = ordered.filter(ordered.struct.field("start").is_first_distinct()).implode()
    listed = listed.list.head(top) if top is not None else listed.list.slice(0)
    listed = pl.when(v.first() > 0).then(listed.first())
    return (listed if time is None else time.check(listed)).alias("drawdowns")


def drawdown_table(
    frame: Union[pl.DataFrame, pl.LazyFrame],
    equity: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str, None] = None,
    top: Optional[int] = 5,
    by: Union[str, typing.Sequence[str], None] = None,
) -> pl.DataFrame:
    """The drawdowns of :func:`drawdowns` as a frame: one row per drawdown, worst first within
    each ``by`` group (groups in the order they first appear), with the group's keys, then the
    fields depth, start, trough, recovery, length (and start_time, trough_time, recovery_time
    and duration with ``time``). A group without a drawdown has no row.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"symbol": ["A"] * 4 + ["B"] * 4,
        ...                    "equity": [100.0, 90.0, 100.0, 95.0, 10.0, 12.0, 9.0, 11.0]})
        >>> stats.drawdown_table(df, "equity", by="symbol")  # doctest: +NORMALIZE_WHITESPACE
        shape: (3, 6)
        ┌────────┬───────┬───────┬────────┬──────────┬────────┐
        │ symbol ┆ depth ┆ start ┆ trough ┆ recovery ┆ length │
        │ ---    ┆ ---   ┆ ---   ┆ ---    ┆ ---      ┆ ---    │
        │ str    ┆ f64   ┆ i64   ┆ i64    ┆ i64      ┆ i64    │
        ╞════════╪═══════╪═══════╪════════╪══════════╪════════╡
        │ A      ┆ -0.1  ┆ 0     ┆ 1      ┆ 2        ┆ 2      │
        │ A      ┆ -0.05 ┆ 2     ┆ 3      ┆ null     ┆ 1      │
        │ B      ┆ -0.25 ┆ 1     ┆ 2      ┆ null     ┆ 2      │
        └────────┴───────┴───────┴────────┴──────────┴────────┘
    """
    return _listed(frame, drawdowns(equity, time=time, top=top), "drawdowns", by)


# ---------------------------------------------------------------------------------------------
# Risk of the returns


def _returns_of(equity: Union[pl.Expr, str], inner: pl.Expr) -> pl.Expr:
    """``inner`` over the list of the returns of ``equity``."""
    return _aggregate(_returns(_valid(equity)).implode(), inner)


def _standardised_moment(power: int) -> pl.Expr:
    """Within ``list.eval``: mean((x - mean)^power) / m2^(power / 2), central moments of ddof 0;
    null where m2 is 0."""
    deviation = _X - _X.mean()
    return deviation.pow(power).mean() / deviation.pow(2).mean().replace(0.0, None).pow(power / 2)


def skewness(equity: Union[pl.Expr, str]) -> pl.Expr:
    """Skew of the returns (those of :func:`sharpe`): m3 / m2^1.5, central moments of ddof 0
    (no small-sample correction), as :func:`probabilistic_sharpe` takes it.

    Null with fewer than two returns or returns that do not vary.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 98.0, 99.0]})
        >>> round(df.select(stats.skewness("equity")).item(), 6)
        -1.130769
    """
    return _returns_of(equity, _standardised_moment(3)).alias("skewness")


def kurtosis(equity: Union[pl.Expr, str]) -> pl.Expr:
    """Kurtosis of the returns (those of :func:`sharpe`): m4 / m2^2, central moments of ddof 0.

    Not excess: a normal distribution's is 3 (subtract 3 for the excess kurtosis), as
    :func:`probabilistic_sharpe` and :func:`probabilistic_sharpe_from` take it. Null with fewer
    than two returns or returns that do not vary.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 98.0, 99.0]})
        >>> round(df.select(stats.kurtosis("equity")).item(), 6)
        2.66799
    """
    return _returns_of(equity, _standardised_moment(4)).alias("kurtosis")


def _level(level: Any) -> float:
    value = _number("level", level, positive=False)
    if not 0.0 < value < 1.0:
        raise ValueError(f"level must be above 0 and below 1, got {level!r}")
    return value


def value_at_risk(equity: Union[pl.Expr, str], *, level: float = 0.95) -> pl.Expr:
    """Historical value at risk of the returns (those of :func:`sharpe`), as a return: their
    (1 - ``level``) quantile, interpolated linearly between the two nearest sorted returns (at
    position (n - 1)(1 - level) from 0, as NumPy's and pandas' default quantile).

    A loss is a negative number: a 95% value at risk of -0.02 means one period in twenty loses
    2% or more. Null without a return. Raises ValueError for a ``level`` not between 0 and 1.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 98.0, 99.0]})
        >>> round(df.select(stats.value_at_risk("equity", level=0.9)).item(), 6)
        -0.02551
    """
    q = 1.0 - _level(level)
    return _returns_of(equity, _X.quantile(q, "linear")).alias("value_at_risk")


def expected_shortfall(equity: Union[pl.Expr, str], *, level: float = 0.95) -> pl.Expr:
    """Historical expected shortfall (conditional value at risk) of the returns, as a return:
    the mean of the returns at or below :func:`value_at_risk` at the same ``level``.

    Null without a return. Raises ValueError for a ``level`` not between 0 and 1.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 98.0, 99.0]})
        >>> round(df.select(stats.expected_shortfall("equity", level=0.9)).item(), 6)
        -0.039216
    """
    q = 1.0 - _level(level)
    return _returns_of(equity, _X.filter(_X <= _X.quantile(q, "linear")).mean()).alias("expected_shortfall")


def best_period(equity: Union[pl.Expr, str]) -> pl.Expr:
    """The best single return (those of :func:`sharpe`); null without a return. For the best
    month or year, see :func:`period_returns`.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 98.0, 99.0]})
        >>> round(df.select(stats.best_period("equity")).item(), 6)
        0.014925
    """
    return _returns(_valid(equity)).max().alias("best_period")


def worst_period(equity: Union[pl.Expr, str]) -> pl.Expr:
    """The worst single return (those of :func:`sharpe`); null without a return. For the worst
    month or year, see :func:`period_returns`.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0, 98.0, 99.0]})
        >>> round(df.select(stats.worst_period("equity")).item(), 6)
        -0.039216
    """
    return _returns(_valid(equity)).min().alias("worst_period")


# ---------------------------------------------------------------------------------------------
# Calendar periods

_EVERY = ("1mo", "1y")


def _every(every: Any) -> str:
    if every not in _EVERY:
        raise ValueError(f"every must be one of {', '.join(map(repr, _EVERY))} (a calendar month or year), "
                         f"got {every!r}")
    return every


class _CalendarTime(_Time):
    """A time column cut into calendar periods: a Date or Datetime, in ascending order."""

    def __init__(self, time: Union[pl.Expr, str], every: str):
        super().__init__(time)
        self.every = every

    def _refuse(self, dtype: Any) -> None:
        if not (dtype == pl.Date or dtype == pl.Datetime):
            raise ValueError(f"time column {self.name!r} must be a Date or Datetime, got {dtype}")

    def _judge(self, probe: pl.Series) -> pl.Series:
        self._refuse(probe.struct.field("first").dtype)
        return super()._judge(probe)

    def period(self, t: pl.Expr) -> pl.Expr:
        """The first day of each row's period (in a Datetime's own time zone), as a Date. Made
        by a Python call over the whole column, which checks its type first: Polars would cut
        a column of another type only to fail with a message of its own."""
        return t.map_batches(self._start, return_dtype=pl.Date, is_elementwise=True)

    def _start(self, t: pl.Series) -> pl.Series:
        self._refuse(t.dtype)
        return (t if t.dtype == pl.Date else t.dt.date()).dt.truncate(self.every)


def period_returns(
    equity: Union[pl.Expr, str], *, time: Union[pl.Expr, str], every: str = "1mo"
) -> pl.Expr:
    """The return of each calendar month (``every="1mo"``) or year (``"1y"``): a list of
    structs ``{period, return}``, one per period with a valid row, in time order.

    ``period`` is the period's first day (a Date; a Datetime's periods are those of its own time
    zone). ``return`` is the period's total return: its last valid equity over the last one
    before it (the first period's, over the first valid equity), minus 1, so that the product
    of (1 + return) over the periods is the total return; null when that base is at or below
    zero. For an account above zero it is the compounded return of the period's returns. Rows
    whose equity or time is null are skipped. ``time`` must be a Date or Datetime, ascending
    within each group (else ValueError naming it); ``every`` another value raises ValueError.

    A frame of them is ``.explode("period_returns").unnest("period_returns")``, as
    :func:`calendar_returns` gives, from which the best and worst month follow.

    Example:
        >>> import datetime as dt
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"day": [dt.date(2024, 1, 2), dt.date(2024, 1, 31), dt.date(2024, 2, 15),
        ...                            dt.date(2024, 3, 1), dt.date(2024, 3, 29)],
        ...                    "equity": [100.0, 110.0, 99.0, 100.0, 104.0]})
        >>> df.select(stats.period_returns("equity", time="day")).explode("period_returns").unnest("period_returns")
        shape: (3, 2)
        ┌────────────┬──────────┐
        │ period     ┆ return   │
        │ ---        ┆ ---      │
        │ date       ┆ f64      │
        ╞════════════╪══════════╡
        │ 2024-01-01 ┆ 0.1      │
        │ 2024-02-01 ┆ -0.1     │
        │ 2024-03-01 ┆ 0.050505 │
        └────────────┴──────────┘
    """
    calendar = _CalendarTime(time, _every(every))
    e, t = to_expr(equity), calendar.expr
    kept = e.is_not_null() & t.is_not_null()
    v, period = e.filter(kept), calendar.period(t.filter(kept))
    last = period.ne_missing(period.shift(-1))
    ends = v.filter(last)
    base = ends.shift(1).fill_null(v.first())
    made = pl.struct(period.filter(last).alias("period"), pl.when(base > 0).then(ends / base - 1.0).alias("return"))
    # A list operation between implode and first: see drawdowns.
    return calendar.check(made.implode().list.slice(0).first()).alias("period_returns")


def calendar_returns(
    frame: Union[pl.DataFrame, pl.LazyFrame],
    equity: Union[pl.Expr, str],
    *,
    time: Union[pl.Expr, str],
    every: str = "1mo",
    by: Union[str, typing.Sequence[str], None] = None,
) -> pl.DataFrame:
    """The returns of :func:`period_returns` as a frame: one row per calendar month or year of
    each ``by`` group (groups in the order they first appear), with the group's keys, then
    ``period`` (its first day) and ``return``.

    The best and worst month follow: ``calendar_returns(...).group_by(by).agg(pl.col("return").max())``.

    Example:
        >>> import datetime as dt
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"day": pl.date_range(dt.date(2024, 1, 1), dt.date(2025, 3, 1), "1mo", eager=True)})
        >>> df = df.with_columns(equity=100.0 * 1.01 ** pl.int_range(pl.len()))  # 1% a month
        >>> stats.calendar_returns(df, "equity", time="day", every="1y")  # doctest: +NORMALIZE_WHITESPACE
        shape: (2, 2)
        ┌────────────┬──────────┐
        │ period     ┆ return   │
        │ ---        ┆ ---      │
        │ date       ┆ f64      │
        ╞════════════╪══════════╡
        │ 2024-01-01 ┆ 0.115668 │
        │ 2025-01-01 ┆ 0.030301 │
        └────────────┴──────────┘
    """
    return _listed(frame, period_returns(equity, time=time, every=every), "period_returns", by)


# ---------------------------------------------------------------------------------------------
# Rolling, one value per row

# Polars named a rolling window's least count min_periods, later min_samples.
_MIN_COUNT = "min_samples" if "min_samples" in inspect.signature(pl.Expr.rolling_std).parameters else "min_periods"


def _row_returns(equity: Union[pl.Expr, str]) -> pl.Expr:
    """The returns of :func:`sharpe`, each on the row of its later value: null on a null row and
    where the last valid value before the row is at or below zero (or there is none)."""
    e = to_expr(equity)
    previous = e.fill_null(strategy="forward").shift(1)
    return pl.when(previous > 0).then(e / previous - 1.0)


class _Rolling:
    """Mean and standard deviation (ddof 1) of the returns in each row's window of ``window``
    rows (nulls included, holding no return), given ``least`` returns in it; null otherwise.

    The window's moments are Polars' own rolling ones. Some Polars versions keep a window as
    running sums, whose rounding leaves a trace once other returns have left it: a window whose
    returns are all equal is therefore given a standard deviation of 0 and their value as mean,
    exactly (rather than 1e-10, which would make a Sharpe ratio of noise)."""

    def __init__(self, equity: Union[pl.Expr, str], window: Any, min_periods: Any):
        window = _whole("window", window, 2)
        least = window if min_periods is None else _whole("min_periods", min_periods, 2)
        if least > window:
            raise ValueError(f"min_periods must be at most window ({window}), got {min_periods!r}")
        r = _row_returns(equity)
        counts = {_MIN_COUNT: least}
        low = r.rolling_min(window, **counts)
        flat = low == r.rolling_max(window, **counts)
        self.mean = pl.when(flat).then(low).otherwise(r.rolling_mean(window, **counts))
        self.std = pl.when(flat).then(0.0).otherwise(r.rolling_std(window, **counts))


def rolling_volatility(
    equity: Union[pl.Expr, str],
    *,
    window: int,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    min_periods: Optional[int] = None,
) -> pl.Expr:
    """Annualised volatility over a trailing window, one value per row: std(r, ddof=1) of the
    returns in the last ``window`` rows * sqrt(periods_per_year).

    A row's return is that of :func:`sharpe` ending on it (the first valid row, a null row and
    one after a value at or below zero have none). A value needs ``min_periods`` returns in the
    window (default ``window``, so the first ``window`` rows are null); a null row in the window
    counts as a row without a return. A year is as for :func:`volatility`, from
    ``periods_per_year`` or the whole column's (or group's) ``time``. Use ``.over(...)`` per
    instrument. Raises ValueError for a ``window`` or ``min_periods`` below 2, a
    ``min_periods`` above ``window``, or neither ``time`` nor ``periods_per_year``.

    Precision: the window's standard deviation is Polars' ``rolling_std``. Where the returns'
    mean is large against their spread (an account growing at a steady 0.1% a period, give or
    take 0.004%) the running sums older Polars versions keep lose digits: on Polars 1.0 such a
    window's deviation can be off in the fifth significant digit. A window of equal returns is
    0 exactly.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.0, 102.0, 103.0, 103.0]})
        >>> volatility = stats.rolling_volatility("equity", window=3, periods_per_year=252)
        >>> df.select(volatility).to_series().round(4).to_list()
        [None, None, None, 0.2416, 0.2413, 0.1588]
    """
    periods_per_year = _optional("periods_per_year", periods_per_year)
    _need_year("rolling_volatility", time, periods_per_year)
    rolling = _Rolling(equity, window, min_periods)
    year = _equity_year(equity, time, periods_per_year)
    return year.check(rolling.std * year.root).alias("rolling_volatility")


def rolling_sharpe(
    equity: Union[pl.Expr, str],
    *,
    window: int,
    time: Union[pl.Expr, str, None] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
    min_periods: Optional[int] = None,
) -> pl.Expr:
    """Annualised Sharpe ratio over a trailing window, one value per row: mean(r - rf) / std(r,
    ddof=1) of the returns in the last ``window`` rows * sqrt(periods_per_year).

    The returns, the window and the year are those of :func:`rolling_volatility`; rf =
    ``risk_free`` (annual) / periods_per_year. Null where the window's returns do not vary. Use
    ``.over(...)`` per instrument. Raises ValueError as :func:`rolling_volatility` does.

    Example:
        >>> import polars as pl
        >>> from kestrel import stats
        >>> df = pl.DataFrame({"equity": [100.0, 101.0, 100.0, 102.0, 103.0, 103.0]})
        >>> sharpe = stats.rolling_sharpe("equity", window=3, periods_per_year=252)
        >>> df.select(sharpe).to_series().round(4).to_list()
        [None, None, None, 6.9872, 6.9285, 15.7697]
    """
    periods_per_year = _optional("periods_per_year", periods_per_year)
    risk_free = _number("risk_free", risk_free, positive=False)
    _need_year("rolling_sharpe", time, periods_per_year)
    rolling = _Rolling(equity, window, min_periods)
    year = _equity_year(equity, time, periods_per_year)
    rf = risk_free / year.per_year if risk_free else 0.0
    return year.check((rolling.mean - rf) / rolling.std.replace(0.0, None) * year.root).alias("rolling_sharpe")


def _show_types() -> None:
    """help() shows each statistic's types written out (``pl.Expr | str``), as it does the
    plugin expressions': the annotations are postponed, and would print as quoted strings."""
    for name in __all__:
        function = globals()[name]
        function.__signature__ = readable_signature(inspect.signature(function), typing.get_type_hints(function))


_show_types()
