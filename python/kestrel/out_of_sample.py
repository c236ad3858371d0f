"""Out-of-sample judgement of a parameter grid: walk-forward analysis and the probability of
backtest overfitting.

Both run the grid as :func:`kestrel.sweep` does, in one native pass per instrument, each
combination over the whole history (its indicators warm, exactly as the single expressions):
the pass cuts every path into segments at the windows' edges and keeps, per combination and
segment, the sums a window's statistics need (``kestrel._windows``), never a matrix of
combinations x rows. The statistics of a window are those of ``kestrel.stats.summary`` on the
path's rows in the window: its first equity value is the initial value and only the returns within
the window count.
"""

from __future__ import annotations

import inspect
import itertools
import math
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import polars as pl

from . import stats
from ._optional import numpy
from ._windows import WINDOW_STATISTICS, Moments, Records, Windows, segment_of
from .sweeps import Grid, _grid_columns, _Plan, _Progress

Length = Union[int, str]

# The most splits a cross-validation may have: C(22, 11) = 705,432; C(24, 12) is 2.7 million,
# each of which ranks every combination twice.
MAX_SPLITS = 1_000_000

METRICS = ("sharpe", "sortino", "mean")

_DURATION = re.compile(r"(\d+)([a-z]+)")


@dataclass
class _Fold:
    """One fold's windows as rows of an instrument (end exclusive) and as they are reported."""

    train: Tuple[int, int]
    test: Tuple[int, int]
    bounds: Tuple[Any, Any, Any, Any]  # train_start, train_end, test_start, test_end


def _length(name: str, value: Any) -> Length:
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"{name} must be a number of rows (int) or a duration such as '2y', got "
                        f"{type(value).__name__}")
    if isinstance(value, int):
        if value < 1:
            raise ValueError(f"{name} must be at least 1 row, got {value}")
        return value
    if not _DURATION.fullmatch(value) and not re.fullmatch(r"(\d+[a-z]+)+", value):
        raise ValueError(f"{name} must be a duration such as '2y', '6mo' or '30d', got {value!r}")
    if all(int(n) == 0 for n, _ in _DURATION.findall(value)):
        raise ValueError(f"{name} must be a duration above zero, got {value!r}")
    return value


def _times(duration: str, k: int) -> str:
    """``duration`` taken ``k`` times ('6mo', 3 -> '18mo')."""
    return "".join(f"{int(n) * k}{unit}" for n, unit in _DURATION.findall(duration)) or "0ns"


def _row_folds(rows: int, train: int, test: int, step: int, anchored: bool) -> List[_Fold]:
    folds = []
    k = 0
    while k * step + train < rows:
        start = k * step
        tr = (0 if anchored else start, start + train)
        te = (start + train, min(start + train + test, rows))
        folds.append(_Fold(tr, te, (*tr, *te)))
        k += 1
    return folds


def _time_folds(time: pl.Series, train: str, test: str, step: str, anchored: bool) -> List[_Fold]:
    if time.null_count():
        raise ValueError(f"time column {time.name!r} has nulls: windows given as durations need every row's time")
    first, last = time[0], time[-1]
    origin = pl.Series([first], dtype=time.dtype)
    folds = []
    k = 0
    while True:
        start = origin.dt.offset_by(_times(step, k))
        train_end = start.dt.offset_by(train)
        test_end = train_end.dt.offset_by(test)
        if train_end[0] > last:
            break
        train_start = origin if anchored else start
        edges = [int(time.search_sorted(s[0], side="left")) for s in (train_start, train_end, test_end)]
        k += 1
        if edges[1] > edges[0] and edges[2] > edges[1]:
            folds.append(_Fold((edges[0], edges[1]), (edges[1], edges[2]),
                               (train_start[0], train_end[0], train_end[0], test_end[0])))
        if k > time.len() + 1:  # a step that moves no row forward cannot end
            break
    return folds


class _Analysis:
    """The checked arguments of walk_forward / overfitting and their one pass per instrument."""

    def __init__(self, frame: Any, strategy: str, grid: Grid, *, price: str, open: str, close: str,
                 account: Mapping[str, Any], by: Optional[str], time: Optional[str], periods_per_year: Optional[float],
                 risk_free: float, progress: bool):
        numpy()
        self.plan = _Plan(frame, strategy, grid, price=price, open=open, close=close, account=account, by=by,
                          time=time, periods_per_year=periods_per_year, risk_free=risk_free)
        self.by, self.time = by, time
        self.periods_per_year, self.risk_free = periods_per_year, risk_free
        self.progress = progress

    def records(self, cuts_of: Any) -> List[Tuple[pl.DataFrame, Any, Records]]:
        """For each instrument: its rows, what ``cuts_of(part)`` returns (the cuts first), and the
        records of every combination with the path cut there."""
        plan = self.plan
        bar = _Progress(plan.grid.n * len(plan.parts), self.progress)
        done = 0
        out = []

        def advance(count: int) -> None:
            nonlocal done
            done += count
            bar.update(done)

        try:
            for part in plan.parts:
                plan_of_part = cuts_of(part)
                got = plan.run_segments(part, plan_of_part[0], advance)
                times = part[self.time] if self.time is not None else None
                out.append((part, plan_of_part, Records.from_column(got["segments"], times)))
        finally:
            bar.close()
        return out

    def windows(self, records: Records) -> Windows:
        return Windows(records, periods_per_year=self.periods_per_year, risk_free=self.risk_free)

    def instrument(self, part: pl.DataFrame) -> Any:
        return part[self.by][0] if self.by is not None else None


def _best(values: "numpy.ndarray") -> int:
    """The first combination with the highest value; an undefined (NaN) value ranks below every
    defined one."""
    np = numpy()
    defined = ~np.isnan(values)
    if not defined.any():
        return 0
    return int(np.argmax(np.where(defined, values, -np.inf)))


def _rank(values: "numpy.ndarray", chosen: "numpy.ndarray") -> "numpy.ndarray":
    """For each row of ``values`` (splits or folds x combinations), the rank of combination
    ``chosen`` of that row: 1 for the worst, N for the best; undefined values rank below every
    defined one, and of equal values the earlier combination ranks higher."""
    np = numpy()
    rows = np.arange(values.shape[0])
    mine = values[rows, chosen][:, None]
    later = np.arange(values.shape[1])[None, :] > chosen[:, None]
    nan = np.isnan(values)
    mine_nan = np.isnan(mine)
    below = np.where(mine_nan, nan & later, nan | (values < mine) | ((values == mine) & later))
    return 1 + below.sum(axis=1)


def _psr(sharpe: float, periods: float, skew: float, kurtosis: float, benchmark: float) -> Optional[float]:
    """The probabilistic Sharpe ratio, None where any ingredient is undefined."""
    if not all(math.isfinite(x) for x in (sharpe, periods, skew, kurtosis, benchmark)) or periods < 2:
        return None
    variance = stats._sharpe_variance(sharpe, skew, kurtosis)
    if not variance > 0.0:
        return None
    return stats._norm_cdf((sharpe - benchmark) * math.sqrt(periods - 1.0) / math.sqrt(variance))


def deflation(moments: Moments, trials: int) -> Tuple["numpy.ndarray", float]:
    """Every combination's per-period Sharpe ratio and the expected best of ``trials`` such ratios
    by chance (the deflated ratio's benchmark), from the variance (ddof 0) of the defined ones."""
    np = numpy()
    sharpe = moments.sharpe()
    defined = sharpe[~np.isnan(sharpe)]
    variance = float(np.var(defined)) if defined.size else 0.0
    return sharpe, stats.expected_max_sharpe(trials, variance)


def _check_select(name: str, value: str, allowed: Sequence[str], time: Optional[str],
                  periods_per_year: Optional[float], risk_free: float) -> None:
    if value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(allowed)}, got {value!r}")
    if value == "sortino" and risk_free != 0.0 and periods_per_year is None:
        raise ValueError(f"{name}='sortino' with a risk-free rate needs periods_per_year: the years from the time "
                         "column differ from window to window, and so would the rate its shortfall is taken below")


def _folds_plan(train: Length, test: Length, step: Optional[Length], anchored: bool, time: Optional[str]) -> Any:
    train, test = _length("train", train), _length("test", test)
    step = test if step is None else _length("step", step)
    kinds = {type(train), type(test), type(step)}
    if len(kinds) > 1:
        raise ValueError("train, test and step must all be numbers of rows or all be durations")
    if isinstance(train, str) and time is None:
        raise ValueError("windows given as durations need the time column: pass time=")

    def folds_of(part: pl.DataFrame, time_column: Optional[str]) -> List[_Fold]:
        if isinstance(train, int):
            return _row_folds(part.height, train, test, step, anchored)  # type: ignore[arg-type]
        return _time_folds(part[time_column], train, test, step, anchored)  # type: ignore[arg-type]

    return folds_of


def _cuts(folds: Sequence[_Fold], rows: int) -> List[int]:
    edges = {e for f in folds for e in (*f.train, *f.test)}
    return sorted(e for e in edges if 0 < e < rows)


@dataclass
class _Choice:
    """One fold's choice on one instrument."""

    instrument: Any
    fold: int
    windows: _Fold
    combo: int
    train_score: float
    train_dsr: Optional[float]
    test_rank: int


def _choose(analysis: _Analysis, folds_of: Any, select: str) -> Tuple[List[_Choice], Dict[Any, List[_Fold]]]:
    np = numpy()
    n = analysis.plan.grid.n
    choices: List[_Choice] = []
    folds_by: Dict[Any, List[_Fold]] = {}

    def cuts_of(part: pl.DataFrame) -> Tuple[List[int], List[_Fold]]:
        folds = folds_of(part, analysis.time)
        return _cuts(folds, part.height), folds

    for part, (cuts, folds), records in analysis.records(cuts_of):
        windows = analysis.windows(records)
        instrument = analysis.instrument(part)
        folds_by[instrument] = folds
        test_values = []
        picked = []
        for k, fold in enumerate(folds):
            a, b = segment_of(cuts, fold.train[0]), segment_of(cuts, fold.train[1] - 1) + 1
            train = windows.statistics(a, b, [select])[select]
            combo = _best(train)
            moments = windows.moments(a, b)
            sharpe, benchmark = deflation(moments, n)
            skew, kurtosis = moments.shape()
            dsr = _psr(float(sharpe[combo]), float(moments.n[combo]), float(skew[combo]), float(kurtosis[combo]),
                       benchmark)
            c, d = segment_of(cuts, fold.test[0]), segment_of(cuts, fold.test[1] - 1) + 1
            test_values.append(windows.statistics(c, d, [select])[select])
            picked.append(combo)
            choices.append(_Choice(instrument, k, fold, combo, float(train[combo]), dsr, 0))
        if folds:
            ranks = _rank(np.vstack(test_values), np.array(picked))
            for choice, rank in zip(choices[len(choices) - len(folds):], ranks):
                # _rank counts from the worst; the table counts from the best.
                choice.test_rank = int(n + 1 - rank)
    return choices, folds_by


def _chosen_paths(analysis: _Analysis, choices: Sequence[_Choice]) -> pl.DataFrame:
    """The positions p<i> and equity e<i> of every chosen combination i over the whole frame."""
    chosen = sorted({c.combo for c in choices})
    return analysis.plan.run(chosen).collect() if chosen else analysis.plan.frame


def _parts_of(analysis: _Analysis, wide: pl.DataFrame) -> Dict[Any, pl.DataFrame]:
    if analysis.by is None:
        return {None: wide}
    return {part[analysis.by][0]: part for part in wide.partition_by(analysis.by, maintain_order=True)}


def _walk(frame: Any, strategy: str, grid: Grid, *, train: Length, test: Length, step: Optional[Length],
          anchored: bool, select: str, time: Optional[str], periods_per_year: Optional[float], risk_free: float,
          **data: Any) -> Tuple[_Analysis, List[_Choice]]:
    """The checked analysis of a walk forward and its choice per fold."""
    analysis = _Analysis(frame, strategy, grid, time=time, periods_per_year=periods_per_year, risk_free=risk_free,
                         **data)
    _check_select("select", select, WINDOW_STATISTICS, time, periods_per_year, risk_free)
    if not isinstance(anchored, bool):
        raise TypeError(f"anchored must be a bool, got {type(anchored).__name__}")
    return analysis, _choose(analysis, _folds_plan(train, test, step, anchored, time), select)[0]


def walk_forward(
    frame: pl.DataFrame,
    strategy: str,
    grid: Grid,
    *,
    price: str,
    open: str,
    close: str,
    account: Mapping[str, Any],
    train: Length,
    test: Length,
    step: Optional[Length] = None,
    anchored: bool = False,
    select: str = "sharpe",
    by: Optional[str] = None,
    time: Optional[str] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
    progress: bool = True,
) -> pl.DataFrame:
    """Walk-forward analysis of a parameter grid: on each training window the combination with the
    highest ``select`` statistic is chosen, then judged on the test window that follows.

    Fold k trains on rows [k*step, k*step + train) (``anchored``: [0, k*step + train)) and tests on
    [k*step + train, k*step + train + test); ``step`` defaults to ``test``; folds go on while a
    test window has a row (the last may be shorter). With ``time``, ``train``, ``test`` and
    ``step`` may instead be Polars durations ("2y", "6mo", "30d") counted from the first row's time
    (a fold whose windows hold no row is left out). Every combination runs over the whole history
    (per instrument with ``by``), exactly as :func:`kestrel.sweep` runs it; a window's statistics
    are ``kestrel.stats.summary`` of the path's rows in the window, its first equity value the
    initial value.

    Args:
        frame, strategy, grid, price, open, close, account, by, time, periods_per_year, risk_free,
            progress: as for :func:`kestrel.sweep`.
        train, test, step: the windows' lengths: rows (int), or durations with ``time``.
        anchored: every training window starts at the first row.
        select: the statistic of ``kestrel.stats.summary`` that chooses (the highest wins; an
            undefined value ranks below every defined one; of equal values the earlier combination
            in grid order wins). Any but max_drawdown_duration.

    Returns:
        One row per fold (per instrument first with ``by``): ``fold``; ``train_start``,
        ``train_end``, ``test_start``, ``test_end`` (row numbers within the instrument, end
        exclusive; with durations, the windows' edges as times); the chosen combination's grid
        keywords; ``train_score`` (its ``select`` on the training window); ``train_dsr`` (its
        deflated Sharpe ratio there: the per-period Sharpe ratio of its returns against the best
        expected by chance of the grid's combinations, whose variance is that of all the
        combinations' per-period Sharpe ratios on the window); the test window's summary columns
        prefixed ``test_``; ``test_rank`` (1 = the best of all combinations on the test window by
        ``select``).

    Speed and memory: one native pass per instrument, as :func:`kestrel.sweep` (about the same
    time), holding a few hundred bytes per combination and window edge besides the sweep's own;
    then the chosen combinations' paths once.

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.read_csv("data/orcl-1995-2014.csv").with_columns(pl.col("Close").alias("price"))
        >>> account = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0,
        ...                blowup=True, commission_type="pct")
        >>> grid = {"params": [(w, k, 0.0, None) for w in (10, 20, 40) for k in (1.0, 2.0)],
        ...         "delay_open": [False], "zscore": [True]}
        >>> folds = kestrel.walk_forward(bars, "boll", grid, price="Close", open="Open", close="Close",
        ...                              account=account, train=1000, test=500, periods_per_year=252,
        ...                              progress=False)
        >>> folds.height, folds["test_start"].to_list()[:3]
        (9, [1000, 1500, 2000])
    """
    analysis, choices = _walk(frame, strategy, grid, price=price, open=open, close=close, account=account,
                              train=train, test=test, step=step, anchored=anchored, select=select, by=by, time=time,
                              periods_per_year=periods_per_year, risk_free=risk_free, progress=progress)
    parts = _parts_of(analysis, _chosen_paths(analysis, choices))
    year = dict(time=time, periods_per_year=periods_per_year, risk_free=risk_free)
    queries = []
    for c in choices:
        part = parts[c.instrument]
        t0, t1 = c.windows.test
        queries.append(part.lazy().slice(t0, t1 - t0)
                       .select(stats.summary(f"e{c.combo}", pos=f"p{c.combo}", **year)))
    summaries = pl.concat(pl.collect_all(queries), how="vertical") if queries else None
    names = list(stats.SUMMARY_STATISTICS)
    columns: List[pl.Series] = []
    if by is not None:
        columns.append(pl.Series(by, [c.instrument for c in choices], dtype=analysis.plan.frame.schema[by]))
    columns.append(pl.Series("fold", [c.fold for c in choices], dtype=pl.Int64))
    bounds = list(zip(*(c.windows.bounds for c in choices))) or [[], [], [], []]
    edge_type = pl.Int64 if (not choices or isinstance(choices[0].windows.bounds[0], int)) else \
        analysis.plan.frame.schema[time]
    for name, values in zip(("train_start", "train_end", "test_start", "test_end"), bounds):
        columns.append(pl.Series(name, list(values), dtype=edge_type))
    columns += _grid_columns(analysis.plan.grid, pl.Series([c.combo for c in choices], dtype=pl.UInt32))
    columns.append(pl.Series("train_score", [c.train_score for c in choices], dtype=pl.Float64).fill_nan(None))
    columns.append(pl.Series("train_dsr", [c.train_dsr for c in choices], dtype=pl.Float64))
    for name in names:
        values = summaries[name] if summaries is not None else pl.Series(name, [], dtype=pl.Float64)
        columns.append(values.alias(f"test_{name}"))
    columns.append(pl.Series("test_rank", [c.test_rank for c in choices], dtype=pl.Int64))
    return pl.DataFrame(columns)


def walk_forward_paths(*args: Any, **kwargs: Any) -> pl.DataFrame:
    """The stitched out-of-sample path of :func:`walk_forward` (same arguments), one row per row
    of ``frame`` in its order: ``fold`` (the fold whose test window holds the row: the latest
    where windows overlap; null before the first test window and between windows), ``pos`` (the
    held position of that fold's chosen combination, as :func:`kestrel.sweeps.paths` gives it;
    0.0 where ``fold`` is null) and ``equity`` (``pos`` replayed once by
    ``kestrel.calc_future_ret`` with ``account``, per instrument, so that a switch between
    combinations is traded and charged like any other change). ``by`` comes first when given."""
    import kestrel

    given = _WALK_FORWARD.bind(*args, **kwargs)
    given.apply_defaults()
    a = given.arguments
    by, open, close = a["by"], a["open"], a["close"]
    analysis, choices = _walk(**a)
    wide = _chosen_paths(analysis, choices).with_row_index("_row")
    parts = _parts_of(analysis, wide)
    pieces = []
    for instrument, part in parts.items():
        fold = [None] * part.height
        combo: List[Optional[int]] = [None] * part.height
        for c in choices:
            if c.instrument != instrument:
                continue
            for row in range(*c.windows.test):
                fold[row], combo[row] = c.fold, c.combo
        used = sorted({i for i in combo if i is not None})
        chosen = pl.col("_chosen")
        pos = pl.coalesce(*(pl.when(chosen == i).then(pl.col(f"p{i}")) for i in used), pl.lit(0.0))
        pieces.append(part.with_columns(pl.Series("_chosen", combo, dtype=pl.Int64))
                      .select("_row", *([by] if by else []), open, close,
                              pl.Series("fold", fold, dtype=pl.Int64), pos.alias("pos")))
    out = pl.concat(pieces, how="vertical").sort("_row")
    equity = kestrel.calc_future_ret(pl.col("pos"), pl.col(open), pl.col(close), **analysis.plan.account)
    out = out.with_columns((equity if by is None else equity.over(by)).alias("equity"))
    return out.select(*([by] if by else []), "fold", "pos", "equity")


# walk_forward_paths takes walk_forward's arguments, which help() shows.
_WALK_FORWARD = inspect.signature(walk_forward)
walk_forward_paths.__signature__ = _WALK_FORWARD.replace(return_annotation=pl.DataFrame)  # type: ignore[attr-defined]


def _blocks(returns: int, blocks: int) -> List[int]:
    """The cuts that split ``returns`` returns (return j ends on row j + 1) into ``blocks``
    contiguous blocks, the first ``returns mod blocks`` one longer: block b's returns end on rows
    [cuts[b - 1], cuts[b]) (from row 1; to the last row)."""
    size, extra = divmod(returns, blocks)
    cuts, end = [], 0
    for b in range(blocks - 1):
        end += size + (1 if b < extra else 0)
        cuts.append(end + 1)
    return cuts


def _block_moments(windows: Windows, blocks: int) -> List[Moments]:
    """Each block's moments: its segment's returns and the return that joins it to the block
    before."""
    return [windows.moments(b, b + 1, lead_in=True) for b in range(blocks)]


def overfitting(
    frame: pl.DataFrame,
    strategy: str,
    grid: Grid,
    *,
    price: str,
    open: str,
    close: str,
    account: Mapping[str, Any],
    blocks: int = 16,
    metric: str = "sharpe",
    by: Optional[str] = None,
    time: Optional[str] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
    progress: bool = True,
) -> Dict[str, Any]:
    """The probability of backtest overfitting of a grid, by combinatorially symmetric
    cross-validation.

    Each combination's returns (one per consecutive pair of rows, as the statistics define them;
    a return is placed by the row it ends on) are split into ``blocks`` contiguous blocks of
    equal size (with R returns, the first R mod S one return longer). For each of the
    C(S, S/2) choices of in-sample blocks (in the order of ``itertools.combinations(range(S),
    S // 2)``), every combination's ``metric`` is taken on the in-sample returns and on the rest
    (per period, not annualised); the in-sample best (the highest; an undefined metric ranks below
    every defined one; of equal ones the earlier combination in grid order ranks higher, in and out
    of sample alike) has out-of-sample rank r (1 = worst ... N = best), w = r / (N + 1) and logit
    ln(w / (1 - w)).

    Args:
        frame, strategy, grid, price, open, close, account, by, time, periods_per_year, risk_free,
            progress: as for :func:`kestrel.sweep`.
        blocks: S, even, from 4 to 32, with C(S, S/2) at most MAX_SPLITS (S <= 22).
        metric: "sharpe" (the mean return less the per-period risk-free rate, over the standard
            deviation, ddof 1), "sortino" (over the root mean square shortfall below that rate)
            or "mean" (the mean return). The per-period risk-free rate is ``risk_free`` over the
            periods per year (``periods_per_year``, or the returns per year of the whole history).

    Returns:
        A dict: ``pbo`` (the share of splits with a logit <= 0), ``logits`` (one per split, in
        order), ``slope`` and ``intercept`` (the least-squares line of the chosen combinations'
        out-of-sample metric on their in-sample metric, over the splits where both are defined),
        ``prob_oos_loss`` (the share of splits whose choice has an out-of-sample metric below 0),
        ``splits`` and ``combinations``. With ``by``: a dict of such dicts, per instrument in order
        of first appearance.

    Example:
        >>> import polars as pl
        >>> import kestrel
        >>> bars = pl.read_csv("data/orcl-1995-2014.csv")
        >>> account = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0,
        ...                blowup=True, commission_type="pct")
        >>> grid = {"params": [(w, k, 0.0, None) for w in (10, 20, 40) for k in (1.0, 2.0)],
        ...         "delay_open": [False], "zscore": [True]}
        >>> result = kestrel.overfitting(bars, "boll", grid, price="Close", open="Open", close="Close",
        ...                              account=account, blocks=8, periods_per_year=252, progress=False)
        >>> len(result["logits"]), 0.0 <= result["pbo"] <= 1.0
        (70, True)
    """
    np = numpy()
    if isinstance(blocks, bool) or not isinstance(blocks, int):
        raise TypeError(f"blocks must be an int, got {type(blocks).__name__}")
    if blocks < 4 or blocks > 32 or blocks % 2:
        raise ValueError(f"blocks must be even, from 4 to 32, got {blocks}")
    splits = math.comb(blocks, blocks // 2)
    if splits > MAX_SPLITS:
        raise ValueError(f"blocks={blocks} makes {splits:,} splits, each ranking every combination; at most "
                         f"{MAX_SPLITS:,} (blocks <= 22)")
    analysis = _Analysis(frame, strategy, grid, price=price, open=open, close=close, account=account, by=by,
                         time=time, periods_per_year=periods_per_year, risk_free=risk_free, progress=progress)
    _check_select("metric", metric, METRICS, time, periods_per_year, risk_free)

    def cuts_of(part: pl.DataFrame) -> Tuple[List[int]]:
        if part.height - 1 < blocks:
            raise ValueError(f"{blocks} blocks need at least {blocks} returns ({blocks + 1} rows), got "
                             f"{part.height} rows" + (f" for {by}={analysis.instrument(part)!r}" if by else ""))
        return (_blocks(part.height - 1, blocks),)

    results = {}
    for part, _, records in analysis.records(cuts_of):
        windows = analysis.windows(records)
        level = _per_period_rate(windows, records, part, analysis)
        results[analysis.instrument(part)] = _cscv(_block_moments(windows, blocks), blocks, metric, level)
    return results[None] if by is None else results


def _per_period_rate(windows: Windows, records: Records, part: pl.DataFrame, analysis: _Analysis) -> "numpy.ndarray":
    """The risk-free rate per period of each combination over the whole history."""
    np = numpy()
    c = records.combinations
    if analysis.risk_free == 0.0:
        return np.zeros(c)
    if analysis.periods_per_year is not None:
        return np.full(c, analysis.risk_free / analysis.periods_per_year)
    whole = windows.moments(0, records.fields["values"].shape[1])
    first = records.fields["first_row"][:, 0]
    last = np.nanmax(records.fields["last_row"], axis=1)
    years = windows._span_years(first, last)
    return analysis.risk_free / (whole.n / years)


def _metric(metric: str, n: Any, mean: Any, m2: Any, shortfall: Any, level: Any) -> Any:
    np = numpy()
    with np.errstate(invalid="ignore", divide="ignore"):
        if metric == "mean":
            return np.where(n > 0, mean, np.nan)
        if metric == "sharpe":
            sd = np.sqrt(m2 / (n - 1))
            return np.where((n >= 2) & (sd > 0), (mean - level) / sd, np.nan)
        downside = np.sqrt(shortfall / n)
        return np.where((n > 0) & (downside > 0), (mean - level) / downside, np.nan)


def _cscv(moments: List[Moments], blocks: int, metric: str, level: "numpy.ndarray") -> Dict[str, Any]:
    np = numpy()
    n_b = np.vstack([m.n for m in moments])  # blocks x combinations
    mean_b = np.nan_to_num(np.vstack([m.mean for m in moments]))
    m2_b = np.vstack([m.m2 for m in moments])
    short_b = np.vstack([m.shortfall for m in moments])
    combos = n_b.shape[1]
    # Deviations from each combination's mean over all its returns keep the pooled sums of squares
    # free of cancellation.
    n_all = n_b.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        centre = np.where(n_all > 0, (n_b * mean_b).sum(axis=0) / n_all, 0.0)
    d_b = np.where(n_b > 0, mean_b - centre, 0.0)
    # Whether a block has a return other than 0: a side made only of flat blocks is flat, its mean
    # and spread exactly 0, which the pooled sums would leave as a rounding residue.
    live_b = ((n_b > 0) & ((m2_b != 0.0) | (mean_b != 0.0))).astype(np.float64)
    parts = np.vstack([n_b, n_b * d_b, m2_b + n_b * d_b * d_b, short_b, live_b])  # 5 blocks rows each
    totals = parts.reshape(5, blocks, combos).sum(axis=1)
    # Blocks x (5 sums x combinations): a split's sums are one row of a matrix product.
    by_block = np.ascontiguousarray(parts.reshape(5, blocks, combos).transpose(1, 0, 2).reshape(blocks, 5 * combos))
    logits: List[float] = []
    chosen_is: List[float] = []
    chosen_oos: List[float] = []
    order = itertools.combinations(range(blocks), blocks // 2)
    # Splits per batch: a few megabytes of sums, whatever the grid.
    per_batch = max(1, (1 << 19) // combos)
    while True:
        batch = list(itertools.islice(order, per_batch))
        if not batch:
            break
        member = np.zeros((len(batch), blocks))
        for i, chosen in enumerate(batch):
            member[i, list(chosen)] = 1.0
        inside = (member @ by_block).reshape(len(batch), 5, combos).transpose(1, 0, 2)  # 5 x splits x combos
        outside = totals[:, None, :] - inside

        def measure(sums: Any) -> Any:
            n, shift, squares, shortfall, live = sums
            with np.errstate(invalid="ignore", divide="ignore"):
                d = shift / n
            m2 = squares - n * d * d
            mean = d + centre
            flat = live == 0.0
            if flat.any():
                m2[flat] = 0.0
                mean[flat] = 0.0
            return _metric(metric, n, mean, m2, shortfall, level)

        metric_in, metric_out = measure(inside), measure(outside)
        best = np.argmax(np.where(np.isnan(metric_in), -np.inf, metric_in), axis=1)
        rank = _rank(metric_out, best)
        w = rank / (combos + 1.0)
        logits += np.log(w / (1.0 - w)).tolist()
        rows = np.arange(len(batch))
        chosen_is += metric_in[rows, best].tolist()
        chosen_oos += metric_out[rows, best].tolist()
    lam = np.array(logits)
    x, y = np.array(chosen_is), np.array(chosen_oos)
    both = ~np.isnan(x) & ~np.isnan(y)
    slope = intercept = None
    if both.sum() >= 2 and np.ptp(x[both]) > 0:
        slope_value, intercept_value = np.polyfit(x[both], y[both], 1)
        slope, intercept = float(slope_value), float(intercept_value)
    return {
        "pbo": float(np.mean(lam <= 0.0)),
        "logits": logits,
        "slope": slope,
        "intercept": intercept,
        "prob_oos_loss": float(np.mean(y < 0.0)),
        "splits": len(logits),
        "combinations": combos,
    }
