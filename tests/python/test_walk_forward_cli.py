"""python -m kestrel walk-forward: the folds it prints and writes, the tear sheet of the stitched
out-of-sample equity with its out-of-sample section, and the backtest command's exit statuses and
one-line errors for input it cannot use."""

from __future__ import annotations

import html
import json
import re
from pathlib import Path

import polars as pl
import pytest

import kestrel
from kestrel import walk_forward_cli
from kestrel.sweeps import combinations
from tear_sheets import check_tear_sheet, run_command, two_symbol_prices

pytest.importorskip("matplotlib")

ROOT = Path(__file__).resolve().parents[2]
ORCL = ROOT / "data" / "orcl-1995-2014.csv"
ORCL_COLUMNS = ["--time", "Date", "--open", "Open", "--close", "Close"]
PARAMS = [[10, 1.0, 0.5, None], [20, 1.0, 0.5, None], [20, 2.0, 0.5, None], [40, 2.0, 0.5, None]]
GRID = {"params": PARAMS, "delay_open": [False], "zscore": [True]}
ACCOUNT = dict(kestrel.pipeline.DEFAULT_ACCOUNT)
PROG = "python -m kestrel walk-forward: error: "


def walk_forward(capsys, *args: str) -> tuple[int, str, str]:
    return run_command(capsys, "walk-forward", *args)


def as_written(folds: pl.DataFrame) -> pl.DataFrame:
    """kestrel.walk_forward's frame as a CSV file holds it: lists as JSON text, durations in days."""
    lists = [pl.Series(name, [json.dumps(v) for v in folds[name].to_list()])
             for name, dtype in folds.schema.items() if isinstance(dtype, pl.List)]
    durations = [name for name, dtype in folds.schema.items() if dtype == pl.Duration]
    days = [pl.Series(f"{name}_days", [v.total_seconds() / 86400 for v in folds[name].to_list()]) for name in durations]
    return folds.with_columns(lists).drop(durations).with_columns(days)


def section_rows(page: str) -> list[list[str]]:
    """The cells of the out-of-sample section's table of folds."""
    part = page[page.index('<h2 id="out-of-sample">'):]
    table = part[part.index("<table>"):part.index("</table>")]
    return [[html.unescape(c) for c in re.findall(r"<td[^>]*>(.*?)</td>", row)]
            for row in re.findall(r"<tr>(.*?)</tr>", table) if "<td" in row]


def test_durations_write_the_folds_and_the_out_of_sample_tear_sheet(tmp_path, capsys):
    code, out, err = walk_forward(capsys, str(ORCL), *ORCL_COLUMNS, "--strategy", "boll", "--grid", json.dumps(GRID),
                                  "--train", "2y", "--test", "1y", "--blocks", "8", "--out", str(tmp_path / "out"))
    assert (code, err) == (0, "")
    bars = pl.read_csv(ORCL, try_parse_dates=True)
    options = dict(price="Close", open="Open", close="Close", account=ACCOUNT, train="2y", test="1y", time="Date",
                   progress=False)
    folds = kestrel.walk_forward(bars, "boll", GRID, **options)
    written = pl.read_csv(tmp_path / "out" / "folds.csv", try_parse_dates=True)
    expected = as_written(folds)
    assert written.columns == expected.columns and folds.height == 18
    assert written.equals(expected.select(written.columns))

    # The tear sheet is of the stitched out-of-sample equity, with the section.
    stem = tmp_path / "out" / "orcl-1995-2014"
    page = check_tear_sheet(stem, trips=20, charts=4)
    stitched = kestrel.walk_forward_paths(bars, "boll", GRID, **options)
    assert f"final equity {stitched['equity'][-1]:,.2f}" in page
    found = kestrel.overfitting(bars, "boll", GRID, price="Close", open="Open", close="Close", account=ACCOUNT,
                                blocks=8, time="Date", progress=False)
    assert f"probability of backtest overfitting {found['pbo']:.0%} over {found['splits']:,} splits" in page
    rows = section_rows(page)
    assert len(rows) == folds.height
    for row, fold in zip(rows, folds.iter_rows(named=True)):
        assert row[0] == str(fold["fold"])
        assert row[3] == str(PARAMS.index([int(fold["params"][0]), *fold["params"][1:]]))  # the grid row
        assert row[5:8] == [f"{fold['train_score']:.2f}", f"{fold['test_sharpe']:.2f}", f"{fold['train_dsr']:,.4g}"]
        assert row[8] == str(fold["test_rank"])

    # Printed: a header, one line per fold, the overfitting line, the files.
    lines = out.splitlines()
    assert lines[0].split()[:4] == ["fold", "train", "test", "params"]
    assert [line.split()[0] for line in lines[1:19]] == [str(k) for k in range(18)]
    assert lines[1].split()[1] == f"{folds['train_start'][0]}..{folds['train_end'][0]}"
    assert lines[19] == f"probability of backtest overfitting {found['pbo']:.1%} (70 splits, 4 combinations)"
    assert lines[-1] == f"wrote {stem}.png, {stem}.html, {tmp_path / 'out' / 'folds.csv'}"


def test_by_rows_and_another_statistic(tmp_path, capsys):
    # A has folds and a PBO; B is too short for either, and gets a tear sheet that says so.
    orcl = pl.read_csv(ORCL, try_parse_dates=True)
    parts = {"A": orcl.head(1200), "B": orcl.tail(15)}
    both = pl.concat([p.with_columns(symbol=pl.lit(s)) for s, p in reversed(parts.items())])
    both.write_parquet(tmp_path / "prices.parquet")
    code, out, err = walk_forward(capsys, str(tmp_path / "prices.parquet"), *ORCL_COLUMNS, "--by", "symbol",
                                  "--strategy", "boll", "--grid", json.dumps(GRID), "--train", "300", "--test", "200",
                                  "--step", "100", "--anchored", "--select", "total_return",
                                  "--periods-per-year", "252", "--out", str(tmp_path / "out"))
    assert (code, err) == (0, "")
    options = dict(price="Close", open="Open", close="Close", account=ACCOUNT, train=300, test=200, step=100,
                   anchored=True, select="total_return", time="Date", periods_per_year=252, progress=False)
    alone = kestrel.walk_forward(parts["A"], "boll", GRID, **options)
    written = pl.read_csv(tmp_path / "out" / "folds.csv")
    assert written["symbol"].unique().to_list() == ["A"] and written.height == alone.height == 9
    assert written.drop("symbol").equals(as_written(alone))
    assert alone["train_start"].to_list() == [0] * 9 and alone["train_end"].to_list()[:2] == [300, 400]

    page = check_tear_sheet(tmp_path / "out" / "prices-A", trips=20, charts=4)
    # The in-sample Sharpe ratio of a combination chosen by total return, taken on its training window.
    paths = kestrel.sweeps.paths(parts["A"], "boll", combinations(GRID), price="Close", open="Open", close="Close",
                                 account=ACCOUNT)
    for row, fold in zip(section_rows(page), alone.iter_rows(named=True)):
        window = paths[int(row[3])].with_columns(parts["A"]["Date"]).slice(0, fold["train_end"])
        sharpe = window.select(kestrel.stats.summary("equity", pos="pos", time="Date", periods_per_year=252))
        assert row[5] == f"{sharpe['sharpe'][0]:.2f}", row
    assert (tmp_path / "out" / "prices-B.png").stat().st_size > 50_000
    short = (tmp_path / "out" / "prices-B.html").read_text()
    assert "0 folds" in short and "16 blocks need at least 17 rows, there are 15" in short
    assert "symbol = B: no probability of backtest overfitting" in out


@pytest.mark.parametrize(("train", "test", "anchored", "time"),
                         [(300, 200, False, None), (300, 150, True, None), ("2y", "6mo", False, "Date"),
                          ("1y", "1y", True, "Date")])
def test_train_sharpes_are_the_windows_sharpe_ratios(train, test, anchored, time):
    # Chosen by Sharpe ratio, walk_forward's train_score is the same number, taken its own way.
    bars = pl.read_csv(ORCL, try_parse_dates=True).head(2500)
    options = dict(price="Close", open="Open", close="Close", account=ACCOUNT, time=time or "Date",
                   periods_per_year=None if time else 252.0)
    folds = kestrel.walk_forward(bars, "boll", GRID, **options, train=train, test=test, anchored=anchored,
                                 progress=False)
    got = walk_forward_cli.train_sharpes(bars, folds, GRID, "boll", options)
    assert got == pytest.approx(folds["train_score"].to_list(), rel=1e-9, abs=1e-12)


GOOD = ["--strategy", "boll", "--grid", json.dumps(GRID), "--train", "2y", "--test", "1y"]
WINDOWS = ["--strategy", "boll", "--grid", json.dumps(GRID)]
BAD_INPUT = [
    # (prices, options, message)
    ("missing", GOOD, "no such file: '{missing}'"),
    ("orcl", [*ORCL_COLUMNS, *GOOD[:2], "--grid", "{'params': 1}", *GOOD[4:]], "--grid is not valid JSON: "),
    ("orcl", [*ORCL_COLUMNS, *GOOD[:2], "--grid", "[20]", *GOOD[4:]],
     "--grid must be a JSON object of keywords, got [20]"),
    ("orcl", [*ORCL_COLUMNS, *GOOD[:2], "--grid", '{"params": [20, 2.0, 0.5, null], "zscore": true}', *GOOD[4:]],
     "--grid 'zscore' must be a non-empty list of the values to try, got true"),
    ("orcl", [*ORCL_COLUMNS, *GOOD[:2], "--grid", '{"params": []}', *GOOD[4:]],
     "--grid 'params' must be a non-empty list of the values to try, got []"),
    ("orcl", [*ORCL_COLUMNS, *GOOD[:2], "--grid", json.dumps({**GRID, "window": [3]}), *GOOD[4:]],
     "unexpected keyword argument 'window'"),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "bollinger", *GOOD[2:]],
     "strategy must name one of kestrel's strategies (boll, "),
    # Durations need the time column; this file has none under the default name.
    ("orcl", ["--open", "Open", "--close", "Close", *GOOD],
     "no such column in '{orcl}': --time 'time'; its columns are Date, Open, High, Low, Close, Adj Close, Volume; "
     "the windows given as durations (--train '2y', --test '1y') need it"),
    ("orcl", [*ORCL_COLUMNS, *WINDOWS, "--train", "2 years", "--test", "1y"],
     "--train must be a number of rows or a duration such as 2y, 6mo or 30d, got '2 years'"),
    ("orcl", [*ORCL_COLUMNS, *WINDOWS, "--train", "500", "--test", "1y"],
     "train, test and step must all be numbers of rows or all be durations"),
    ("orcl", [*ORCL_COLUMNS, *WINDOWS, "--train", "0", "--test", "10"], "train must be at least 1 row, got 0"),
    ("orcl", [*ORCL_COLUMNS, *WINDOWS, "--train", "30y", "--test", "1y"],
     "no fold: orcl-1995-2014.csv holds no training window of --train 30y followed by a test row"),
    ("orcl", [*ORCL_COLUMNS, *GOOD, "--blocks", "5"], "--blocks must be even, from 4 to 22, got 5"),
    ("orcl", [*ORCL_COLUMNS, *GOOD, "--blocks", "24"], "--blocks must be even, from 4 to 22, got 24"),
    ("orcl", [*ORCL_COLUMNS, *GOOD, "--select", "max_drawdown_duration"], "argument --select: invalid choice"),
    ("orcl", [*ORCL_COLUMNS, *GOOD, "--account", '{"c_rat": 0.1}'], "unexpected keyword argument 'c_rat'"),
    ("orcl", [*ORCL_COLUMNS, *WINDOWS, "--train", "2y"], "the following arguments are required: --test"),
]


@pytest.mark.parametrize(("prices", "options", "message"), BAD_INPUT,
                         ids=[f"{case[0]}-{k}" for k, case in enumerate(BAD_INPUT)])
def test_bad_input_is_one_line_and_status_2(tmp_path, capsys, prices, options, message):
    files = {"orcl": ORCL, "missing": tmp_path / "nope.csv"}
    code, out, err = walk_forward(capsys, str(files[prices]), *options, "--out", str(tmp_path / "out"))
    assert (code, out) == (2, "")
    assert err.startswith(PROG) and err.count("\n") == 1, err
    assert message.format(**files) in err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("earlier", [False, True], ids=["new-out", "earlier-run"])
def test_a_failure_while_writing_leaves_no_part_of_its_set(tmp_path, capsys, monkeypatch, earlier):
    out = two_symbol_prices(tmp_path, ORCL, 600, earlier and ("p-A.png", "p-A.html", "p-B.png", "p-B.html",
                                                               "folds.csv"))
    drawn = []

    def report(frame, path, **options):  # the first tear sheet in full, then a full disk
        if drawn:
            raise OSError(28, "No space left on device")
        drawn.append(options["out_of_sample"])
        for suffix in (".png", ".html"):
            Path(f"{path}{suffix}").write_text("new")

    monkeypatch.setattr(walk_forward_cli, "report", report)
    code, printed, err = walk_forward(capsys, str(tmp_path / "p.parquet"), *ORCL_COLUMNS, *WINDOWS, "--by", "symbol",
                                      "--train", "200", "--test", "100", "--out", str(out))
    assert (code, printed) == (1, "")
    assert err == f"{PROG}cannot write the results to '{out}': [Errno 28] No space left on device\n"
    assert drawn[0].folds.height == 4 and "symbol" not in drawn[0].folds.columns
    if earlier:
        assert {p.name: p.read_text() for p in out.iterdir()} == {
            name: "earlier" for name in ("p-A.png", "p-A.html", "p-B.png", "p-B.html", "folds.csv")}
    else:
        assert not (tmp_path / "new").exists()
