"""The research pipelines that run in one process: a strategy's bars, equity and trades
(:class:`StrategyPipeline`), and a parameter sweep (:class:`SweepPipeline`), for one instrument's
frame or, with ``over``, for a frame of many.

The backtest command runs them on a file of prices, and :func:`kestrel.scale.run` runs them per
symbol on a Ray cluster (any function of one symbol's frame will do there; these are the common
ones). Importing this module does not import Ray.
"""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

import polars as pl

from . import stats
from ._cli import require_numbers
from .accounts import calc_future_ret
from .strategies import strategy_named
from .sweeps import _check_grid, _Grid, sweep
from .trades import to_trades

DEFAULT_ACCOUNT: Dict[str, Any] = {
    "init_cash": 1_000_000,
    "multiplier": 1.0,
    "leverage": 1.0,
    "slippage": 0.0,
    "c_rate": 0.0,
    "blowup": True,
    "commission_type": "pct",
}


class StrategyPipeline:
    """Bars -> a strategy's signal -> positions held from the next bar -> equity -> trades.

    For one symbol's bars, sorted by ``time`` (a stable sort, so equal times keep their order):

    - ``signal``: the strategy ``kestrel.<strategy>(drive, **strategy_kwargs)``, decided at a
      bar's close;
    - ``pos``: the signal of the previous bar (0.0 on the first), traded at this bar's open;
    - ``equity``: ``kestrel.calc_future_ret("pos", open, close, **account)``;
    - ``drawdown``: ``equity / running peak of equity - 1`` (0.0 at a peak, negative below);
    - trades: ``kestrel.to_trades("pos", time, open)``, filled at the open.

    Calling the pipeline on one symbol's frame returns ``{"bars": ..., "trades": ..., "summary":
    ...}``; the summary row holds ``final_equity`` (the last non-null equity), ``total_return``
    (``final_equity / init_cash - 1``), ``max_drawdown`` (``kestrel.stats.max_drawdown``, the
    least drawdown) and ``trades`` (their number). :meth:`over` computes the same tables for a
    frame of many symbols in one process, with ``.over(symbol)``; the results are identical, bit
    for bit.

    Any kestrel strategy plugs in by name (``"boll"`` ...) with its keywords, which are checked
    when the pipeline is built. ``drive`` is the column the strategy reads (a price, or a score
    column for ``fix_time`` or ``prob_threshold``); ``account`` overrides the keywords of
    ``calc_future_ret`` (default: 1,000,000 cash, multiplier 1, leverage 1, no costs, blow-up on,
    positions as fractions of equity).
    """

    def __init__(
        self,
        strategy: str,
        strategy_kwargs: Optional[Mapping[str, Any]] = None,
        *,
        account: Optional[Mapping[str, Any]] = None,
        drive: Union[str, pl.Expr] = "close",
        time: str = "time",
        open: str = "open",
        close: str = "close",
    ) -> None:
        strategy_named(strategy)
        self.strategy = strategy
        self.strategy_kwargs = dict(strategy_kwargs or {})
        self.account = {**DEFAULT_ACCOUNT, **(account or {})}
        self.drive, self.time, self.open, self.close = drive, time, open, close
        # Built once here so that a wrong keyword fails now, not in every task.
        for name, build in ((strategy, self._signal), ("calc_future_ret", self._equity)):
            try:
                build()
            except (TypeError, ValueError) as error:
                raise type(error)(f"{name}: {error}") from error

    def __repr__(self) -> str:
        return f"StrategyPipeline({self.strategy!r}, {self.strategy_kwargs!r}, account={self.account!r})"

    def _signal(self) -> pl.Expr:
        return strategy_named(self.strategy)(self.drive, **self.strategy_kwargs).alias("signal")

    def _equity(self) -> pl.Expr:
        return calc_future_ret("pos", self.open, self.close, **self.account).alias("equity")

    def _trade(self) -> pl.Expr:
        return to_trades("pos", self.time, self.open).alias("trade")

    def _summary(self) -> List[pl.Expr]:
        return [
            pl.col("equity").drop_nulls().last().alias("final_equity"),
            stats.max_drawdown("equity"),
            self._trade().len().cast(pl.Int64).alias("trades"),
        ]

    def _finish(self, summary: pl.DataFrame, *first: str) -> pl.DataFrame:
        # The total return is divided here, value by value, as kestrel.stats.total_return(equity,
        # initial=init_cash) divides one symbol's rows: per group (in `over`) Polars divides a
        # column by a literal as a multiplication by its reciprocal, which can differ in the
        # last bit, and the per-symbol and one-process summaries must agree bit for bit.
        cash = float(self.account["init_cash"])
        total_return = pl.Series(
            "total_return", [None if f is None else f / cash - 1.0 for f in summary["final_equity"]], dtype=pl.Float64
        )
        columns = [*first, "final_equity", "total_return", "max_drawdown", "trades"]
        return summary.with_columns(total_return).select(columns)

    @staticmethod
    def _drawdown(peak: pl.Expr) -> pl.Expr:
        return (pl.col("equity") / peak - 1.0).alias("drawdown")

    def bars(self, frame: pl.DataFrame, symbol: Optional[str] = None) -> pl.DataFrame:
        """The bars sorted by time (by ``symbol``, then time, when given) with the columns
        ``signal``, ``pos``, ``equity`` and ``drawdown`` added, each computed per symbol.

        Raises ValueError when a price column (``drive``, ``open``, ``close``) is not numeric,
        naming the column and its first value that is not a number."""
        require_numbers(frame, (self.drive, self.open, self.close), by=symbol)

        def per_symbol(expr: pl.Expr) -> pl.Expr:
            return expr if symbol is None else expr.over(symbol)

        keys = [self.time] if symbol is None else [symbol, self.time]
        return (
            frame.sort(keys, maintain_order=True)
            .with_columns(per_symbol(self._signal()))
            .with_columns(pos=per_symbol(pl.col("signal").shift(1, fill_value=0.0)))
            .with_columns(per_symbol(self._equity()))
            .with_columns(self._drawdown(per_symbol(pl.col("equity").cum_max())))
        )

    def __call__(self, frame: pl.DataFrame) -> Dict[str, pl.DataFrame]:
        bars = self.bars(frame)
        trades = bars.select(self._trade()).unnest("trade")
        summary = self._finish(bars.select(self._summary()))
        return {"bars": bars, "trades": trades, "summary": summary}

    def over(self, frame: pl.DataFrame, symbol: str = "symbol") -> Dict[str, pl.DataFrame]:
        """The same tables for a frame of many symbols, in one process: ``bars`` (sorted by
        symbol, then time), ``trades`` (with the symbol as the last column) and ``summary`` (one
        row per symbol)."""
        bars = self.bars(frame, symbol)
        per_symbol = bars.group_by(symbol, maintain_order=True).agg(self._trade())
        trades = (
            per_symbol.filter(pl.col("trade").list.len() > 0)
            .explode("trade")
            .unnest("trade")
            .select(pl.exclude(symbol), pl.col(symbol))
        )
        summary = self._finish(bars.group_by(symbol, maintain_order=True).agg(self._summary()), symbol)
        return {"bars": bars, "trades": trades, "summary": summary}


class SweepPipeline:
    """A parameter sweep per symbol: :func:`kestrel.sweep` over one symbol's bars, sorted by
    ``time`` (a stable sort), with the strategy on ``price``.

    Calling the pipeline on one symbol's frame returns ``{"sweep": ..., "summary": ...}``: the
    sweep's table (one row per combination, in grid order) and a summary row holding the number
    of ``combinations``. Under :func:`kestrel.scale.run` each symbol's grid is one task, and the tables read
    back as one with ``pl.read_parquet("output/sweep", hive_partitioning=True)``. :meth:`over`
    sweeps a frame of many symbols in one process (``by`` the symbol); the results are identical,
    bit for bit.

    The grid and the keywords are those of :func:`kestrel.sweep` (``account`` overrides the
    defaults of :class:`StrategyPipeline`); they are checked when the pipeline is built, so that a
    wrong keyword fails before a cluster starts rather than in every task.
    """

    def __init__(
        self,
        strategy: str,
        grid: Union[Mapping[str, Sequence[Any]], Sequence[Mapping[str, Any]]],
        *,
        account: Optional[Mapping[str, Any]] = None,
        price: str = "close",
        time: str = "time",
        open: str = "open",
        close: str = "close",
        periods_per_year: Optional[float] = None,
        risk_free: float = 0.0,
    ) -> None:
        build = strategy_named(strategy)
        self.strategy, self.grid = strategy, grid
        self.account = {**DEFAULT_ACCOUNT, **(account or {})}
        self.price, self.time, self.open, self.close = price, time, open, close
        self.periods_per_year, self.risk_free = periods_per_year, risk_free
        # The grid checked here, as the sweep checks it (each distinct value once, the strategy's
        # own checks per distinct set of the keywords they relate; no data is read), so that a
        # wrong keyword fails with the single function's message before a cluster starts.
        _check_grid(build, (price,), _Grid(grid))
        calc_future_ret("pos", open, close, **self.account)
        stats.summary("equity", pos="pos", time=time, periods_per_year=periods_per_year, risk_free=risk_free)

    def __repr__(self) -> str:
        return f"SweepPipeline({self.strategy!r}, {self.grid!r}, account={self.account!r})"

    def _sweep(self, frame: pl.DataFrame, by: Optional[str] = None) -> pl.DataFrame:
        require_numbers(frame, (self.price, self.open, self.close), by=by)
        keys = [self.time] if by is None else [by, self.time]
        return sweep(
            frame.sort(keys, maintain_order=True), self.strategy, self.grid, price=self.price, open=self.open,
            close=self.close, account=self.account, by=by, time=self.time, periods_per_year=self.periods_per_year,
            risk_free=self.risk_free, progress=False,
        )

    def __call__(self, frame: pl.DataFrame) -> Dict[str, pl.DataFrame]:
        table = self._sweep(frame)
        return {"sweep": table, "summary": pl.DataFrame({"combinations": [table.height]})}

    def over(self, frame: pl.DataFrame, symbol: str = "symbol") -> Dict[str, pl.DataFrame]:
        """The same tables for a frame of many symbols, in one process: ``sweep`` (by symbol, the
        symbol as the first column) and ``summary`` (one row per symbol)."""
        table = self._sweep(frame, symbol)
        summary = table.group_by(symbol, maintain_order=True).agg(pl.len().cast(pl.Int64).alias("combinations"))
        return {"sweep": table, "summary": summary}
