"""The demo pipeline on real prices: prices -> rolling z-score -> Bollinger positions -> futures
account equity -> trade list and round trips, then a short report and a tear sheet per market;
below each report, a table sets every strategy side by side on the same bars.

    python3 examples/demo.py [--output DIR] [--no-plot] [--data DIR]

Two markets, the same strategy: Oracle daily stock prices 1995-2014 and a month of 5-minute bars
of a European stock-index future (contract multiplier 10). kestrel computes the rolling z-score,
the positions and the equity in one lazy Polars query per market, the trade list and the round
trips in one more select, and the statistics with ``kestrel.stats``. Each report ends with a
table of several strategies on the same market, account and costs, all computed in one more lazy
query. The report goes to stdout, progress lines with timings to stderr; ``kestrel.report``
writes the tear sheets (PNG and HTML).
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Sequence

import polars as pl

import kestrel

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA = ROOT / "data"
DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output"

# boll: window 20 bars; open when the z-score crosses +-2, close when it comes back through +-0.5.
WINDOW, OPEN_WIDTH, STOP_WIDTH = 20, 2.0, 0.5
LONG, SHORT, FLAT = 1.0, -1.0, 0.0
SIGNALS = dict(long_signal=LONG, short_signal=SHORT, close_signal=FLAT)


@dataclass(frozen=True)
class Market:
    key: str  # file-name stem of the chart
    title: str
    csv: str
    intraday: bool  # Date and Time columns, to be combined into one timestamp
    init_cash: int
    multiplier: float
    slippage: float  # price units per unit of the underlying, paid on every lot traded
    c_rate: float
    commission_type: str  # "pct": fraction of notional; "fix": currency per lot
    costs: str  # the cost model in words, for the report


MARKETS = (
    Market(
        key="orcl",
        title="ORCL daily",
        csv="orcl-1995-2014.csv",
        intraday=False,
        init_cash=1_000_000,
        multiplier=1.0,
        slippage=0.01,
        c_rate=0.0003,
        commission_type="pct",
        costs="slippage 0.01 per share, commission 0.03 % of notional",
    ),
    Market(
        key="index-future",
        title="Index future, 5-minute bars",
        csv="index-future-2006-5min.csv",
        intraday=True,
        # At a level of ~3600 one lot is worth ~36,000, so 1,000,000 holds ~27 lots fully invested.
        init_cash=1_000_000,
        multiplier=10.0,
        # Half an index point of slippage per side and a flat 2.00 per lot: a retail futures rate.
        slippage=0.5,
        c_rate=2.0,
        commission_type="fix",
        costs="slippage 0.5 index points (5.00 per lot), commission 2.00 per lot",
    ),
)


@dataclass(frozen=True)
class Summary:
    market: Market
    first: str
    last: str
    bars: int
    final_equity: float
    total_return: float
    max_drawdown: float  # as a negative fraction of the running peak
    peak: str
    trough: str
    trades: int
    buys: int
    sells: int
    exposure: float  # fraction of bars with a position
    buy_and_hold: float


@contextmanager
def stage(market: Market, what: str) -> Iterator[None]:
    start = time.perf_counter()
    yield
    print(f"  {market.key}: {what} ({time.perf_counter() - start:.2f} s)", file=sys.stderr, flush=True)


def load(market: Market, data_dir: Path) -> pl.DataFrame:
    """Bars in time order with a `time` column (Date for daily bars, Datetime for intraday)."""
    df = pl.read_csv(data_dir / market.csv)
    if market.intraday:
        stamp = pl.concat_str("Date", "Time", separator=" ").str.to_datetime("%Y-%m-%d %H:%M:%S")
    else:
        stamp = pl.col("Date").str.to_date("%Y-%m-%d")
    return df.select(stamp.alias("time"), "Open", "High", "Low", "Close").sort("time")


def pipeline(bars: pl.DataFrame, market: Market) -> tuple[pl.DataFrame, pl.DataFrame, pl.DataFrame]:
    """Adds zscore, signal, pos and equity columns; returns the frame, the trade list and the
    round trips."""
    frame = (
        bars.lazy()
        .with_columns(zscore=kestrel.rolling_zscore("Close", WINDOW))
        .with_columns(
            signal=kestrel.boll(
                "Close",
                params=(WINDOW, OPEN_WIDTH, STOP_WIDTH, None),
                delay_open=False,
                zscore=True,
                long_signal=LONG,
                short_signal=SHORT,
                close_signal=FLAT,
            )
        )
        # The signal of a bar is known only at its close, and the account trades a position at
        # its own bar's open: hold each signal from the next bar on, or the replay sees the future.
        .with_columns(pos=pl.col("signal").shift(1, fill_value=FLAT))
        .with_columns(
            equity=kestrel.calc_future_ret(
                "pos",
                "Open",
                "Close",
                init_cash=market.init_cash,
                multiplier=market.multiplier,
                leverage=1.0,
                slippage=market.slippage,
                c_rate=market.c_rate,
                blowup=True,
                commission_type=market.commission_type,
            )
        )
        .collect()
    )
    # Fills at the open, where the account trades.
    trades = frame.select(kestrel.to_trades("pos", "time", "Open")).unnest("pos")
    trips = frame.select(kestrel.round_trips("pos", "time", "Open", multiplier=market.multiplier)).unnest("pos")
    return frame, trades, trips


def statistics(equity: str, pos: str, market: Market) -> list[pl.Expr]:
    """Total return on the starting cash, maximum drawdown and exposure, from kestrel.stats."""
    return [
        kestrel.stats.total_return(equity, initial=market.init_cash),
        kestrel.stats.max_drawdown(equity),
        kestrel.stats.exposure(pos),
    ]


def summarize(frame: pl.DataFrame, trades: pl.DataFrame, market: Market) -> Summary:
    def day(t: object) -> str:
        return str(t)[:16] if market.intraday else str(t)[:10]

    stats = frame.select(statistics("equity", "pos", market)).row(0, named=True)
    # kestrel.stats gives the depth of the deepest drawdown; its dates are looked up here.
    trough = int((frame["equity"] / frame["equity"].cum_max()).arg_min())
    peak = int(frame["equity"][: trough + 1].arg_max())
    buys = int((trades["side"] == "buy").sum())
    return Summary(
        market=market,
        first=day(frame["time"][0]),
        last=day(frame["time"][-1]),
        bars=frame.height,
        final_equity=float(frame["equity"][-1]),
        total_return=stats["total_return"],
        max_drawdown=stats["max_drawdown"],
        peak=day(frame["time"][peak]),
        trough=day(frame["time"][trough]),
        trades=trades.height,
        buys=buys,
        sells=trades.height - buys,
        exposure=stats["exposure"],
        buy_and_hold=float(frame["Close"][-1]) / float(frame["Open"][0]) - 1.0,
    )


def report(s: Summary) -> str:
    m = s.market
    lines = [
        f"{m.title}: {s.first} to {s.last}, {s.bars} bars",
        f"  strategy      boll on Close, window {WINDOW}: open at z = +-{OPEN_WIDTH:g}, close at z = +-{STOP_WIDTH:g}",
        f"  positions     {LONG:+g} long / {SHORT:+g} short / {FLAT:g} flat (fraction of equity), each held from the"
        " next bar's open",
        f"  account       {m.init_cash:,} cash, contract multiplier {m.multiplier:g}, leverage 1",
        f"  costs         {m.costs}",
        f"  final equity  {s.final_equity:,.2f}",
        f"  total return  {s.total_return:+.2%}   (buy and hold {s.buy_and_hold:+.2%})",
        f"  max drawdown  {s.max_drawdown:.2%}   (peak {s.peak}, trough {s.trough})",
        f"  trades        {s.trades} ({s.buys} buys, {s.sells} sells); in the market {s.exposure:.1%} of bars",
    ]
    return "\n".join(lines)


# The strategy table: each strategy's signal is traded like boll above, from the next bar's open
# with the same account and costs. Those that read a score take the rolling z-score of the close
# (WINDOW bars, null until WINDOW // 2 closes), the column the boll pipeline already computes.
@dataclass(frozen=True)
class Strategy:
    name: str
    rule: str  # the rule in words, for the report
    signal: Callable[[], pl.Expr]  # the target position per bar, known at the bar's close


STRATEGIES = (
    Strategy(
        "boll",
        f"Close, z-score over {WINDOW} bars: +-1 when it crosses +-{OPEN_WIDTH:g}, flat back through +-{STOP_WIDTH:g}",
        lambda: kestrel.boll("Close", params=(WINDOW, OPEN_WIDTH, STOP_WIDTH, None), delay_open=False, zscore=True,
                             long_signal=LONG, short_signal=SHORT, close_signal=FLAT),
    ),
    Strategy(
        "auto_boll",
        f"as boll, each new position sized by how the most recent trades went",
        lambda: kestrel.auto_boll("Close", params=(WINDOW, OPEN_WIDTH, STOP_WIDTH), delay_open=False, **SIGNALS),
    ),
    Strategy(
        "delay_boll",
        f"Close, z-score over {WINDOW} bars: armed beyond +-2.5, enters when it falls back through +-1.5",
        lambda: kestrel.delay_boll("Close", params=(WINDOW, 2.5, STOP_WIDTH, 1.5, None), **SIGNALS),
    ),
    Strategy(
        "auto_tangqian",
        "Close, 55-bar channel: breakout by half a std, flat back through 1 std from the middle",
        lambda: kestrel.auto_tangqian("Close", params=(55, 0.5, 1.0), **SIGNALS),
    ),
    Strategy(
        "martingale",
        f"Close, long only: bet 0.1, doubled (up to 1) after a fall of 1 std ({WINDOW} bars), checked"
        " every 5 bars; back to 0.1 after a rise",
        lambda: kestrel.martingale("Close", n=WINDOW, step=5, init_pos=0.1, pos_mul=2.0, take_profit=1.0, b=1.0),
    ),
    Strategy(
        "fix_time",
        f"rolling z-score of Close ({WINDOW} bars): +1 at z >= 1.5, -1 at z <= -1.5, each held 10 bars",
        lambda: kestrel.fix_time("zscore", n=10, extend_time=False),
    ),
    Strategy(
        "prob_threshold",
        f"rolling z-score of Close ({WINDOW} bars) as the score: +0.25 per bar at z >= 1.5 (up to 1),"
        " flat at z <= 0.5; shorts mirrored",
        lambda: kestrel.prob_threshold("zscore", thresholds=(1.5, 0.5, -1.5, -0.5), per_hand=0.25, max_hand=1.0),
    ),
)


@dataclass(frozen=True)
class StrategyRow:
    strategy: Strategy
    final_equity: float
    total_return: float
    max_drawdown: float  # as a negative fraction of the running peak
    trades: int  # bars on which the traded position changes
    exposure: float  # fraction of bars with a position


def strategy_table(bars: pl.DataFrame, market: Market) -> list[StrategyRow]:
    """Every strategy of STRATEGIES on one market, in one lazy query."""
    names = [s.name for s in STRATEGIES]
    frame = (
        bars.lazy()
        .with_columns(zscore=kestrel.rolling_zscore("Close", WINDOW))
        .with_columns(**{f"signal_{s.name}": s.signal() for s in STRATEGIES})
        .with_columns(**{f"pos_{n}": pl.col(f"signal_{n}").shift(1, fill_value=FLAT) for n in names})
        .with_columns(**{
            f"equity_{n}": kestrel.calc_future_ret(
                f"pos_{n}", "Open", "Close", init_cash=market.init_cash, multiplier=market.multiplier, leverage=1.0,
                slippage=market.slippage, c_rate=market.c_rate, blowup=True, commission_type=market.commission_type,
            )
            for n in names
        })
        .collect()
    )
    stats = frame.select(
        [e.alias(f"{e.meta.output_name()}_{n}") for n in names for e in statistics(f"equity_{n}", f"pos_{n}", market)]
    ).row(0, named=True)
    rows = []
    for s in STRATEGIES:
        pos, equity = frame[f"pos_{s.name}"], frame[f"equity_{s.name}"]
        rows.append(StrategyRow(
            strategy=s,
            final_equity=float(equity[-1]),
            total_return=stats[f"total_return_{s.name}"],
            max_drawdown=stats[f"max_drawdown_{s.name}"],
            trades=int((pos.diff().fill_null(0.0) != 0.0).sum()),
            exposure=stats[f"exposure_{s.name}"],
        ))
    return rows


def table_report(rows: Sequence[StrategyRow]) -> str:
    lines = [
        "  strategies on the same account and costs, each held from the next bar's open:",
        f"    {'':16}{'final equity':>16}{'return':>10}{'max dd':>10}{'trades':>8}{'in market':>11}",
    ]
    for r in rows:
        lines.append(
            f"    {r.strategy.name:16}{r.final_equity:16,.2f}{r.total_return:+10.2%}{r.max_drawdown:10.2%}"
            f"{r.trades:8d}{r.exposure:11.1%}"
        )
    lines += [f"    {r.strategy.name:16}{r.strategy.rule}" for r in rows]
    return "\n".join(lines)


def tear_sheet(frame: pl.DataFrame, trips: pl.DataFrame, market: Market, stem: Path) -> None:
    """The equity, drawdown, monthly returns, round trips and statistics: stem.png and stem.html."""
    kestrel.report(
        frame, stem, time="time", equity="equity", pos="pos", trips=trips,
        title=f"{market.title}: boll({WINDOW}, {OPEN_WIDTH:g}, {STOP_WIDTH:g}) on close, traded at the next open",
    )


def run(data_dir: Path = DEFAULT_DATA, output: Path | None = DEFAULT_OUTPUT) -> list[Summary]:
    """Runs both markets, prints the reports; writes the tear sheets unless output is None."""
    summaries = []
    for market in MARKETS:
        with stage(market, "load prices"):
            bars = load(market, data_dir)
        with stage(market, "z-score, positions, equity, trades, round trips"):
            frame, trades, trips = pipeline(bars, market)
        summary = summarize(frame, trades, market)
        with stage(market, "strategy table"):
            table = strategy_table(bars, market)
        print(report(summary) + "\n" + table_report(table), end="\n\n", flush=True)
        if output is not None:
            stem = output / f"demo-{market.key}"
            with stage(market, f"tear sheet {stem}.png, .html"):
                tear_sheet(frame, trips, market, stem)
        summaries.append(summary)
    return summaries


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT, help="directory for the tear sheets")
    parser.add_argument("--no-plot", action="store_true", help="print the reports only")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="directory holding the price CSV files")
    args = parser.parse_args(argv)
    summaries = run(args.data, None if args.no_plot else args.output)
    numbers = [x for s in summaries for x in (s.final_equity, s.total_return, s.max_drawdown)]
    return 0 if all(math.isfinite(x) for x in numbers) else 1


if __name__ == "__main__":
    sys.exit(main())
