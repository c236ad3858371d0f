"""python -m kestrel backtest: the numbers it prints and writes, its tear sheets, and one line and
exit status 2 for every input it cannot use."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import polars as pl
import pytest

import kestrel
from kestrel import backtest as backtest_module
from kestrel.__main__ import main
from kestrel.backtest import tear_sheet_names
from tear_sheets import check_tear_sheet, run_command, two_symbol_prices

pytest.importorskip("matplotlib")

ROOT = Path(__file__).resolve().parents[2]
ORCL = ROOT / "data" / "orcl-1995-2014.csv"
BOLL = {"params": [20, 2.0, 0.5, None], "delay_open": False, "zscore": True,
        "long_signal": 1.0, "short_signal": -1.0, "close_signal": 0.0}
ORCL_COLUMNS = ["--time", "Date", "--open", "Open", "--close", "Close"]


def backtest(capsys, *args: str) -> tuple[int, str, str]:
    return run_command(capsys, "backtest", *args)


def expected_statistics(bars: pl.DataFrame, *, time: str, periods_per_year=None, **account) -> dict:
    """The statistics of boll on Close, traded at the next Open, written out here."""
    terms = dict(init_cash=1_000_000, multiplier=1.0, leverage=1.0, slippage=0.0, c_rate=0.0, blowup=True,
                 commission_type="pct") | account
    frame = bars.with_columns(pos=kestrel.boll("Close", **BOLL).shift(1, fill_value=0.0)).with_columns(
        equity=kestrel.calc_future_ret("pos", "Open", "Close", **terms))
    row = frame.select(kestrel.stats.summary("equity", pos="pos", time=time, periods_per_year=periods_per_year))
    trips = kestrel.round_trips("pos", time, "Open", multiplier=terms["multiplier"])
    return row.hstack(frame.select(kestrel.stats.trade_summary(trips))).row(0, named=True)


def csv_rows(path: Path) -> list[dict]:
    return pl.read_csv(path).to_dicts()


def test_one_file_prints_the_statistics_and_writes_the_tear_sheet(tmp_path, capsys):
    code, out, err = backtest(capsys, str(ORCL), *ORCL_COLUMNS, "--strategy", "boll",
                              "--strategy-kwargs", json.dumps(BOLL), "--out", str(tmp_path / "out"))
    assert (code, err) == (0, "")
    stem = tmp_path / "out" / "orcl-1995-2014"
    check_tear_sheet(stem, trips=20)
    expected = expected_statistics(pl.read_csv(ORCL, try_parse_dates=True), time="Date")
    written = csv_rows(tmp_path / "out" / "statistics.csv")
    assert len(written) == 1 and written[0]["prices"] == "all"
    duration = expected.pop("max_drawdown_duration")
    assert written[0].pop("max_drawdown_duration_days") == pytest.approx(duration.total_seconds() / 86400)
    assert written[0] == {"prices": "all", "tear_sheet": "orcl-1995-2014", **expected}
    # The printed table: a header and one row of formatted values per block.
    lines = out.splitlines()
    assert lines[0].split()[:3] == ["prices", "total_return", "cagr"]
    assert lines[1].split()[1] == f"{expected['total_return']:+.2%}"
    assert any(line.split()[:2] == ["prices", "trades"] for line in lines)
    assert lines[-1].startswith("wrote ") and str(stem) + ".png" in lines[-1]


def test_by_runs_each_value_alone(tmp_path, capsys):
    orcl = pl.read_csv(ORCL, try_parse_dates=True)
    parts = {"A": orcl.head(1500), "B/1": orcl.tail(2000)}
    # B's rows first and their times interleaved with A's: each symbol is sorted by time, the
    # symbols by name.
    both = pl.concat([p.with_columns(symbol=pl.lit(s)) for s, p in reversed(parts.items())]).sample(
        fraction=1.0, shuffle=True, seed=1)
    both.write_parquet(tmp_path / "prices.parquet")
    options = [*ORCL_COLUMNS, "--strategy", "boll", "--strategy-kwargs", json.dumps(BOLL),
               "--account", '{"slippage": 0.01, "c_rate": 0.0003}', "--periods-per-year", "252"]
    code, out, err = backtest(capsys, str(tmp_path / "prices.parquet"), "--by", "symbol", *options,
                              "--out", str(tmp_path / "out"))
    assert (code, err) == (0, "")
    assert [line.split()[0] for line in out.splitlines()[:3]] == ["symbol", "A", "B/1"]
    written = csv_rows(tmp_path / "out" / "statistics.csv")
    assert [row["symbol"] for row in written] == ["A", "B/1"]
    for row, (symbol, part) in zip(written, parts.items()):
        check_tear_sheet(tmp_path / "out" / row.pop("tear_sheet"), trips=20)
        expected = expected_statistics(part, time="Date", periods_per_year=252, slippage=0.01, c_rate=0.0003)
        assert row["sharpe"] == expected["sharpe"] and row["trades"] == expected["trades"], symbol
        # The same as the symbol's rows run on their own.
        alone = tmp_path / f"{symbol[0]}.csv"
        part.write_csv(alone)
        assert backtest(capsys, str(alone), *options, "--out", str(tmp_path / symbol[0]))[0] == 0
        alone = csv_rows(tmp_path / symbol[0] / "statistics.csv")[0]
        assert {k: v for k, v in row.items() if k != "symbol"} == {
            k: v for k, v in alone.items() if k not in ("prices", "tear_sheet")}


def bad_files(tmp_path: Path) -> dict[str, Path]:
    orcl = pl.read_csv(ORCL, try_parse_dates=True).head(200)
    (tmp_path / "garbage.parquet").write_bytes(b"not a parquet file at all")
    (tmp_path / "binary.csv").write_bytes(bytes(range(256)) * 4)
    orcl.with_columns(pl.col("Date").cast(pl.String) + "x").write_csv(tmp_path / "text-time.csv")
    # A vendor's "n/a" among the numbers, on the eighth row (line 9 of the CSV file, under its header).
    orcl.with_columns(Close=pl.when(pl.int_range(pl.len()) == 7).then(pl.lit("n/a"))
                      .otherwise(pl.col("Close").cast(pl.String))).write_csv(tmp_path / "text-close.csv")
    orcl.with_columns(Open=pl.col("Open").cast(pl.String).str.replace(r"^(\d+)\.(\d+)$", "${1},${2}")) \
        .write_parquet(tmp_path / "text-open.parquet")
    (tmp_path / "folder.csv").mkdir()
    return {"orcl": ORCL, "garbage": tmp_path / "garbage.parquet", "binary": tmp_path / "binary.csv",
            "text-time": tmp_path / "text-time.csv", "text-close": tmp_path / "text-close.csv",
            "text-open": tmp_path / "text-open.parquet",
            "folder": tmp_path / "folder.csv", "missing": tmp_path / "nope.csv"}


GOOD = ["--strategy", "boll", "--strategy-kwargs", json.dumps(BOLL)]
BAD_INPUT = [
    # (prices, options, message)
    ("missing", GOOD, "no such file: '{missing}'"),
    ("folder", GOOD, "not a file: '{folder}'"),
    ("garbage", GOOD, "cannot read '{garbage}' as Parquet: "),
    ("binary", GOOD, "cannot read '{binary}' as CSV: "),
    ("orcl", ["--time", "Date", "--strategy", "boll", "--strategy-kwargs", json.dumps(BOLL)],
     "no such column in '{orcl}': --open 'open', --close 'close'; its columns are Date, Open, High, Low, Close"),
    ("orcl", [*GOOD, *ORCL_COLUMNS, "--price", "Adj", "--by", "symbol"], "--price 'Adj', --by 'symbol'"),
    ("text-time", [*GOOD, *ORCL_COLUMNS], "--time column 'Date' must hold dates or date-times, got String"),
    ("text-close", [*GOOD, *ORCL_COLUMNS], "'{text-close}': column 'Close' holds text where numbers belong: its "
     "first value that is not a number is 'n/a', at row 7 (line 9 of the file); cast it to numbers first, e.g. "
     "pl.col('Close').cast(pl.Float64, strict=False), which makes such values null"),
    # A decimal comma: every value is text. The strategy reads Close: Open is checked all the same.
    ("text-open", [*GOOD, *ORCL_COLUMNS], "'{text-open}': column 'Open' holds text where numbers belong: its first "
     "value that is not a number is '{first_open}', at row 0; cast it"),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "boll", "--strategy-kwargs", "{'params': 1}"],
     "--strategy-kwargs is not valid JSON: "),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "boll", "--strategy-kwargs", "[20]"],
     "--strategy-kwargs must be a JSON object of keywords, got [20]"),
    ("orcl", [*GOOD, *ORCL_COLUMNS, "--account", "{"], "--account is not valid JSON: "),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "bollinger"], "strategy must name one of kestrel's strategies (boll, "),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "rolling_zscore"], "got 'rolling_zscore'"),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "boll", "--strategy-kwargs", json.dumps({**BOLL, "window": 3})],
     "boll: got an unexpected keyword argument 'window'"),
    ("orcl", [*ORCL_COLUMNS, "--strategy", "boll", "--strategy-kwargs",
              json.dumps({**BOLL, "params": [0, 2.0, 0.5, None]})], "params[0] (window) must be >= 1, got 0"),
    ("orcl", [*GOOD, *ORCL_COLUMNS, "--account", '{"c_rat": 0.1}'], "unexpected keyword argument 'c_rat'"),
    ("orcl", [*GOOD, *ORCL_COLUMNS, "--account", '{"leverage": -1}'], "leverage must be "),
    ("orcl", [*GOOD, *ORCL_COLUMNS, "--periods-per-year", "0"], "--periods-per-year must be a number > 0, got 0"),
    ("orcl", [*GOOD, *ORCL_COLUMNS, "--periods-per-year", "daily"], "argument --periods-per-year: invalid float"),
    ("orcl", ORCL_COLUMNS, "the following arguments are required: --strategy"),
]


@pytest.mark.parametrize(("prices", "options", "message"), BAD_INPUT,
                         ids=[f"{case[0]}-{k}" for k, case in enumerate(BAD_INPUT)])
def test_bad_input_is_one_line_and_status_2(tmp_path, capsys, prices, options, message):
    files = bad_files(tmp_path)
    code, out, err = backtest(capsys, str(files[prices]), *options, "--out", str(tmp_path / "out"))
    assert code == 2
    assert out == ""
    assert err.startswith("python -m kestrel backtest: error: ") and err.count("\n") == 1, err
    first_open = f"{pl.read_csv(ORCL)['Open'][0]}".replace(".", ",")
    assert message.format(**files, first_open=first_open) in err
    assert not (tmp_path / "out").exists()


def test_the_module_entry_point_and_a_missing_matplotlib(tmp_path, capsys, monkeypatch):
    run = [sys.executable, "-m", "kestrel"]
    done = subprocess.run([*run, "backtest", str(tmp_path / "nope.csv"), *GOOD], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"python -m kestrel backtest: error: no such file: '{tmp_path / 'nope.csv'}'\n"
    done = subprocess.run([*run, "forwardtest"], capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and "unknown command 'forwardtest'" in done.stderr

    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if it were not installed
    code, out, err = backtest(capsys, str(ORCL), *GOOD, *ORCL_COLUMNS, "--out", str(tmp_path / "out"))
    assert code == 2 and err.count("\n") == 1 and 'pip install "kestrel[report]"' in err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("values", "names"),
    [
        # Plain values keep their name; the others are a slug and a hash of the whole value.
        (["AAPL", "BRK.B", "ES=F", "x_1-2", 7, -1.5], ["AAPL", "BRK.B", "ES=F", "x_1-2", "7", "-1.5"]),
        (["a/b", "a b", "a_b"], [r"a_b~[0-9a-f]{8}", r"a_b~[0-9a-f]{8}", "a_b"]),
        (["", "..", ".", "日本", "é", "a..b", "-", "x" * 41],
         [r"_~[0-9a-f]{8}", r"_~[0-9a-f]{8}", r"_~[0-9a-f]{8}", r"_~[0-9a-f]{8}", r"_~[0-9a-f]{8}",
          r"a\.\.b~[0-9a-f]{8}", "-", r"x{40}~[0-9a-f]{8}"]),
        ([None, "None", "null"], [r"null~[0-9a-f]{8}", "None", "null"]),
        # One file on a file system that ignores case: both get a hash.
        (["A", "a", "B"], [r"A~[0-9a-f]{8}", r"a~[0-9a-f]{8}", "B"]),
        ([r"$\foo$", "a\x00b", "../../etc"], [r"foo~[0-9a-f]{8}", r"a_b~[0-9a-f]{8}", r"etc~[0-9a-f]{8}"]),
    ],
    ids=["plain", "slug-clash", "empty-dots-non-ascii-long", "null", "case", "dollar-nul-climb"],
)
def test_each_by_value_has_its_own_safe_file_name(values, names):
    got = tear_sheet_names(values)
    for name, pattern in zip(got, names):
        assert re.fullmatch(pattern, name), (name, pattern)
        assert re.fullmatch(r"[A-Za-z0-9._=~-]+", name) and len(name) <= 50
    assert len({name.lower() for name in got}) == len(values)
    assert tear_sheet_names(values) == got  # the same value, the same file, from one run to the next


def test_awkward_by_values_each_write_their_own_tear_sheet(tmp_path, capsys, monkeypatch):
    # Six values that a slug would write to two files: six tear sheets, and statistics.csv names
    # each one's files. (The drawing is kestrel.report's; here each call writes its title.)
    values = ["a/b", "a b", "a_b", "", "..", r"$\foo$"]
    monkeypatch.setattr(backtest_module, "report", lambda frame, path, title, **options: [
        Path(f"{path}{suffix}").write_text(title) for suffix in (".png", ".html")])
    orcl = pl.read_csv(ORCL, try_parse_dates=True).head(100)
    pl.concat([orcl.with_columns(symbol=pl.lit(v)) for v in values]).write_parquet(tmp_path / "p.parquet")
    code, out, err = backtest(capsys, str(tmp_path / "p.parquet"), *ORCL_COLUMNS, *GOOD, "--by", "symbol",
                              "--out", str(tmp_path / "out"))
    assert (code, err) == (0, "")
    written = pl.read_csv(tmp_path / "out" / "statistics.csv").with_columns(pl.col("symbol").fill_null(""))
    assert sorted(written["symbol"].to_list()) == sorted(values)
    files = {p.name: p.read_text() for p in (tmp_path / "out").iterdir() if p.suffix != ".csv"}
    assert len(files) == 2 * len(values)
    for symbol, stem in written.select("symbol", "tear_sheet").iter_rows():
        for suffix in (".png", ".html"):
            assert files[f"{stem}{suffix}"] == f"boll on Close of p.parquet, symbol = {symbol}"


def test_out_that_cannot_hold_the_results_is_refused_before_the_work(tmp_path, capsys, monkeypatch):
    (tmp_path / "file").write_text("mine")
    (tmp_path / "link").symlink_to(tmp_path / "nowhere")
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    cases = [
        (tmp_path / "file", "--out '{}' is a file, not a directory"),
        (tmp_path / "file" / "sub" / "dir", "--out '{}' lies under '%s', which is a file" % (tmp_path / "file")),
        (tmp_path / "link" / "dir", "--out '{}': '%s' is a link to nothing" % (tmp_path / "link")),
    ]
    if os.geteuid() != 0:  # root writes anywhere
        cases.append((locked / "out", "--out '{}': no permission to write in '%s'" % locked))
    read = []
    monkeypatch.setattr(backtest_module, "read_prices", lambda path: read.append(path))
    for out, message in cases:
        code, printed, err = backtest(capsys, str(ORCL), *ORCL_COLUMNS, *GOOD, "--out", str(out))
        assert (code, printed) == (2, "")
        assert err == f"python -m kestrel backtest: error: {message.format(out)}\n"
    assert read == [] and (tmp_path / "file").read_text() == "mine"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "link", "locked"]


@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), RuntimeError("a fault")],
                         ids=["disk-full", "fault"])
@pytest.mark.parametrize("earlier", [False, True], ids=["new-out", "earlier-run"])
def test_a_failure_after_the_work_has_started_leaves_no_part_of_its_set(tmp_path, capsys, monkeypatch, error,
                                                                        earlier):
    out = two_symbol_prices(tmp_path, ORCL, 200, earlier and ("p-A.png", "p-A.html", "p-B.png", "p-B.html",
                                                               "statistics.csv"))
    before = {p.name: p.read_text() for p in out.iterdir()} if earlier else None

    drawn = []

    def report(frame, path, **options):  # the first tear sheet in full, then the failure
        if drawn:
            raise error
        drawn.append(path)
        for suffix in (".png", ".html"):
            Path(f"{path}{suffix}").write_text("new")

    monkeypatch.setattr(backtest_module, "report", report)
    argv = [str(tmp_path / "p.parquet"), *ORCL_COLUMNS, *GOOD, "--by", "symbol", "--out", str(out)]
    if isinstance(error, OSError):
        code, printed, err = backtest(capsys, *argv)
        assert (code, printed) == (1, "")
        assert err == (f"python -m kestrel backtest: error: cannot write the results to '{out}': "
                       "[Errno 28] No space left on device\n")
    else:
        with pytest.raises(RuntimeError, match="a fault"):
            main(["backtest", *argv])
    assert drawn
    if earlier:  # the earlier run's files, whole, and nothing else (no staging directory)
        assert {p.name: p.read_text() for p in out.iterdir()} == before
    else:  # the directories the run made are gone again
        assert not (tmp_path / "new").exists()
