"""The scale-out module: one pipeline over many symbols on a local Ray cluster.

The tests that need Ray share one local cluster (2 CPUs, no dashboard, a small object store),
started and stopped here; without Ray they are skipped. The message without Ray and the
per-symbol writing run without a cluster.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from urllib.parse import quote

import numpy as np
import polars as pl
import pytest

from kestrel import scale
from models import sweep_reference

BOLL = {"params": [20, 2.0, 0.5, None], "delay_open": False, "zscore": True,
        "long_signal": 1.0, "short_signal": -1.0, "close_signal": 0.0}
ACCOUNT = {"slippage": 0.01, "c_rate": 0.0003}
PIPELINE = scale.StrategyPipeline("boll", BOLL, account=ACCOUNT)


@pytest.fixture(scope="module")
def cluster():
    ray = pytest.importorskip("ray")
    pytest.importorskip("ray.data")
    # The workers cannot import this test file: the pipelines defined here travel by value.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    ray.init(num_cpus=2, include_dashboard=False, object_store_memory=80 * 1024**2,
             logging_level="WARNING", log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.fixture(scope="module")
def prices(tmp_path_factory) -> Path:
    """Six symbols of two files each, one whose name needs quoting in a path, and BAD."""
    path = tmp_path_factory.mktemp("prices")
    scale.generate(path, symbols=6, bars=2000, seed=7, files_per_symbol=2)
    shutil.copytree(path / "symbol=S0001", path / f"symbol={quote('EUR/USD', safe='')}")
    return path


GOOD = ["EUR/USD", "S0000", "S0001", "S0002", "S0003", "S0004", "S0005"]
# What the generated symbol BAD (a vendor's "n/a" in its close, first on row 13) fails with.
BAD_CLOSE = ("column 'close' holds text where numbers belong: its first value that is not a number is 'n/a', at "
             "row 13; cast it to numbers first, e.g. pl.col('close').cast(pl.Float64, strict=False)")


def partition(root: Path, symbol: str) -> Path:
    return root / f"symbol={quote(symbol, safe='')}"


def read_symbols(root: Path, file: str = "*.parquet") -> pl.DataFrame:
    """Every good symbol's files under root, in name order, the symbol as the last column.
    (Spelled out: older Polars releases do not decode a quoted hive value such as EUR%2FUSD.)"""
    return pl.concat([
        pl.read_parquet(sorted(partition(root, s).glob(file))).with_columns(symbol=pl.lit(s)) for s in GOOD
    ])


def one_process(prices: Path) -> dict[str, pl.DataFrame]:
    """The same pipeline over the good symbols in one process, with .over("symbol")."""
    return PIPELINE.over(read_symbols(prices))


def assert_identical(got: pl.DataFrame, expected: pl.DataFrame) -> None:
    """Same columns, types, nulls and values; floats compared by their bits."""
    got = got.select(expected.columns)
    assert got.schema == expected.schema
    assert got.height == expected.height
    for name in expected.columns:
        a, b = got[name], expected[name]
        assert a.is_null().to_list() == b.is_null().to_list(), name
        if a.dtype.is_float():
            bits_a = a.fill_null(0.0).to_numpy().view(np.uint64)
            bits_b = b.fill_null(0.0).to_numpy().view(np.uint64)
            assert np.array_equal(bits_a, bits_b), name
        else:
            assert a.equals(b, check_names=False), name


def files_under(path: Path) -> list[str]:
    return sorted(str(p.relative_to(path)) for p in path.rglob("*") if p.is_file())


def test_the_command_matches_one_process_and_reports_the_bad_symbol(cluster, prices, tmp_path, capsys):
    out = tmp_path / "results"
    code = scale.main([
        "--input", str(prices), "--output", str(out), "--strategy", "boll",
        "--strategy-kwargs", json.dumps(BOLL), "--account-kwargs", json.dumps(ACCOUNT), "--no-progress",
    ])
    printed = capsys.readouterr()
    assert code == 1, printed  # one symbol failed
    assert "7 of 8 symbols done" in printed.out
    assert "failed: BAD: " in printed.err

    summary = pl.read_parquet(out / "summary.parquet")
    assert summary["symbol"].to_list() == sorted(GOOD + ["BAD"])
    bad = summary.row(by_predicate=pl.col("symbol") == "BAD", named=True)
    assert bad["ok"] is False and bad["rows"] == 2000 and bad["final_equity"] is None
    assert bad["error"].startswith(f"ValueError: {BAD_CLOSE}"), bad["error"]
    good = summary.filter(pl.col("ok"))
    assert good["error"].null_count() == good.height and good["rows"].to_list() == [2000] * len(GOOD)

    expected = one_process(prices)
    assert_identical(good, expected["summary"])
    assert expected["summary"]["trades"].min() > 0  # the comparison covers real trading
    for table in ("bars", "trades"):
        assert_identical(read_symbols(out / table, "part-0.parquet"), expected[table])
    assert not (out / "bars" / "symbol=BAD").exists()


def test_unpartitioned_input_is_grouped_by_symbol(cluster, prices, tmp_path):
    expected = one_process(prices)
    # The same bars as three files with the symbols mixed and the rows out of order.
    flat = tmp_path / "flat"
    flat.mkdir()
    frame = read_symbols(prices).sample(fraction=1.0, shuffle=True, seed=3)
    for k in range(3):
        frame.gather_every(3, offset=k).write_parquet(flat / f"part-{k}.parquet")

    out = tmp_path / "results"
    summary = scale.run(flat, out, PIPELINE, progress=False)
    assert summary["ok"].all()
    assert_identical(summary, expected["summary"])
    assert_identical(read_symbols(out / "bars", "part-0.parquet"), expected["bars"])


def closes(frame: pl.DataFrame) -> dict[str, pl.DataFrame]:
    """A second pipeline: fails on S0000, and writes one table instead of two."""
    if frame["symbol"][0] == "S0000":
        raise ValueError("no data for S0000 today")
    return {"bars": frame.select("time", "close"), "summary": frame.select(last=pl.col("close").last())}


def test_running_again_over_an_output_directory(cluster, prices, tmp_path):
    out = tmp_path / "results"
    first = scale.run(prices, out, PIPELINE, progress=False)
    assert first.filter(pl.col("ok")).height == len(GOOD)
    # What a run stopped halfway leaves behind: a half-written file in the staging directory.
    stale = out / ".staging-0123"
    stale.mkdir(parents=True)
    (stale / "bars.parquet").write_bytes(b"PAR1 half")

    # Three symbols per task: S0000 fails alone in its task.
    second = scale.run(prices, out, closes, symbols_per_task=3, progress=False)
    assert second.columns == ["symbol", "ok", "error", "rows", "last"]
    failed = second.filter(~pl.col("ok"))
    assert failed.select("symbol", "error").rows() == [("S0000", "ValueError: no data for S0000 today")]
    # One file per symbol, of this run's table only: the failed symbol and the table the second
    # pipeline no longer makes are gone, and nothing of the stopped run is left.
    ran = [s for s in GOOD + ["BAD"] if s != "S0000"]
    assert files_under(out) == sorted(
        [f"bars/symbol={quote(s, safe='')}/part-0.parquet" for s in ran] + ["summary.parquet"]
    )
    for symbol in ran:
        written = pl.read_parquet(partition(out / "bars", symbol) / "part-0.parquet")
        source = pl.read_parquet(sorted(partition(prices, symbol).glob("*.parquet")))
        assert_identical(written, source.select("time", "close"))
    assert_identical(pl.read_parquet(out / "summary.parquet"), second)


SWEEP_GRID = {"params": [(10, 1.5, 0.5, None), (20, 2.0, 0.5, None), (20, 2.0, 0.0, 3.0)], "delay_open": [False, True],
              "zscore": [True], "long_signal": [1.0], "short_signal": [-1.0], "close_signal": [0.0]}


def test_a_sweep_per_symbol_on_the_cluster_matches_one_process(cluster, prices, tmp_path):
    pipeline = scale.SweepPipeline("boll", SWEEP_GRID, account=ACCOUNT)
    out = tmp_path / "results"
    summary = scale.run(prices, out, pipeline, progress=False)
    assert summary.filter(~pl.col("ok"))["symbol"].to_list() == ["BAD"]

    bars = read_symbols(prices)
    expected = pipeline.over(bars)
    assert_identical(summary.filter(pl.col("ok")).select("symbol", "combinations"), expected["summary"])
    # Each symbol's table (one task each) as one, the symbol first, as the one-process sweep has it.
    swept = read_symbols(out / "sweep", "part-0.parquet").select(pl.col("symbol"), pl.exclude("symbol"))
    assert_identical(swept, expected["sweep"])
    # ... which is the loop of single queries, one symbol and one combination at a time (the
    # statistics to a few ulps: the sweep may sum the returns in another order).
    reference = sweep_reference(bars, "boll", SWEEP_GRID, price="close", open="open", close="close",
                                account=pipeline.account, by="symbol", time="time")
    assert expected["sweep"].schema == reference.schema
    for name in reference.columns:
        a, b = expected["sweep"][name], reference[name]
        if a.dtype.is_float():
            assert np.allclose(a.to_numpy(), b.to_numpy(), rtol=1e-12, atol=0.0, equal_nan=True), name
            assert a.is_null().to_list() == b.is_null().to_list(), name
        else:
            assert a.equals(b), name
    assert expected["sweep"]["turnover"].min() > 0  # every combination trades


# ---------------------------------------------------------------------------------------------
# Without a cluster


@pytest.mark.parametrize(
    ("strategy", "grid", "options", "error", "message"),
    [
        ("boll", {**SWEEP_GRID, "delay_open": [False, 3]}, {}, TypeError, "delay_open must be True or False, got int 3"),
        ("boll", {"params": SWEEP_GRID["params"], "delay_open": [False]}, {}, TypeError,
         "missing a required argument: 'zscore'"),
        ("boll", SWEEP_GRID, {"account": {"leverage": 0}}, ValueError, "leverage must be > 0"),
        ("boll", SWEEP_GRID, {"time": None}, ValueError, "pass periods_per_year or time"),
        ("bol", SWEEP_GRID, {}, ValueError, "strategy must name one of kestrel's strategies"),
    ],
    ids=["keyword-value", "keyword-missing", "account", "no-year", "strategy"],
)
def test_a_sweep_pipeline_refuses_bad_keywords_when_it_is_built(strategy, grid, options, error, message):
    # Built in the caller's process: a bad keyword must not reach the cluster and fail in every task.
    with pytest.raises(error, match=re.escape(message)):
        scale.SweepPipeline(strategy, grid, **options)


@pytest.mark.parametrize(
    ("result", "error"),
    [
        ([1, 2], r"TypeError: the pipeline must return a polars DataFrame or a dict of them, got list"),
        ({"bars": "x"}, r"TypeError: the pipeline's table 'bars' must be a polars DataFrame, got str"),
        ({"../bars": pl.DataFrame({"a": [1]})}, r"ValueError: the pipeline's table names must be .*'\.\./bars'"),
        ({"bars": pl.DataFrame({"a": [1]}), "summary": pl.DataFrame({"a": [1, 2]})},
         r"ValueError: the pipeline's summary must have one row, got 2"),
        # The first table is written in full, the second cannot be: neither may replace the
        # files of the earlier run, and the earlier files are removed.
        ({"bars": pl.DataFrame({"a": [1.0]}), "trades": pl.DataFrame({"a": pl.Series([object()], dtype=pl.Object)})},
         r"\w+Error: "),
    ],
    ids=["not-a-frame", "table-not-a-frame", "table-name", "summary-rows", "write-fails"],
)
def test_a_failing_symbol_keeps_no_files_and_leaves_the_others(tmp_path, result, error):
    frame = pl.DataFrame({"time": [1, 2], "close": [1.0, 2.0]})
    for symbol in ("A", "B"):
        assert scale.run_symbol(symbol, lambda: frame, lambda f: {"bars": f, "trades": f}, tmp_path)["ok"]
    before = files_under(tmp_path)

    row = scale.run_symbol("A", lambda: frame, lambda f: result, tmp_path)
    assert row["ok"] is False and row["rows"] == 2 and row["summary"] is None
    assert re.match(error, row["error"]), row["error"]
    assert files_under(tmp_path) == [f for f in before if "symbol=A" not in f]


DIES_WHILE_WRITING = """
import os, sys
import polars as pl
from kestrel import scale

write = pl.DataFrame.write_parquet
def dying(self, path, *args, **kwargs):
    if "trades" in str(path):  # the second table: half of it on disk, then the process dies
        open(path, "wb").write(b"PAR1 half")
        os._exit(3)
    return write(self, path, *args, **kwargs)
pl.DataFrame.write_parquet = dying
frame = pl.DataFrame({"time": [1, 2, 3], "close": [7.0, 8.0, 9.0]})
scale.run_symbol("A", lambda: frame, lambda f: {"bars": f, "trades": f}, sys.argv[1])
"""


def test_a_run_that_dies_while_writing_leaves_the_earlier_files_whole(tmp_path):
    frame = pl.DataFrame({"time": [1, 2], "close": [1.0, 2.0]})
    assert scale.run_symbol("A", lambda: frame, lambda f: {"bars": f, "trades": f}, tmp_path)["ok"]
    before = {name: (tmp_path / name).read_bytes() for name in files_under(tmp_path)}

    died = subprocess.run([sys.executable, "-c", DIES_WHILE_WRITING, str(tmp_path)], capture_output=True, text=True)
    assert died.returncode == 3, died.stderr
    after = {name: (tmp_path / name).read_bytes() for name in files_under(tmp_path) if not name.startswith(".")}
    assert after == before


TEXT_CASES = [
    # (column, values, message)
    ("close", ["1.5", "2.5", "n/a", "x", None], "column 'close' holds text where numbers belong: its first value "
     "that is not a number is 'n/a', at row 2{symbol}; cast it to numbers first, e.g. "
     "pl.col('close').cast(pl.Float64, strict=False), which makes such values null"),
    ("open", pl.Series(["1.5", None, "1,7", "2", "3"], dtype=pl.Categorical),
     "column 'open' holds text where numbers belong: its first value that is not a number is '1,7', at row 2"),
    ("close", ["1.5", "2.5", "2", None, "1e3"], "column 'close' holds numbers as text (String); cast it to numbers "
     "first, e.g. pl.col('close').cast(pl.Float64)"),
    ("close", [True, False, True, None, True], "column 'close' must hold numbers, got Boolean; cast it"),
    ("close", [None] * 5, "column 'close' must hold numbers, got Null"),
]


@pytest.mark.parametrize(("column", "values", "message"), TEXT_CASES,
                         ids=["text", "categorical", "numbers-as-text", "boolean", "all-null"])
def test_a_price_column_without_numbers_is_named_before_the_work(column, values, message):
    frame = pl.DataFrame({"time": list(range(5)), "open": [1.0, 2.0, 3.0, 2.0, 1.0], "close": [1.0, 2.0, 3.0, 2.0, 1.0],
                          "symbol": ["A", "A", "B", "B", "B"]})
    frame = frame.with_columns(pl.Series(column, values))
    sweep = scale.SweepPipeline("boll", SWEEP_GRID)
    for run, symbol in [(PIPELINE, ""), (sweep, ""), (lambda f: PIPELINE.over(f), ", symbol 'B'"),
                        (lambda f: sweep.over(f), ", symbol 'B'")]:
        with pytest.raises(ValueError) as refused:
            run(frame)
        assert message.format(symbol=symbol) in str(refused.value), str(refused.value)
    # A failed symbol's row under run_symbol holds the same message, whole.
    row = scale.run_symbol("A", lambda: frame, PIPELINE, Path("never-written"))
    assert row["error"].startswith(f"ValueError: {message.format(symbol='')}") and "\n" not in row["error"]
    assert not Path("never-written").exists()


def test_without_ray_the_module_says_how_to_install_it(monkeypatch, tmp_path, capsys):
    # (That importing it loads no Ray is checked in test_imports.py.)
    monkeypatch.setitem(sys.modules, "ray", None)  # as if Ray were not installed
    monkeypatch.setitem(sys.modules, "ray.data", None)
    with pytest.raises(ImportError, match=r"install it with: pip install 'kestrel\[ray\]'"):
        scale.run(tmp_path, tmp_path / "out", PIPELINE)
    argv = ["--input", str(tmp_path), "--output", str(tmp_path / "out"), "--strategy", "boll",
            "--strategy-kwargs", json.dumps(BOLL)]
    assert scale.main(argv) == 2
    assert "pip install 'kestrel[ray]'" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--strategy", "nope"], "strategy must name one of kestrel's strategies (boll, auto_boll, delay_boll, "
         "auto_tangqian, martingale, fix_time, prob_threshold), got 'nope'"),
        (["--strategy", "boll"], "missing a required argument: 'params'"),
        (["--strategy", "boll", "--strategy-kwargs", "{'params': 1}"], "--strategy-kwargs is not valid JSON"),
        (["--strategy", "boll", "--strategy-kwargs", "[1]"], "--strategy-kwargs must be a JSON object"),
        (["--strategy", "boll", "--strategy-kwargs", json.dumps({**BOLL, "params": [0, 2.0, 0.5, None]})],
         "params[0] (window) must be >= 1, got 0"),
        (["--strategy", "boll", "--strategy-kwargs", json.dumps(BOLL), "--account-kwargs", '{"c_rat": 0.1}'],
         "unexpected keyword argument 'c_rat'"),
        (["--strategy", "boll", "--strategy-kwargs", json.dumps(BOLL), "--account-kwargs", '{"init_cash": 1e6}'],
         "init_cash must be an integer, got float 1000000.0"),
    ],
    ids=["unknown-strategy", "missing-keyword", "bad-json", "not-an-object", "window-0", "unknown-account-keyword",
         "float-cash"],
)
def test_the_command_refuses_bad_keywords_before_it_starts(tmp_path, capsys, options, message):
    pytest.importorskip("ray")
    with pytest.raises(SystemExit) as stopped:
        scale.main(["--input", str(tmp_path), "--output", str(tmp_path / "out"), *options])
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def flat_dataset(path: Path) -> Path:
    """Two symbols' bars in one Parquet file holding the symbol column (not partitioned)."""
    path.mkdir()
    scale.generate(path / "hive", symbols=2, bars=50, bad_symbol=False)
    frame = pl.read_parquet(path / "hive", hive_partitioning=True)
    shutil.rmtree(path / "hive")
    frame.write_parquet(path / "part-0.parquet")
    return path


@pytest.mark.parametrize(
    ("layout", "options", "message"),
    [
        # The generated BAD sorts first: its close is text, yet the names are what is checked.
        ("hive", ["--time", "timestamp"], "no such column in symbol=BAD of '{input}': --time 'timestamp'; "
         "its columns are time, open, high, low, close, volume"),
        ("hive", ["--open", "Open", "--close", "Close"], "--open 'Open', --close 'Close'"),
        ("hive", ["--drive", "zscore"], "--drive 'zscore'"),
        ("flat", ["--time", "date"], "no such column in part-0.parquet of '{input}': --time 'date'"),
        ("empty", [], "no Parquet file under '{input}'"),
        ("missing", [], "input must be a directory holding a Parquet dataset"),
    ],
    ids=["time", "open-and-close", "drive", "flat-time", "no-files", "no-directory"],
)
def test_the_command_checks_the_columns_before_the_cluster_starts(monkeypatch, tmp_path, capsys, layout, options,
                                                                 message):
    monkeypatch.setattr(scale, "require_ray", lambda: None)  # the check must not need Ray
    started = []
    monkeypatch.setattr(scale, "run", lambda *args, **kwargs: started.append(args))
    source = tmp_path / "prices"
    if layout == "hive":
        scale.generate(source, symbols=2, bars=50)
    elif layout == "flat":
        flat_dataset(source)
    elif layout == "empty":
        (source / "symbol=A").mkdir(parents=True)
    argv = ["--input", str(source), "--output", str(tmp_path / "out"), "--strategy", "boll",
            "--strategy-kwargs", json.dumps(BOLL), *options]
    assert scale.main(argv) == 2
    assert message.format(input=source) in capsys.readouterr().err
    assert started == [] and not (tmp_path / "out").exists()


@pytest.mark.parametrize("layout", ["hive", "flat"])
def test_the_column_check_passes_the_right_names_on_to_the_run(monkeypatch, tmp_path, layout):
    monkeypatch.setattr(scale, "require_ray", lambda: None)
    started = []
    monkeypatch.setattr(scale, "run", lambda *args, **kwargs: started.append(args) or pl.DataFrame(
        {"symbol": ["A"], "ok": [True], "error": [None], "rows": [50]}, schema_overrides={"error": pl.String}))
    source = tmp_path / "prices"
    scale.generate(source, symbols=2, bars=50) if layout == "hive" else flat_dataset(source)
    argv = ["--input", str(source), "--output", str(tmp_path / "out"), "--strategy", "boll",
            "--strategy-kwargs", json.dumps(BOLL), "--drive", "open"]
    assert scale.main(argv) == 0
    assert len(started) == 1


def test_no_progress_prints_only_the_result(tmp_path):
    pytest.importorskip("ray")
    pytest.importorskip("ray.data")
    scale.generate(tmp_path / "prices", symbols=2, bars=500)
    done = subprocess.run(
        [sys.executable, "-m", "kestrel.scale", "--input", str(tmp_path / "prices"), "--output",
         str(tmp_path / "out"), "--strategy", "boll", "--strategy-kwargs", json.dumps(BOLL), "--num-cpus", "1",
         "--no-progress"],
        capture_output=True, text=True, timeout=300, env={**os.environ, "RAY_USAGE_STATS_ENABLED": "0"},
    )
    assert done.returncode == 1, done.stderr  # BAD fails
    assert re.fullmatch(r"2 of 3 symbols done, 1,500 rows in [\d.]+ s \([\d,]+ rows/s\); results in \S+\n",
                        done.stdout), done.stdout
    # Nothing from Ray: no INFO lines, and no warning that the progress bars are off.
    assert done.stderr.startswith(f"failed: BAD: ValueError: {BAD_CLOSE}") and done.stderr.count("\n") == 1, \
        done.stderr
