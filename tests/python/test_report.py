"""The tear sheet: its files, what they show, the monthly grid, and its errors."""

from __future__ import annotations

import datetime as dt
import html
import re
import sys

import numpy as np
import polars as pl
import pytest

import kestrel
from kestrel import tear_sheet
from kestrel.tear_sheet import (LOSS_COLOUR, WIN_COLOUR, OutOfSample, _month_grid, format_statistic, grid_rows,
                                monthly_returns, statistics)
from tear_sheets import check_tear_sheet, colour_pixels

pytest.importorskip("matplotlib")


def random_backtest(rows: int = 900, seed: int = 3) -> tuple[pl.DataFrame, pl.DataFrame]:
    """Business days of a random walk, positions that switch now and then, their equity and
    round trips, as the backtest command makes them."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.015, rows)))
    switches = rng.random(rows) < 0.06
    choice = rng.choice([-1.0, 0.0, 1.0], rows)
    pos = np.zeros(rows)
    for k in range(1, rows):
        pos[k] = choice[k] if switches[k] else pos[k - 1]
    days = pl.date_range(dt.date(2019, 1, 1), dt.date(2030, 1, 1), "1d", eager=True)
    frame = pl.DataFrame({
        "when": days.filter(days.dt.weekday() <= 5).head(rows),
        "open": np.concatenate(([100.0], close[:-1])),
        "close": close,
        "pos": pos,
    }).with_columns(
        equity=kestrel.calc_future_ret("pos", "open", "close", init_cash=1_000_000, multiplier=1.0, leverage=1.0,
                                       slippage=0.0, c_rate=0.0, blowup=True, commission_type="pct"),
    )
    trips = frame.select(kestrel.round_trips("pos", "when", "open", multiplier=1.0)).unnest("pos")
    return frame, trips


def test_the_tear_sheet_shows_the_charts_and_the_statistics(tmp_path):
    import matplotlib
    import matplotlib.pyplot as plt

    backend = matplotlib.get_backend()
    frame, trips = random_backtest()
    assert trips.height > 20  # more than the page lists
    title = "random <walk> & co"
    png, page = kestrel.report(frame, tmp_path / "new" / "dir" / "run.v1", time="when", trips=trips, title=title,
                               periods_per_year=252, risk_free=0.02)
    assert (png.name, page.name) == ("run.v1.png", "run.v1.html")
    text = check_tear_sheet(tmp_path / "new" / "dir" / "run.v1", trips=20)
    # The trips' chart: green wins and red losses.
    assert colour_pixels(png, WIN_COLOUR) > 200 and colour_pixels(png, LOSS_COLOUR) > 200
    assert "<h1>random &lt;walk&gt; &amp; co</h1>" in text

    # The page shows what kestrel.stats gives for these keywords, each in its table row.
    expected = frame.select(
        kestrel.stats.summary("equity", pos="pos", time="when", periods_per_year=252, risk_free=0.02)
    ).row(0, named=True)
    expected.update(trips.select(kestrel.stats.trade_summary(pl.struct(trips.columns))).row(0, named=True))
    assert statistics(frame, time="when", trips=trips, periods_per_year=252, risk_free=0.02) == expected
    assert len(expected) >= 15
    for name, value in expected.items():
        assert f'{format_statistic(name, value)}</td>' in text, name
    # The last trip listed is the last one.
    last = trips.row(-1, named=True)
    assert f"{last['entry_price']:,.4f}" in text.rsplit("<tr>", 1)[1]

    # Drawn on figures of its own: the caller's pyplot and backend are left alone.
    assert plt.get_fignums() == [] and matplotlib.get_backend() == backend


@pytest.mark.parametrize(
    "case",
    ["one-row", "blown-up", "no-position", "no-trips", "flat", "no-price-at-fills", "dollar-title"],
)
def test_edge_cases_still_give_a_readable_sheet(tmp_path, case):
    frame, trips = random_backtest(rows=300)
    options = {"trips": trips}
    title = "Backtest"
    if case == "one-row":
        frame, options = frame.head(1), {"trips": trips.head(0)}
    elif case == "blown-up":  # an account at zero, then below: nothing to draw on a log scale
        frame = frame.with_columns(equity=pl.when(pl.int_range(pl.len()) > 150).then(-5.0).otherwise("equity"))
    elif case == "no-position":
        options = {"pos": None, "trips": None}
    elif case == "no-trips":
        options = {}
    elif case == "flat":
        frame = frame.with_columns(pos=pl.lit(0.0), equity=pl.lit(1e6))
        options = {"trips": trips.head(0)}
    elif case == "no-price-at-fills":  # the last fills' prices null, then NaN: those trips' prices are null
        fills = frame.with_row_index().filter(pl.col("pos") != pl.col("pos").shift(1, fill_value=0.0))["index"]
        price = frame["open"].to_list()
        price[fills[-1]], price[fills[-2]] = None, float("nan")
        priced = frame.with_columns(open=pl.Series(price))
        options = {"trips": priced.select(kestrel.round_trips("pos", "when", "open")).unnest("pos")}
        assert options["trips"]["entry_price"].null_count() >= 1
    elif case == "dollar-title":  # a dollar sign in a symbol, not mathematics; and a backslash
        title = r"$\foo$ & 50% of $x^2$"
    png, page = kestrel.report(frame, tmp_path / "sheet", time="when", title=title, **options)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and png.stat().st_size > 30_000
    text = page.read_text()
    assert text.count("data:image/png;base64,") == 3
    if case in ("one-row", "flat"):
        assert "n/a" in text  # no return, no volatility: undefined, not an error
    if case == "no-position":
        assert "Exposure" not in text
    if case == "no-price-at-fills":
        last = text.rsplit("<tr>", 2)
        assert '<td class="num">–</td>' in last[1] and '<td class="num">–</td>' in last[2]
    assert f"<h1>{html.escape(title)}</h1>" in text
    assert ("round trips</h3>" in text) == ("trips" in options and options["trips"] is not None)


def test_monthly_returns_chain_month_ends():
    frame = pl.DataFrame({
        "time": [dt.date(2020, 1, 2), dt.date(2020, 1, 31), dt.date(2020, 2, 15), dt.date(2020, 2, 28), None,
                 dt.date(2020, 4, 1), dt.date(2021, 1, 5), dt.date(2021, 2, 1)],
        "equity": [100.0, 110.0, None, 99.0, 500.0, 99.0, 0.0, 5.0],
    })
    months = monthly_returns(frame)
    assert months.select("year", "month").rows() == [(2020, 1), (2020, 2), (2020, 4), (2021, 1), (2021, 2)]
    # January against the first equity; a month without rows (March) is skipped, not zero; after
    # an account at zero the return is undefined.
    assert months["return"].to_list() == pytest.approx([0.1, 99.0 / 110.0 - 1.0, 0.0, -1.0, None], nan_ok=True)
    years, grid, yearly = _month_grid(months)
    assert years == [2020, 2021]
    assert np.isnan(grid[0, 2]) and grid[0, 3] == 0.0
    assert yearly == pytest.approx([99.0 / 100.0 - 1.0, -1.0])


GRID = {"params": [(10, 1.0, 0.5, None), (20, 1.0, 0.5, None)], "zscore": [True, False]}


def folds_frame(params: list, zscore: list) -> pl.DataFrame:
    """Folds as kestrel.walk_forward gives them for GRID: a tuple keyword as a List of floats."""
    n = len(params)
    return pl.DataFrame({
        "fold": list(range(n)), "train_start": [100 * k for k in range(n)], "train_end": [100 * k + 100 for k in range(n)],
        "test_start": [100 * k + 100 for k in range(n)], "test_end": [100 * k + 150 for k in range(n)],
        "params": pl.Series(params, dtype=pl.List(pl.Float64)), "zscore": zscore,
        "train_score": [0.5] * n, "train_dsr": [0.7] * n, "test_sharpe": [0.1] * n, "test_rank": [1] * n,
    })


def test_grid_rows_find_each_folds_combination():
    # The grid's product order, the last keyword fastest; 20 is 20.0 and a tuple its list; a set
    # of keywords that is not in the grid has no row.
    folds = folds_frame([[20.0, 1.0, 0.5, None], [10.0, 1.0, 0.5, None], [10.0, 1.0, 0.5, None], [20.0, 1.0, 0.5, 1.0]],
                        [False, True, False, True])
    assert grid_rows(folds, GRID) == [3, 0, 1, None]
    as_list = [{"params": list(p), "zscore": z} for z in (False, True) for p in GRID["params"]]
    assert grid_rows(folds, as_list) == [1, 2, 0, None]


def test_the_out_of_sample_section(tmp_path):
    frame, trips = random_backtest(rows=400)
    folds = folds_frame([[20.0, 1.0, 0.5, None], [10.0, 1.0, 0.5, None]], [False, True])
    found = {"pbo": 0.25, "logits": [-1.0, 0.5, 0.7, 1.2], "slope": -0.5, "intercept": 0.1, "prob_oos_loss": 0.5,
             "splits": 4, "combinations": 4}
    section = OutOfSample(folds, GRID, select="total_return", train_sharpe=[1.234, None], overfitting=found)
    kestrel.report(frame, tmp_path / "oos", time="when", trips=trips, out_of_sample=section)
    page = check_tear_sheet(tmp_path / "oos", trips=min(20, trips.height), charts=4)
    assert "by total_return on its training window (2 distinct chosen); probability of backtest overfitting 25% " \
           "over 4 splits of 4 combinations; the in-sample best lost out of sample in 50% of them" in page
    part = page[page.index('<h2 id="out-of-sample">'):]
    cells = [re.findall(r"<td[^>]*>(.*?)</td>", row) for row in re.findall(r"<tr>(.*?)</tr>", part) if "<td" in row]
    assert cells == [
        ["0", "rows 0 to 100", "rows 100 to 150", "3", "params=[20.0, 1.0, 0.5, None], zscore=False", "1.23", "0.10",
         "0.7", "1"],
        ["1", "rows 100 to 200", "rows 200 to 250", "0", "params=[10.0, 1.0, 0.5, None], zscore=True", "n/a", "0.10",
         "0.7", "1"],
    ]


def test_bad_input_is_refused_with_its_reason(tmp_path, monkeypatch):
    frame, trips = random_backtest(rows=50)
    folds = folds_frame([[20.0, 1.0, 0.5, None]], [False])
    cases = [
        (dict(equity="eq"), ValueError, r"no such column: equity 'eq'; the frame's columns are when, open"),
        (dict(pos="position"), ValueError, r"pos 'position'"),
        (dict(time="open"), ValueError, r"time column 'open' must be a Date or Datetime, got Float64"),
        (dict(trips=trips.to_dicts()), TypeError, r"trips must be a polars DataFrame of round trips, got list"),
        (dict(out_of_sample=folds), TypeError, r"out_of_sample must be a kestrel.tear_sheet.OutOfSample, got DataFrame"),
        (dict(out_of_sample=OutOfSample(folds.to_dicts(), GRID)), TypeError, r"must be kestrel.walk_forward's Data"),
        (dict(out_of_sample=OutOfSample(folds.drop("train_dsr", "test_rank"), GRID)), ValueError,
         r"out_of_sample.folds has no column 'train_dsr', 'test_rank'"),
        (dict(out_of_sample=OutOfSample(folds, GRID, select="cagr")), ValueError,
         r"train_sharpe is needed when select is 'cagr'"),
        (dict(out_of_sample=OutOfSample(folds, GRID, select="cagr", train_sharpe=[0.1, 0.2])), ValueError,
         r"train_sharpe has 2 values for 1 folds"),
    ]
    for options, error, message in cases:
        with pytest.raises(error, match=message):
            kestrel.report(frame, tmp_path / "x", **{"time": "when", **options})
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if it were not installed
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(ImportError, match=r'install it with: pip install "kestrel\[report\]"'):
        kestrel.report(frame, tmp_path / "x", time="when", trips=trips)
    assert list(tmp_path.iterdir()) == []


def test_a_failing_report_leaves_the_earlier_files_whole(tmp_path, monkeypatch):
    frame, trips = random_backtest(rows=120)
    kestrel.report(frame, tmp_path / "run", time="when", trips=trips)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert sorted(before) == ["run.html", "run.png"]

    # The PNG drawn in full, then the page's charts fail: neither file is replaced.
    def fails(figure):
        raise MemoryError("no room for the page's charts")

    monkeypatch.setattr(tear_sheet, "_encoded", fails)
    with pytest.raises(MemoryError):
        kestrel.report(frame.head(60), tmp_path / "run", time="when", trips=trips)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    # A path under a file is refused by the file system, and nothing is written.
    with pytest.raises(OSError):
        kestrel.report(frame, tmp_path / "run.png" / "sheet", time="when")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
