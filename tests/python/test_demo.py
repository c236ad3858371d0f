"""The demo pipeline runs end to end on the real prices and reports sane numbers."""

import importlib.util
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def load_demo():
    loader_info = importlib.util.spec_from_file_location("kestrel_demo", DEMO)
    module = importlib.util.module_from_spec(loader_info)
    sys.modules[loader_info.name] = module  # dataclasses look their module up by name
    loader_info.loader.exec_module(module)
    return module


def test_report_numbers_are_finite_and_consistent():
    out = subprocess.run(
        [sys.executable, str(DEMO), "--no-plot"], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    reports = out.stdout.strip().split("\n\n")
    assert len(reports) == 2
    for text in reports:
        fields = {
            name: float(value.replace(",", ""))
            for name, value in re.findall(r"^  (final equity|total return|max drawdown|trades)\s+([-+\d.,]+)", text, re.M)
        }
        assert set(fields) == {"final equity", "total return", "max drawdown", "trades"}, text
        assert all(math.isfinite(v) for v in fields.values()), text
        assert fields["final equity"] > 0
        assert fields["total return"] == pytest.approx((fields["final equity"] / 1e6 - 1) * 100, abs=0.006)
        assert -100 < fields["max drawdown"] <= 0
        assert fields["trades"] > 10


def test_trades_follow_the_traded_positions():
    demo = load_demo()
    for market in demo.MARKETS:
        frame, trades, _ = demo.pipeline(demo.load(market, demo.DEFAULT_DATA), market)
        assert frame["equity"].null_count() == 0
        assert frame["pos"].is_in([demo.LONG, demo.SHORT, demo.FLAT]).all()
        bought = trades.filter(side="buy")["num"].sum()
        sold = trades.filter(side="sell")["num"].sum()
        assert bought - sold == pytest.approx(frame["pos"][-1] - frame["pos"][0])
        changes = int((frame["pos"].diff().fill_null(0.0) != 0).sum())
        assert trades.height == changes


def test_tear_sheets_are_written(tmp_path):
    pytest.importorskip("matplotlib")
    from tear_sheets import check_tear_sheet

    demo = load_demo()
    assert demo.main(["--output", str(tmp_path)]) == 0
    for market in demo.MARKETS:
        check_tear_sheet(tmp_path / f"demo-{market.key}", trips=20)


def test_strategy_table_rows():
    demo = load_demo()
    for market in demo.MARKETS:
        bars = demo.load(market, demo.DEFAULT_DATA)
        rows = {r.strategy.name: r for r in demo.strategy_table(bars, market)}
        assert list(rows) == [s.name for s in demo.STRATEGIES]
        assert {"boll", "auto_boll", "delay_boll", "auto_tangqian", "martingale", "fix_time",
                "prob_threshold"} <= set(rows)
        # The table's boll row is the pipeline's boll, traded the same way.
        frame, trades, _ = demo.pipeline(bars, market)
        summary = demo.summarize(frame, trades, market)
        assert rows["boll"].final_equity == summary.final_equity
        assert rows["boll"].trades == summary.trades
        for r in rows.values():
            assert math.isfinite(r.final_equity) and r.final_equity > 0
            assert -1 < r.max_drawdown <= 0
            assert r.trades > 10 and 0 < r.exposure <= 1
        # A long-only bet, never flat without a filter: flat only on the first bar, before any signal.
        assert rows["martingale"].exposure == (bars.height - 1) / bars.height
        text = demo.table_report(list(rows.values()))
        for name in rows:
            assert re.search(rf"^    {name} +[\d,]+\.\d\d ", text, re.M), text
