"""A tear sheet of one backtest: the equity curve and its drawdown, the monthly returns, the
distribution of round-trip results and the statistics, as one PNG and one self-contained HTML page.
The tear sheet is :func:`report`, which the package names ``kestrel.report``.

matplotlib draws the charts; it comes with an extra (``pip install "kestrel[report]"``), and
importing this module does not need it. Charts are drawn on figures of their own with the Agg
renderer, so making a report leaves the caller's pyplot state and backend alone.
"""

from __future__ import annotations

import base64
import datetime as dt
import html
import io
import math
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import polars as pl

from . import stats
from ._files import staged
from .sweeps import Grid, combinations

INSTALL_HINT = 'pip install "kestrel[report]"'
LAST_TRIPS = 20  # round trips listed in the HTML page, the most recent ones
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

# Colours: the equity in blue, winning trips in green, losing trips and the drawdown in red;
# in-sample values in grey beside the out-of-sample ones in the equity's blue.
EQUITY_COLOUR, WIN_COLOUR, LOSS_COLOUR = "#1f5fa8", "#2e8b57", "#c0392b"
IN_SAMPLE_COLOUR = "#9a9a9a"


def require_matplotlib() -> Any:
    """The ``matplotlib`` module, or an ImportError that names the extra to install."""
    try:
        import matplotlib
        from matplotlib.figure import Figure  # noqa: F401
    except ImportError as error:
        raise ImportError(
            f"kestrel.report draws its charts with matplotlib, which is not installed here ({error}); "
            f"install it with: {INSTALL_HINT}"
        ) from error
    return matplotlib


# ---------------------------------------------------------------------------------------------
# Numbers


def _percent(value: float) -> str:
    return f"{value:+.2%}"


def _ratio(value: float) -> str:
    return f"{value:.2f}"


def _money(value: float) -> str:
    return f"{value:,.2f}"


def _count(value: float) -> str:
    return f"{int(value):,}"


def _rows(value: float) -> str:
    return f"{value:,.1f} rows" if value != int(value) else f"{int(value):,} rows"


def _duration(value: Any) -> str:
    if isinstance(value, dt.timedelta):
        days = value / dt.timedelta(days=1)
        return f"{days:,.0f} days" if days >= 10 else f"{days:,.2f} days"
    return _rows(value)


# Each statistic's label and format, in the order tables show them. Units: returns, volatility,
# drawdown, exposure and win rate are fractions shown as percentages; the round trips' profit and
# loss is in price points x position x contract multiplier, before costs.
STATISTICS: Tuple[Tuple[str, str, Callable[[Any], str]], ...] = (
    ("total_return", "Total return", _percent),
    ("cagr", "CAGR (annual)", _percent),
    ("volatility", "Volatility (annual)", lambda v: f"{v:.2%}"),
    ("sharpe", "Sharpe ratio", _ratio),
    ("sortino", "Sortino ratio", _ratio),
    ("max_drawdown", "Max drawdown", lambda v: f"{v:.2%}"),
    ("max_drawdown_duration", "Longest drawdown", _duration),
    ("calmar", "Calmar ratio", _ratio),
    ("exposure", "Exposure (share of rows)", lambda v: f"{v:.1%}"),
    ("turnover", "Turnover (per year)", lambda v: f"{v:,.1f}"),
    ("trades", "Round trips (closed)", _count),
    ("win_rate", "Win rate", lambda v: f"{v:.1%}"),
    ("profit_factor", "Profit factor", _ratio),
    ("average_win", "Average win (P&L)", _money),
    ("average_loss", "Average loss (P&L)", _money),
    ("expectancy", "Expectancy (P&L / trip)", _money),
    ("average_rows_held", "Average trip length", _rows),
    ("longest_rows_held", "Longest trip", _rows),
)
LABELS = {key: label for key, label, _ in STATISTICS}
_FORMATS = {key: shown for key, _, shown in STATISTICS}


def format_statistic(name: str, value: Any) -> str:
    """A statistic's value as a table shows it; "n/a" for an undefined (null) one."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    shown = _FORMATS.get(name)
    if shown is not None:
        return shown(value)
    return f"{value:,.4g}" if isinstance(value, float) else str(value)


def statistics(
    frame: pl.DataFrame,
    *,
    time: str = "time",
    equity: str = "equity",
    pos: Optional[str] = "pos",
    trips: Optional[pl.DataFrame] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
) -> Dict[str, Any]:
    """The statistics of one backtest by name: ``kestrel.stats.summary`` of the equity (and the
    position, if given), then ``kestrel.stats.trade_summary`` of the round trips, if given."""
    row = frame.select(
        stats.summary(equity, pos=pos, time=time, periods_per_year=periods_per_year, risk_free=risk_free)
    ).row(0, named=True)
    if trips is not None:
        column = trips.select(pl.struct(trips.columns).alias("trips"))
        row.update(column.select(stats.trade_summary("trips")).row(0, named=True))
    return row


def monthly_returns(frame: pl.DataFrame, *, time: str = "time", equity: str = "equity") -> pl.DataFrame:
    """One row per calendar month with a valid equity: ``year``, ``month`` (1-12) and ``return``,
    the month's last equity against the previous month's last (the first month against the first
    valid equity); null after an equity at or below zero."""
    valid = frame.select(time, equity).filter(pl.col(equity).is_not_null() & pl.col(time).is_not_null())
    if valid.height == 0:
        return pl.DataFrame(schema={"year": pl.Int32, "month": pl.Int8, "return": pl.Float64})
    first = valid[equity][0]
    months = valid.group_by(pl.col(time).dt.truncate("1mo").alias("start"), maintain_order=True).agg(
        pl.col(equity).last().alias("end")
    )
    before = pl.col("end").shift(1, fill_value=first)
    return months.select(
        pl.col("start").dt.year().alias("year"),
        pl.col("start").dt.month().alias("month"),
        pl.when(before > 0).then(pl.col("end") / before - 1.0).alias("return"),
    )


# ---------------------------------------------------------------------------------------------
# Charts: each draws on the axes it is given, so that the PNG's single figure and the HTML page's
# separate figures share them.


def _draw_equity(ax_equity: Any, ax_drawdown: Any, times: Sequence[Any], equity: Any) -> None:
    import numpy as np
    from matplotlib.ticker import FuncFormatter, LogLocator, MaxNLocator, NullFormatter, PercentFormatter

    positive = np.where(equity > 0, equity, np.nan)  # a log scale shows no account at or below zero
    ax_equity.plot(times, positive, color=EQUITY_COLOUR, lw=1.1)
    ax_equity.set_yscale("log")
    low, high = (np.nanmin(positive), np.nanmax(positive)) if np.isfinite(positive).any() else (1.0, 1.0)
    # Over less than a factor of 3 a decade's 1-2-5 ticks leave one label or none: plain steps.
    ax_equity.yaxis.set_major_locator(MaxNLocator(6) if high < 3 * low else LogLocator(subs=(1.0, 2.0, 5.0)))
    ax_equity.yaxis.set_major_formatter(FuncFormatter(lambda v, _: _short_number(v)))
    ax_equity.yaxis.set_minor_formatter(NullFormatter())
    ax_equity.set_ylabel("equity (log scale)")
    ax_equity.set_title("Equity", loc="left", fontsize=11)
    ax_equity.grid(True, which="major", color="0.88", lw=0.6)

    peak = np.fmax.accumulate(np.where(np.isnan(equity), -np.inf, equity))
    with np.errstate(divide="ignore", invalid="ignore"):
        drawdown = np.where(peak > 0, equity / peak - 1.0, np.nan) * 100.0
    ax_drawdown.fill_between(times, drawdown, 0.0, where=~np.isnan(drawdown), color=LOSS_COLOUR, alpha=0.35, lw=0)
    ax_drawdown.plot(times, drawdown, color=LOSS_COLOUR, lw=0.7)
    ax_drawdown.yaxis.set_major_formatter(PercentFormatter(decimals=0))
    ax_drawdown.set_ylabel("drawdown")
    ax_drawdown.set_title("Drawdown from the running peak", loc="left", fontsize=11)
    ax_drawdown.grid(True, color="0.88", lw=0.6)
    ax_drawdown.set_ylim(top=0.0)
    for ax in (ax_equity, ax_drawdown):
        ax.margins(x=0.005)


def _short_number(value: float) -> str:
    for scale, suffix in ((1e9, "B"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= scale:
            return f"{value / scale:g}{suffix}"
    return f"{value:g}"


def _month_grid(months: pl.DataFrame) -> Tuple[List[int], Any, Any]:
    """Years, a year x month grid of returns (NaN where none) and each year's compounded return."""
    import numpy as np

    years = sorted(set(months["year"].to_list()))
    grid = np.full((len(years), 12), np.nan)
    for year, month, value in months.iter_rows():
        grid[years.index(year), month - 1] = np.nan if value is None else value
    with np.errstate(invalid="ignore"):
        yearly = np.where(np.isnan(grid).all(axis=1), np.nan, np.nanprod(1.0 + grid, axis=1) - 1.0)
    return years, grid, yearly


def _draw_months(ax: Any, months: pl.DataFrame) -> None:
    import numpy as np
    from matplotlib.colors import TwoSlopeNorm

    ax.set_title("Monthly returns (%), and the year's compounded return", loc="left", fontsize=11)
    if months.height == 0:
        ax.axis("off")
        ax.text(0.5, 0.5, "no valid equity", ha="center", va="center", transform=ax.transAxes)
        return
    years, grid, yearly = _month_grid(months)
    table = np.column_stack([grid, yearly]) * 100.0
    finite = np.abs(grid[np.isfinite(grid)]) * 100.0
    # The scale reaches the 95th percentile of the months' sizes, so that one crash does not wash
    # out every other cell; the year column is text on grey, on a scale of its own.
    limit = max(float(np.percentile(finite, 95)) if finite.size else 1.0, 0.1)
    cmap = _cmap()
    norm = TwoSlopeNorm(vmin=-limit, vcenter=0.0, vmax=limit)
    shown = np.ma.masked_invalid(np.column_stack([grid * 100.0, np.full(len(years), np.nan)]))
    # Cells of a fixed shape at the top of their panel: one year is a strip, not a tall block.
    ax.imshow(shown, cmap=cmap, norm=norm, aspect=0.42, interpolation="nearest")
    ax.set_anchor("N")
    ax.add_patch(_year_column_patch(len(years)))
    size = 8 if len(years) <= 12 else 7 if len(years) <= 22 else 6
    for r in range(len(years)):
        for c in range(13):
            value = table[r, c]
            if np.isnan(value):
                continue
            dark = c < 12 and abs(value) > 0.6 * limit
            ax.text(c, r, f"{value:.1f}".replace("-0.0", "0.0"), ha="center", va="center", fontsize=size,
                    color="white" if dark else "black", fontweight="bold" if c == 12 else "normal")
    ax.set_xticks(range(13), [*MONTHS, "Year"])
    ax.set_yticks(range(len(years)), [str(y) for y in years])
    ax.tick_params(length=0)
    ax.set_xticks(np.arange(-0.5, 13), minor=True)
    ax.set_yticks(np.arange(-0.5, len(years)), minor=True)
    ax.grid(which="minor", color="white", lw=1.0)
    for side in ax.spines.values():
        side.set_visible(False)


def _cmap() -> Any:
    import matplotlib

    # Grey for months without a return, and for the year column under its text.
    return matplotlib.colormaps["RdYlGn"].with_extremes(bad="#f2f2f2")


def _year_column_patch(rows: int) -> Any:
    from matplotlib.patches import Rectangle

    return Rectangle((11.5, -0.5), 1.0, rows, facecolor="#e4e4e4", edgecolor="none", zorder=0.5)


def _draw_trips(ax: Any, trips: Optional[pl.DataFrame]) -> None:
    import numpy as np
    from matplotlib.ticker import PercentFormatter

    ax.set_title("Round trips: result as % of the entry value", loc="left", fontsize=11)
    closed = None if trips is None else trips.filter(~pl.col("open"))["return"].drop_nulls().drop_nans()
    if closed is None or closed.len() == 0:
        ax.axis("off")
        ax.text(0.5, 0.5, "no round trips given" if trips is None else "no closed round trip",
                ha="center", va="center", transform=ax.transAxes)
        return
    values = closed.to_numpy() * 100.0
    edges = np.histogram_bin_edges(values, bins=min(50, max(10, int(math.sqrt(len(values))) * 2)))
    if edges[0] < 0.0 < edges[-1]:  # a bin edge at zero, so that no bin holds wins and losses
        width = edges[1] - edges[0]
        edges = np.arange(math.floor(edges[0] / width), math.ceil(edges[-1] / width) + 1) * width
    counts, edges = np.histogram(values, bins=edges)
    centres = (edges[:-1] + edges[1:]) / 2.0
    colours = [WIN_COLOUR if c > 0 else LOSS_COLOUR for c in centres]
    ax.bar(centres, counts, width=np.diff(edges), color=colours, alpha=0.85, edgecolor="white", lw=0.5)
    ax.axvline(0.0, color="black", lw=0.8)
    mean = float(values.mean())
    ax.axvline(mean, color="0.3", lw=1.0, ls="--")
    wins = int((values > 0).sum())
    ax.set_title(f"Round trips: result as % of the entry value\n{len(values):,} closed, {wins / len(values):.0%} won,"
                 f" mean {mean:+.2f}% (dashed)", loc="left", fontsize=11)
    ax.xaxis.set_major_formatter(PercentFormatter(decimals=0 if np.ptp(values) > 5 else 1))
    ax.set_xlabel("profit or loss of the trip, % of entry price x size (before costs)")
    ax.set_ylabel("round trips")
    ax.grid(True, axis="y", color="0.88", lw=0.6)


def _draw_table(ax: Any, rows: Sequence[Tuple[str, str]]) -> None:
    ax.axis("off")
    ax.set_title("Statistics", loc="left", fontsize=11)
    table = ax.table(cellText=[list(r) for r in rows], colLabels=["statistic", "value"], cellLoc="left",
                     colLoc="left", colWidths=[0.68, 0.32], loc="upper center")
    table.auto_set_font_size(False)
    table.set_fontsize(9)
    table.scale(1.0, 1.25)
    for (r, c), cell in table.get_celld().items():
        cell.set_edgecolor("#dddddd")
        if r == 0:
            cell.set_text_props(fontweight="bold")
            cell.set_facecolor("#eeeeee")
        elif c == 1:
            cell.get_text().set_horizontalalignment("right")
            cell._loc = "right"


# ---------------------------------------------------------------------------------------------
# The out-of-sample section


@dataclass
class OutOfSample:
    """What a tear sheet's out-of-sample section shows, for the stitched out-of-sample equity of a
    walk-forward analysis (``kestrel.walk_forward_paths``).

    Attributes:
        folds: ``kestrel.walk_forward``'s rows of the one instrument the tear sheet is about.
        grid: the grid it ran, to number each fold's chosen combination by its row in grid order
            (``kestrel.sweeps.combinations``).
        select: the statistic that chose; ``train_score`` is the in-sample Sharpe ratio when it
            is "sharpe".
        train_sharpe: the chosen combination's Sharpe ratio on each fold's training window, as
            ``kestrel.stats.summary`` takes it; needed when ``select`` is not "sharpe".
        overfitting: ``kestrel.overfitting``'s result for the grid on the instrument, or None.
        note: why there is no ``overfitting``, shown in its place.
    """

    folds: pl.DataFrame
    grid: Grid
    select: str = "sharpe"
    train_sharpe: Optional[Sequence[Optional[float]]] = None
    overfitting: Optional[Mapping[str, Any]] = None
    note: Optional[str] = None


FOLD_COLUMNS = ("fold", "train_start", "train_end", "test_start", "test_end", "train_score", "train_dsr",
                "test_sharpe", "test_rank")


def _same(shown: Any, value: Any) -> bool:
    """Whether a folds frame's keyword value (a tuple as a list, an expression as its text) is
    the grid's ``value``."""
    if isinstance(value, (tuple, list)):
        return isinstance(shown, list) and len(shown) == len(value) and all(map(_same, shown, value))
    if isinstance(value, pl.Expr):
        return shown == str(value)
    return type(shown) is type(value) and shown == value or (
        isinstance(value, (int, float)) and not isinstance(value, bool) and isinstance(shown, float) and shown == value)


def grid_keywords(folds: pl.DataFrame) -> List[str]:
    """The grid keywords of a ``kestrel.walk_forward`` frame: its columns between the windows'
    edges and ``train_score``."""
    names = folds.columns
    return names[names.index("test_end") + 1:names.index("train_score")]


def grid_rows(folds: pl.DataFrame, grid: Grid) -> List[Optional[int]]:
    """Each fold's chosen combination as its row of ``grid`` in grid order (None if none
    matches)."""
    keys = grid_keywords(folds)
    combos = combinations(grid)
    rows: List[Optional[int]] = []
    for fold in folds.select(keys).iter_rows(named=True):
        rows.append(next((i for i, combo in enumerate(combos) if all(_same(fold[k], combo.get(k)) for k in keys)),
                         None))
    return rows


def _keywords_text(fold: Mapping[str, Any], keys: Sequence[str]) -> str:
    return ", ".join(f"{k}={fold[k]}" for k in keys)


def _window(start: Any, end: Any) -> str:
    if isinstance(start, int):
        return f"rows {start:,} to {end:,}"
    return f"{_when(start)} to {_when(end)}"


def _pbo_text(found: Optional[Mapping[str, Any]], note: Optional[str]) -> str:
    if found is None:
        return note or "no probability of backtest overfitting given"
    slope = "n/a" if found.get("slope") is None else f"{found['slope']:.2f}"
    return (f"probability of backtest overfitting {found['pbo']:.0%} over {found['splits']:,} splits of "
            f"{found['combinations']:,} combinations; the in-sample best lost out of sample in "
            f"{found['prob_oos_loss']:.0%} of them; out-of-sample on in-sample slope {slope}")


@dataclass
class _Section:
    """The section's values, one per fold."""

    folds: List[int]
    in_sample: List[float]
    out_of_sample: List[float]
    rows: List[Optional[int]]
    combinations: int
    dsr: List[float]
    table: List[List[str]]
    summary: str
    found: Optional[Mapping[str, Any]]
    note: Optional[str]


def _nan(value: Optional[float]) -> float:
    return float("nan") if value is None else float(value)


def _section(oos: OutOfSample) -> _Section:
    if not isinstance(oos, OutOfSample):
        raise TypeError(f"report: out_of_sample must be a kestrel.tear_sheet.OutOfSample, got {type(oos).__name__}")
    folds = oos.folds
    if not isinstance(folds, pl.DataFrame):
        raise TypeError(f"report: out_of_sample.folds must be kestrel.walk_forward's DataFrame, got "
                        f"{type(folds).__name__}")
    missing = [c for c in FOLD_COLUMNS if c not in folds.columns]
    if missing:
        raise ValueError(f"report: out_of_sample.folds has no column {', '.join(map(repr, missing))}: it must be "
                         "kestrel.walk_forward's frame")
    if oos.train_sharpe is not None:
        in_sample = [_nan(v) for v in oos.train_sharpe]
    elif oos.select == "sharpe":
        in_sample = [_nan(v) for v in folds["train_score"].to_list()]
    else:
        raise ValueError(f"report: out_of_sample.train_sharpe is needed when select is {oos.select!r}: the folds' "
                         "train_score is then no Sharpe ratio")
    if len(in_sample) != folds.height:
        raise ValueError(f"report: out_of_sample.train_sharpe has {len(in_sample)} values for {folds.height} folds")
    keys = grid_keywords(folds)
    rows = grid_rows(folds, oos.grid)
    out = [_nan(v) for v in folds["test_sharpe"].to_list()]
    dsr = [_nan(v) for v in folds["train_dsr"].to_list()]
    table = [
        [str(f["fold"]), _window(f["train_start"], f["train_end"]), _window(f["test_start"], f["test_end"]),
         "?" if row is None else str(row), _keywords_text(f, keys), format_statistic("sharpe", a),
         format_statistic("sharpe", b), format_statistic("train_dsr", d), str(f["test_rank"])]
        for f, row, a, b, d in zip(folds.iter_rows(named=True), rows, in_sample, out, dsr)
    ]
    chosen = len({r for r in rows if r is not None})
    n = len(combinations(oos.grid))
    summary = (f"{folds.height:,} folds, each choosing the best of {n:,} combinations by {oos.select} on its "
               f"training window ({chosen:,} distinct chosen); {_pbo_text(oos.overfitting, oos.note)}.")
    return _Section(folds["fold"].to_list(), in_sample, out, rows, n, dsr, table, summary, oos.overfitting, oos.note)


SECTION_HEADER = ("fold", "training window", "test window", "grid row", "combination", "Sharpe in sample",
                  "Sharpe out of sample", "train DSR", "test rank")


def _draw_sharpes(ax: Any, section: _Section) -> None:
    import numpy as np

    x = np.arange(len(section.folds))
    ax.bar(x - 0.2, section.in_sample, width=0.4, color=IN_SAMPLE_COLOUR, label="in sample (training)")
    ax.bar(x + 0.2, section.out_of_sample, width=0.4, color=EQUITY_COLOUR, label="out of sample (test)")
    ax.axhline(0.0, color="black", lw=0.8)
    _fold_axis(ax, section)
    ax.set_ylabel("Sharpe ratio")
    ax.set_title("Sharpe ratio per fold", loc="left", fontsize=11)
    ax.legend(fontsize=8, loc="best")
    ax.grid(True, axis="y", color="0.88", lw=0.6)


def _fold_axis(ax: Any, section: _Section) -> None:
    from matplotlib.ticker import MaxNLocator

    ax.set_xlabel("fold")
    ax.xaxis.set_major_locator(MaxNLocator(10, integer=True))
    ax.xaxis.set_major_formatter(lambda v, _: str(section.folds[int(v)]) if 0 <= int(v) < len(section.folds) else "")


def _draw_choices(ax: Any, section: _Section) -> None:
    import numpy as np
    from matplotlib.ticker import MaxNLocator

    x = np.arange(len(section.folds))
    rows = np.array([np.nan if r is None else r for r in section.rows], dtype=float)
    ax.step(x, rows, where="mid", color=IN_SAMPLE_COLOUR, lw=0.8)
    ax.plot(x, rows, "o", color=EQUITY_COLOUR, ms=4)
    ax.set_ylim(-0.5, max(section.combinations - 0.5, 0.5))
    ax.yaxis.set_major_locator(MaxNLocator(8, integer=True))
    _fold_axis(ax, section)
    ax.set_ylabel("grid row")
    ax.set_title(f"Chosen combination (of {section.combinations:,})", loc="left", fontsize=11)
    ax.grid(True, color="0.88", lw=0.6)


def _draw_dsr(ax: Any, section: _Section) -> None:
    import numpy as np

    ax.bar(np.arange(len(section.folds)), section.dsr, color=IN_SAMPLE_COLOUR)
    ax.axhline(0.95, color=LOSS_COLOUR, lw=0.8, ls="--")
    ax.set_ylim(0.0, 1.0)
    _fold_axis(ax, section)
    ax.set_ylabel("deflated Sharpe ratio")
    ax.set_title("Training window's deflated Sharpe\n(dashed: 0.95)", loc="left", fontsize=11)
    ax.grid(True, axis="y", color="0.88", lw=0.6)


def _draw_pbo(ax: Any, section: _Section) -> None:
    import numpy as np

    found = section.found
    logits = np.array([] if found is None else found["logits"], dtype=float)
    logits = logits[np.isfinite(logits)]
    if logits.size == 0:
        _empty(ax, "Probability of backtest overfitting", section.note or "not computed")
        return
    edges = np.histogram_bin_edges(logits, bins=min(40, max(8, int(math.sqrt(logits.size)))))
    counts, edges = np.histogram(logits, bins=edges)
    centres = (edges[:-1] + edges[1:]) / 2.0
    ax.bar(centres, counts, width=np.diff(edges), color=[LOSS_COLOUR if c <= 0 else EQUITY_COLOUR for c in centres],
           alpha=0.85, edgecolor="white", lw=0.5)
    ax.axvline(0.0, color="black", lw=0.8)
    ax.set_xlabel("logit of the in-sample best's out-of-sample rank")
    ax.set_ylabel("splits")
    ax.set_title(f"Probability of backtest overfitting: {found['pbo']:.0%}\n({found['splits']:,} splits; red: "  # type: ignore[index]
                 "ranked in the lower half)", loc="left", fontsize=11)
    ax.grid(True, axis="y", color="0.88", lw=0.6)


def _empty(ax: Any, title: str, text: str) -> None:
    ax.axis("off")
    ax.set_title(title, loc="left", fontsize=11)
    ax.text(0.5, 0.5, textwrap.fill(text, 36), ha="center", va="center", transform=ax.transAxes, fontsize=9)


def _draw_section(cells: Sequence[Any], section: _Section) -> None:
    for ax, draw in zip(cells, (_draw_sharpes, _draw_choices, _draw_dsr, _draw_pbo)):
        if section.folds or draw is _draw_pbo:
            draw(ax, section)
        else:
            _empty(ax, "Walk-forward folds", "no fold: the rows hold no training window followed by a test row")


# ---------------------------------------------------------------------------------------------
# The report


def _stem(path: Union[str, Path], suffix: str) -> Path:
    path = Path(path)
    return path.parent / f"{path.name}{suffix}"


def _as_text(figure: Any) -> Any:
    """The figure with every text drawn as it reads: a title such as "$\\foo$" (a symbol, a file
    name) would otherwise be parsed as mathematics, or passed to LaTeX, and fail to draw. Set on
    each text rather than through rcParams, which would reach the caller's other figures."""
    from matplotlib.text import Text

    for text in figure.findobj(Text):
        text.set_usetex(False)
        text.set_parse_math(False)
    return figure


def _encoded(figure: Any) -> str:
    buffer = io.BytesIO()
    _as_text(figure).savefig(buffer, format="png", dpi=100, bbox_inches="tight")
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def _when(t: Any) -> str:
    """A date, or a date-time to the minute (the date alone at midnight: daily bars)."""
    if isinstance(t, dt.datetime):
        return t.strftime("%Y-%m-%d %H:%M") if (t.hour, t.minute, t.second) != (0, 0, 0) else f"{t:%Y-%m-%d}"
    return str(t)


def _span(times: Sequence[Any]) -> str:
    return f"{_when(times[0])} to {_when(times[-1])}" if len(times) else "no rows"


def _html_table(header: Sequence[str], rows: Sequence[Sequence[Any]], numeric: Sequence[bool]) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = "".join(
        "<tr>" + "".join(f'<td class="{"num" if n else "text"}">{html.escape(str(v))}</td>' for v, n in zip(r, numeric))
        + "</tr>"
        for r in rows
    )
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


NONE = "\u2013"  # an en dash: a trip's value that is not there (a null, or NaN, price at a fill)


def _shown(value: Any, form: str) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return NONE
    return _when(value) if form == "when" else format(value, form)


# The page's columns of a round trip: header, field, format and whether it is a number.
TRIP_COLUMNS = (
    ("entry", "entry_time", "when", False),
    ("exit", "exit_time", "when", False),
    ("direction", "direction", "", False),
    ("max size", "max_size", ",.4g", True),
    ("entry price", "entry_price", ",.4f", True),
    ("exit price", "exit_price", ",.4f", True),
    ("P&L", "pnl", ",.2f", True),
    ("return", "return", "+.2%", True),
    ("rows held", "rows_held", ",", True),
)


def _trip_rows(trips: pl.DataFrame) -> Tuple[List[str], List[List[str]], List[bool]]:
    rows = [
        ["open" if field == "exit_time" and t["open"] else _shown(t[field], form) for _, field, form, _ in TRIP_COLUMNS]
        for t in trips.tail(LAST_TRIPS).iter_rows(named=True)
    ]
    return [c[0] for c in TRIP_COLUMNS], rows, [c[3] for c in TRIP_COLUMNS]


_STYLE = """
body { font-family: -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; margin: 2em auto; max-width: 1100px;
       color: #222; padding: 0 1em; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
p.meta { color: #555; margin-top: 0; }
table { border-collapse: collapse; font-size: 0.9em; margin: 0.5em 0; }
th, td { border-bottom: 1px solid #e2e2e2; padding: 0.25em 0.8em; }
th { background: #f2f2f2; text-align: left; } td.num { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; height: auto; }
"""


def report(
    frame: Union[pl.DataFrame, pl.LazyFrame],
    path: Union[str, Path],
    *,
    time: str = "time",
    equity: str = "equity",
    pos: Optional[str] = "pos",
    trips: Optional[pl.DataFrame] = None,
    title: Optional[str] = None,
    periods_per_year: Optional[float] = None,
    risk_free: float = 0.0,
    out_of_sample: Optional[OutOfSample] = None,
) -> Tuple[Path, Path]:
    """Writes the tear sheet of one backtest as ``<path>.png`` and ``<path>.html``.

    Args:
        frame: one instrument's rows in time order, with the time, equity and (unless ``pos`` is
            None) position columns.
        path: the file stem: ``"out/run"`` writes ``out/run.png`` and ``out/run.html``, creating
            ``out/`` if needed.
        time: a Date or Datetime column; it dates the charts, groups the monthly returns and,
            unless ``periods_per_year`` is given, annualises the statistics.
        equity: the account's equity.
        pos: the position held on each row, for the exposure and the turnover; None leaves them
            out.
        trips: the round trips, as ``kestrel.round_trips`` gives them unnested (one row per trip,
            its fields as columns); None leaves out their chart, statistics and table.
        title: the heading (default: "Backtest").
        periods_per_year: rows per year, for the annualised statistics (default: from ``time``).
        risk_free: the annual risk-free rate, for the Sharpe and Sortino ratios.
        out_of_sample: for the stitched out-of-sample equity of a walk-forward analysis, what its
            section shows (:class:`OutOfSample`); None leaves the section out.

    The PNG holds the equity on a log scale with its drawdown beneath, the monthly returns as a
    year x month grid (each cell the month's return in %, the last column the year's compounded
    return), the distribution of the closed round trips' results (profit or loss as % of the
    entry value, ``return``) and the statistics table. The HTML page holds the same charts as
    embedded images (no other file needed), the statistics and the last 20 round trips as tables.
    Statistics come from ``kestrel.stats`` (see there for their definitions); undefined ones show
    as "n/a", and a trip's value that is not there (a null or NaN price at a fill) as "–". The
    title and every label are drawn as plain text: a ``$`` is a dollar sign, not mathematics.

    The out-of-sample section, in both files, holds per fold the chosen combination's Sharpe ratio
    on the training window beside the test window's, the chosen combination as its grid row, and
    the training window's deflated Sharpe ratio; then the distribution of the overfitting
    analysis' logits with its probability of backtest overfitting (or the note saying why there
    is none). The page adds a table of the folds: windows, combination, both Sharpe ratios, the
    deflated one and the test rank.

    Both files are written in full to a staging directory beside them and then moved into
    place: an error leaves neither, and an earlier pair of that name whole.

    Returns:
        The paths of the PNG and the HTML file.

    Raises:
        ImportError: matplotlib is not installed (``pip install "kestrel[report]"``).
        ValueError: a column is missing, or ``time`` is not a Date or Datetime column.
        OSError: the files cannot be written there.
    """
    require_matplotlib()
    if isinstance(frame, pl.LazyFrame):
        frame = frame.collect()
    needed = {"time": time, "equity": equity, **({"pos": pos} if pos is not None else {})}
    missing = [f"{option} {name!r}" for option, name in needed.items() if name not in frame.columns]
    if missing:
        raise ValueError(f"report: no such column: {', '.join(missing)}; the frame's columns are "
                         f"{', '.join(frame.columns)}")
    if not frame.schema[time].is_temporal() or frame.schema[time] in (pl.Time, pl.Duration):
        raise ValueError(f"report: time column {time!r} must be a Date or Datetime, got {frame.schema[time]}")
    if trips is not None and not isinstance(trips, pl.DataFrame):
        raise TypeError(f"report: trips must be a polars DataFrame of round trips, got {type(trips).__name__}")
    section = None if out_of_sample is None else _section(out_of_sample)

    title = title or "Backtest"
    values = statistics(frame, time=time, equity=equity, pos=pos, trips=trips,
                        periods_per_year=periods_per_year, risk_free=risk_free)
    rows = [(LABELS.get(name, name), format_statistic(name, value)) for name, value in values.items()]
    valid = frame.filter(pl.col(time).is_not_null())
    times = valid[time].to_list()
    curve = valid[equity].cast(pl.Float64).fill_null(float("nan")).to_numpy()
    months = monthly_returns(frame, time=time, equity=equity)
    final = frame[equity].drop_nulls()
    facts = f"{_span(times)}, {frame.height:,} rows" + (f", final equity {final[-1]:,.2f}" if final.len() else "")

    png, page = _stem(path, ".png"), _stem(path, ".html")
    with staged(png.parent) as staging:  # both files, or neither
        _draw_report(staging / png.name, staging / page.name, title, facts, rows, times, curve, months, trips,
                     section)
    return png, page


def _draw_report(png: Path, page: Path, title: str, facts: str, rows: Sequence[Tuple[str, str]],
                 times: Sequence[Any], curve: Any, months: pl.DataFrame, trips: Optional[pl.DataFrame],
                 section: Optional[_Section] = None) -> None:
    from matplotlib.figure import Figure

    years = max(1, len(set(months["year"].to_list())))
    heights = [3.0, 1.3, 2.0 + 0.22 * years] + ([3.0] if section is not None else [])
    sheet = Figure(figsize=(15, 3.2 + sum(heights)))
    grid = sheet.add_gridspec(len(heights), 3, height_ratios=heights, width_ratios=[1, 1, 0.9],
                              hspace=0.3 + 0.1 * (section is not None), wspace=0.28,
                              top=1.0 - 1.0 / sheet.get_figheight(), bottom=0.04)
    ax_equity = sheet.add_subplot(grid[0, :2])
    ax_drawdown = sheet.add_subplot(grid[1, :2], sharex=ax_equity)
    _draw_equity(ax_equity, ax_drawdown, times, curve)
    _draw_table(sheet.add_subplot(grid[0:2, 2]), rows)
    _draw_months(sheet.add_subplot(grid[2, :2]), months)
    _draw_trips(sheet.add_subplot(grid[2, 2]), trips)
    if section is not None:
        row = grid[3, :].subgridspec(1, 4, wspace=0.3)
        _draw_section([sheet.add_subplot(row[0, k]) for k in range(4)], section)
    sheet.suptitle(f"{title}\n{facts}", fontsize=13, x=0.125, ha="left", y=1.0 - 0.1 / sheet.get_figheight(),
                   va="top")
    _as_text(sheet).savefig(png, dpi=100, bbox_inches="tight")

    curves = Figure(figsize=(11, 6))
    pair = curves.add_gridspec(2, 1, height_ratios=[3, 1.3], hspace=0.35)
    top = curves.add_subplot(pair[0])
    _draw_equity(top, curves.add_subplot(pair[1], sharex=top), times, curve)
    grid_figure = Figure(figsize=(11, 1.2 + 0.3 * years))
    _draw_months(grid_figure.add_subplot(), months)
    histogram = Figure(figsize=(8, 4.2))
    _draw_trips(histogram.add_subplot(), trips)

    parts = [
        f"<h1>{html.escape(title)}</h1>",
        f'<p class="meta">{html.escape(facts)}</p>',
        "<h2>Statistics</h2>",
        _html_table(["statistic", "value"], rows, [False, True]),
        "<h2>Equity and drawdown</h2>",
        f'<img alt="equity on a log scale, and its drawdown" src="{_encoded(curves)}">',
        "<h2>Monthly returns</h2>",
        f'<img alt="monthly returns, year by month" src="{_encoded(grid_figure)}">',
        "<h2>Round trips</h2>",
        f'<img alt="distribution of the round trips\' results" src="{_encoded(histogram)}">',
    ]
    if trips is not None:
        header, trip_rows, numeric = _trip_rows(trips)
        parts += [f"<h3>The last {len(trip_rows)} of {trips.height:,} round trips</h3>",
                  _html_table(header, trip_rows, numeric)]
    if section is not None:
        panels = Figure(figsize=(11, 8))
        quarters = panels.add_gridspec(2, 2, hspace=0.45, wspace=0.3)
        _draw_section([panels.add_subplot(quarters[k // 2, k % 2]) for k in range(4)], section)
        parts += [
            '<h2 id="out-of-sample">Out of sample</h2>',
            f'<p class="meta">{html.escape(section.summary)}</p>',
            f'<img alt="Sharpe ratios in and out of sample, chosen combinations, deflated Sharpe ratios and the '
            f'overfitting logits, per fold" src="{_encoded(panels)}">',
            _html_table(SECTION_HEADER, section.table, [True, False, False, True, False, True, True, True, True]),
        ]
    page.write_text(
        f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>{html.escape(title)}</title>\n'
        f"<style>{_STYLE}</style>\n</head>\n<body>\n" + "\n".join(parts) + "\n</body>\n</html>\n",
        encoding="utf-8",
    )
