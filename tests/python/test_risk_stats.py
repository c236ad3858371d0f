"""kestrel.stats' statistics against a benchmark, drawdowns one by one, the risk of the returns,
calendar returns and rolling statistics, each against a NumPy, pandas or SciPy computation
written out below from its definition. The data are real prices: an account trading a
Bollinger-band position on Oracle's daily bars, with Oracle's close as its benchmark, and one on
the index future's 5-minute bars; eagerly, lazily, per group, and with nulls."""

from __future__ import annotations

import datetime as dt
import math
from pathlib import Path

import numpy as np
import pandas as pd
import polars as pl
import pytest
from scipy import stats as sps

import kestrel
from kestrel import stats

DATA = Path(__file__).resolve().parents[2] / "data"
NS_PER_YEAR = 365.25 * 86_400e9
ERRORS = (ValueError, pl.exceptions.ComputeError)  # Polars 1.0 hands a ValueError on as a ComputeError


# ---------------------------------------------------------------------------------------------
# Data: (time, equity, benchmark) frames, the time a Datetime in microseconds


def _account(frame: pl.DataFrame) -> pl.DataFrame:
    """The equity of a Bollinger-band position decided on each close and traded at the next open."""
    pos = kestrel.boll("Close", params=(20, 1.0, 0.5, None), delay_open=False, zscore=True).shift(1).fill_null(0.0)
    equity = kestrel.calc_future_ret(pos, "Open", "Close", init_cash=1_000_000, multiplier=1.0, leverage=1.0,
                                     slippage=0.01, c_rate=0.0, blowup=False, commission_type="fix")
    return frame.select(pl.col("time").cast(pl.Datetime("us")), equity.alias("equity"),
                        pl.col("Close").alias("benchmark"))


ORCL = _account(pl.read_csv(DATA / "orcl-1995-2014.csv", try_parse_dates=True).rename({"Date": "time"}))
FUTURE = _account(pl.read_csv(DATA / "index-future-2006-5min.csv", try_parse_dates=True)
                  .with_columns(time=pl.col("Date").dt.combine(pl.col("Time"))))


def with_holes(frame: pl.DataFrame) -> pl.DataFrame:
    """Nulls in the equity and in the benchmark, on different rows."""
    row = pl.int_range(pl.len())
    return frame.with_columns(equity=pl.when(row % 17 == 5).then(None).otherwise("equity"),
                              benchmark=pl.when(row % 23 == 7).then(None).otherwise("benchmark"))


def hand_made(equity, benchmark=None) -> pl.DataFrame:
    """A small frame on business days with a few longer gaps."""
    n = len(equity)
    gaps = np.random.default_rng(n).choice([1, 1, 1, 3, 4], n)
    start = np.datetime64("2021-01-04", "us")
    return pl.DataFrame({"time": start + np.cumsum(gaps) * np.timedelta64(1, "D"), "equity": equity,
                         "benchmark": equity if benchmark is None else benchmark},
                        schema={"time": pl.Datetime("us"), "equity": pl.Float64, "benchmark": pl.Float64})


def column(frame: pl.DataFrame, name: str) -> np.ndarray:
    """A Float64 column with NaN for null (the data hold no NaN of their own)."""
    return frame[name].cast(pl.Float64).fill_null(np.nan).to_numpy()


def nanoseconds(frame: pl.DataFrame) -> np.ndarray:
    return frame["time"].cast(pl.Datetime("ns")).cast(pl.Int64).to_numpy()


def returns(v: np.ndarray) -> np.ndarray:
    """r_t = v_t / v_(t-1) - 1 on consecutive values, NaN where v_(t-1) is at or below zero."""
    prev, cur = v[:-1], v[1:]
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(prev > 0, cur / prev - 1.0, np.nan)


def check(got: dict, want: dict, label=""):
    assert list(got) == list(want), (label, list(got))
    for name, w in want.items():
        g = got[name]
        if w is None:
            assert g is None, (label, name, g)
        else:
            assert g is not None and g == pytest.approx(w, rel=1e-9, abs=1e-13), (label, name, g, w)


def per_year(count: int, times: np.ndarray, periods_per_year):
    if periods_per_year is not None:
        return periods_per_year
    span = times[-1] - times[0] if len(times) else 0
    return count / (span / NS_PER_YEAR) if span > 0 else None


# ---------------------------------------------------------------------------------------------
# Against a benchmark


def benchmark_model(frame, *, time=None, periods_per_year=None, risk_free=0.0, initial=None):
    """The six statistics by NumPy: alpha and beta by least squares of the excess returns."""
    e, b = column(frame, "equity"), column(frame, "benchmark")
    both = ~np.isnan(e) & ~np.isnan(b)
    ev, bv = e[both], b[both]
    r, q = returns(ev), returns(bv)
    paired = ~np.isnan(r) & ~np.isnan(q)
    r, q = r[paired], q[paired]
    n = len(r)
    ppy = per_year(n, nanoseconds(frame)[both], periods_per_year) if (time or periods_per_year) else None
    out = dict.fromkeys(["beta", "alpha", "correlation", "tracking_error", "information_ratio", "excess_return"])
    if n >= 2 and np.var(q) > 0:
        rf = risk_free / ppy if ppy else 0.0
        design = np.column_stack([np.ones(n), q - rf])
        (intercept, slope), *_ = np.linalg.lstsq(design, r - rf, rcond=None)
        out["beta"] = slope
        out["alpha"] = intercept * ppy if ppy else None
        out["correlation"] = np.corrcoef(r, q)[0, 1] if np.var(r) > 0 else None
    if n >= 2 and ppy:
        sd = np.std(r - q, ddof=1)
        out["tracking_error"] = sd * math.sqrt(ppy)
        out["information_ratio"] = np.mean(r - q) / sd * math.sqrt(ppy) if sd > 0 else None
    start = initial if initial is not None else (ev[0] if len(ev) else None)
    if len(ev) and start > 0 and bv[0] > 0:
        out["excess_return"] = (ev[-1] / start - 1.0) - (bv[-1] / bv[0] - 1.0)
    return out


def benchmark_statistics(year):
    keywords = {k: v for k, v in year.items() if k != "initial"}
    return [stats.beta("equity", "benchmark"), stats.alpha("equity", "benchmark", **keywords),
            stats.correlation("equity", "benchmark"),
            stats.tracking_error("equity", "benchmark", **{k: v for k, v in keywords.items() if k != "risk_free"}),
            stats.information_ratio("equity", "benchmark", **{k: v for k, v in keywords.items() if k != "risk_free"}),
            stats.excess_return("equity", "benchmark", initial=year.get("initial"))]


BENCHMARK_CASES = {
    "orcl account against its close": ORCL,
    "orcl with nulls on different rows": with_holes(ORCL),
    "index future 5 min": with_holes(FUTURE),
    # the benchmark's own null splits the equity's return over two rows: both span rows 1 to 3
    "hand-made": hand_made([100.0, 103.0, 101.0, 99.0, 104.0, 108.0], [50.0, 50.5, None, 49.0, 50.0, 51.5]),
    "a base at zero": hand_made([100.0, 60.0, 0.0, 20.0, 30.0, 33.0], [10.0, 9.0, 9.5, 10.0, 10.5, 10.0]),
    "its own benchmark": hand_made([100.0, 103.0, 101.0, 99.0, 104.0]),
    "flat benchmark": hand_made([100.0, 103.0, 101.0, 99.0], [7.0] * 4),
    "one return": hand_made([100.0, 103.0], [10.0, 11.0]),
    "no row where both are valid": hand_made([100.0, None, 103.0], [None, 10.0, None]),
}
YEARS = {
    "periods_per_year": dict(periods_per_year=252),
    "time": dict(time="time"),
    "risk-free, periods_per_year, initial": dict(periods_per_year=252, risk_free=0.03, initial=900_000.0),
    "risk-free, time": dict(time="time", risk_free=0.03),
}


@pytest.mark.parametrize("year", YEARS.values(), ids=YEARS.keys())
@pytest.mark.parametrize("case", BENCHMARK_CASES)
def test_benchmark_statistics_match_numpy_eagerly_and_lazily(case, year):
    df = BENCHMARK_CASES[case]
    want = benchmark_model(df, **year)
    exprs = benchmark_statistics(year)
    check(df.select(exprs).row(0, named=True), want, "select")
    check(df.lazy().select(exprs).collect().row(0, named=True), want, "lazy")


# ---------------------------------------------------------------------------------------------
# Drawdowns


def drawdowns_model(frame, *, time=False, top=5):
    """Every drawdown by a plain loop: the running peak's row, the lowest row while below it,
    the row that regains it."""
    keep = frame.filter(pl.col("equity").is_not_null())
    v, t = keep["equity"].to_list(), keep["time"].to_list()
    if not v or v[0] <= 0:
        return None
    found, peak, now = [], 0, None
    for i, x in enumerate(v):
        if x >= v[peak]:
            if now is not None:
                found.append(dict(now, recovery=i))
                now = None
            peak = i
        elif now is None:
            now = dict(start=peak, trough=i)
        elif x < v[now["trough"]]:
            now["trough"] = i
    if now is not None:
        found.append(dict(now, recovery=None))
    found.sort(key=lambda d: (v[d["trough"]] / v[d["start"]] - 1.0, d["start"]))
    rows = []
    for d in found if top is None else found[:top]:
        end = len(v) - 1 if d["recovery"] is None else d["recovery"]
        row = dict(depth=v[d["trough"]] / v[d["start"]] - 1.0, start=d["start"], trough=d["trough"],
                   recovery=d["recovery"], length=end - d["start"])
        if time:
            row.update(start_time=t[d["start"]], trough_time=t[d["trough"]],
                       recovery_time=None if d["recovery"] is None else t[end], duration=t[end] - t[d["start"]])
        rows.append(row)
    return rows


DRAWDOWN_CASES = {
    "orcl account": ORCL,
    "orcl account with nulls": with_holes(ORCL),
    "orcl account as dates": ORCL.with_columns(pl.col("time").cast(pl.Date)),
    "index future 5 min": FUTURE,
    "open at the end": hand_made([100.0, 120.0, 119.0, 110.0, 111.0]),
    # a peak matched exactly ends a drawdown; a peak held for two rows starts the next at its later row
    "peak matched, peak held": hand_made([100.0, 90.0, 100.0, 100.0, 80.0, 85.0, 99.0, 100.0, 100.0, 95.0]),
    "two troughs of one value: the first": hand_made([100.0, 90.0, 95.0, 90.0, 101.0, 99.5]),
    "two drawdowns of one depth: the earlier first": hand_made([100.0, 90.0, 100.0, 90.0, 100.0]),
    "below zero and back": hand_made([100.0, 50.0, -20.0, 10.0, 130.0, 120.0]),
    "nulls between values": hand_made([None, 100.0, None, 110.0, 90.0, None, 95.0, 111.0, None]),
    "never below a peak": hand_made([100.0, 101.0, 101.0, 103.0]),
    "one row": hand_made([100.0]),
    "starts at zero": hand_made([0.0, 10.0, 5.0, 20.0]),
    "no valid row": hand_made([None, None]),
}


@pytest.mark.parametrize("top", [5, 1, None], ids=["top 5", "top 1", "all"])
@pytest.mark.parametrize("case", DRAWDOWN_CASES)
def test_drawdowns_match_a_plain_loop(case, top):
    df = DRAWDOWN_CASES[case]
    for time in (False, True):
        expr = stats.drawdowns("equity", time="time" if time else None, top=top)
        want = drawdowns_model(df, time=time, top=top)
        for got in (df.select(expr).to_series().to_list()[0],
                    df.lazy().select(expr).collect().to_series().to_list()[0]):
            assert got == want, (time, got, want)
    # The deepest is max_drawdown, the longest max_drawdown_duration.
    full = drawdowns_model(df, top=None)
    mdd, longest = df.select(stats.max_drawdown("equity"), stats.max_drawdown_duration("equity")).row(0)
    if full is not None:
        assert min((d["depth"] for d in full), default=0.0) == mdd
        assert max((d["length"] for d in full), default=0) == longest


def test_drawdown_table_per_group_is_each_group_alone():
    parts = {case: DRAWDOWN_CASES[case] for case in ("orcl account with nulls", "index future 5 min",
                                                      "peak matched, peak held", "never below a peak",
                                                      "starts at zero")}
    df = pl.concat([part.with_columns(case=pl.lit(case)) for case, part in parts.items()])
    for time in (None, "time"):
        table = stats.drawdown_table(df, "equity", time=time, top=None, by="case")
        assert table.columns[:2] == ["case", "depth"]
        # A group without a drawdown, or with none defined, has no row.
        assert table["case"].unique(maintain_order=True).to_list() == [
            "orcl account with nulls", "index future 5 min", "peak matched, peak held"]
        for case, part in parts.items():
            alone = stats.drawdown_table(part, "equity", time=time, top=None)
            assert table.filter(pl.col("case") == case).drop("case").equals(alone), case
            assert alone.to_dicts() == (drawdowns_model(part, time=time is not None, top=None) or [])
        assert stats.drawdown_table(df.lazy(), "equity", time=time, top=3, by=["case"]).equals(
            table.group_by("case", maintain_order=True).head(3))


# ---------------------------------------------------------------------------------------------
# Risk of the returns


def risk_model(frame, level):
    v = column(frame, "equity")
    r = returns(v[~np.isnan(v)])
    r = r[~np.isnan(r)]
    if len(r) == 0:
        return dict.fromkeys(["skewness", "kurtosis", "value_at_risk", "expected_shortfall", "best_period",
                              "worst_period"])
    var = np.quantile(r, 1.0 - level)  # linear interpolation, NumPy's default
    varies = len(r) >= 2 and np.var(r) > 0
    return {"skewness": sps.skew(r) if varies else None,
            "kurtosis": sps.kurtosis(r, fisher=False) if varies else None,
            "value_at_risk": var, "expected_shortfall": r[r <= var].mean(),
            "best_period": r.max(), "worst_period": r.min()}


def risk_statistics(level):
    return [stats.skewness("equity"), stats.kurtosis("equity"), stats.value_at_risk("equity", level=level),
            stats.expected_shortfall("equity", level=level), stats.best_period("equity"),
            stats.worst_period("equity")]


RISK_CASES = {
    "orcl account": ORCL,
    "orcl account with nulls": with_holes(ORCL),
    "index future 5 min": FUTURE,
    "a base at zero": hand_made([100.0, 60.0, 0.0, 20.0, 30.0, 33.0]),
    "two returns": hand_made([100.0, 103.0, 102.0]),
    "one return": hand_made([100.0, 103.0]),
    "flat": hand_made([250.0] * 5),
    "no valid row": hand_made([None, None]),
}


@pytest.mark.parametrize("level", [0.95, 0.99, 0.5, 0.999])
@pytest.mark.parametrize("case", RISK_CASES)
def test_risk_statistics_match_numpy_and_scipy(case, level):
    df = RISK_CASES[case]
    want = risk_model(df, level)
    check(df.select(risk_statistics(level)).row(0, named=True), want, "select")
    check(df.lazy().select(risk_statistics(level)).collect().row(0, named=True), want, "lazy")


def test_value_at_risk_interpolates_between_returns():
    # Eleven returns of -5%, -4%, ... 5%: the 5% quantile lies half-way between -5% and -4%.
    df = pl.DataFrame({"equity": np.cumprod(np.r_[100.0, 1.0 + np.arange(-5, 6) / 100.0])})
    assert df.select(stats.value_at_risk("equity")).item() == pytest.approx(-0.045, rel=1e-12)
    assert df.select(stats.expected_shortfall("equity")).item() == pytest.approx(-0.05, rel=1e-12)


# ---------------------------------------------------------------------------------------------
# Calendar periods


def period_model(frame, every):
    """Each period's last equity over the last one before it (the first's, over the first
    equity), by pandas: the periods of the time's own (local) calendar."""
    keep = frame.filter(pl.col("equity").is_not_null() & pl.col("time").is_not_null())
    if keep.height == 0:
        return []
    local = keep["time"].dt.replace_time_zone(None) if keep["time"].dtype == pl.Datetime else keep["time"]
    s = pd.Series(keep["equity"].to_numpy(), index=pd.DatetimeIndex(local.cast(pl.Datetime("ns")).to_numpy()))
    ends = s.groupby(s.index.to_period("M" if every == "1mo" else "Y")).last()
    base = ends.shift(1)
    base.iloc[0] = s.iloc[0]
    return [{"period": p.start_time.date(), "return": end / b - 1.0 if b > 0 else None}
            for p, end, b in zip(ends.index, ends, base)]


def tokyo(frame):
    """The same instants in Tokyo's time: orcl's days at 18:00 UTC fall on the next day there."""
    return frame.with_columns(time=(pl.col("time") + pl.duration(hours=18)).dt.replace_time_zone("UTC")
                              .dt.convert_time_zone("Asia/Tokyo"))


PERIOD_CASES = {
    "orcl account": ORCL,
    "orcl account as dates": ORCL.with_columns(pl.col("time").cast(pl.Date)),
    "orcl account in Tokyo": tokyo(ORCL),
    "orcl with nulls in equity and time": with_holes(ORCL).with_columns(
        time=pl.when(pl.int_range(pl.len()) % 29 == 3).then(None).otherwise("time")),
    "index future 5 min": FUTURE,
    "a base at zero": hand_made([100.0, 60.0, 0.0, 20.0, 30.0, 33.0] * 8),
    "one row": hand_made([100.0]),
    "no valid row": hand_made([None, None]),
}


@pytest.mark.parametrize("every", ["1mo", "1y"])
@pytest.mark.parametrize("case", PERIOD_CASES)
def test_period_returns_match_pandas(case, every):
    df = PERIOD_CASES[case]
    want = period_model(df, every)
    expr = stats.period_returns("equity", time="time", every=every)
    for got in (df.select(expr).to_series().to_list()[0], df.lazy().select(expr).collect().to_series().to_list()[0]):
        assert [p["period"] for p in got] == [p["period"] for p in want]
        for g, w in zip(got, want):
            assert (g["return"] is None) == (w["return"] is None), (g, w)
            assert w["return"] is None or g["return"] == pytest.approx(w["return"], rel=1e-12, abs=1e-15), (g, w)
    table = stats.calendar_returns(df, "equity", time="time", every=every)
    assert table.columns == ["period", "return"] and table.height == len(want)
    assert table.schema["period"] == pl.Date


def test_calendar_returns_per_group_compound_to_the_total_return():
    df = pl.concat([ORCL.with_columns(symbol=pl.lit("orcl")), FUTURE.with_columns(symbol=pl.lit("future"))])
    months = stats.calendar_returns(df, "equity", time="time", by="symbol")
    years = stats.calendar_returns(df, "equity", time="time", every="1y", by="symbol")
    totals = df.group_by("symbol", maintain_order=True).agg(stats.total_return("equity"))
    for table in (months, years):
        compounded = table.group_by("symbol", maintain_order=True).agg((pl.col("return") + 1.0).product() - 1.0)
        assert np.allclose(compounded["return"], totals["total_return"], rtol=1e-10, atol=0)
    for symbol, part in (("orcl", ORCL), ("future", FUTURE)):
        alone = stats.calendar_returns(part, "equity", time="time")
        assert months.filter(pl.col("symbol") == symbol).drop("symbol").equals(alone)
        # the best and worst month, as the documentation shows them
        best = months.group_by("symbol").agg(pl.col("return").max()).filter(pl.col("symbol") == symbol).item(0, 1)
        assert best == max(m["return"] for m in period_model(part, "1mo"))


# ---------------------------------------------------------------------------------------------
# Rolling


def row_returns(v: np.ndarray) -> np.ndarray:
    """Each row's return since the last valid value before it; NaN where there is none."""
    out = np.full(len(v), np.nan)
    last = None
    for i, x in enumerate(v):
        if not np.isnan(x):
            if last is not None and last > 0:
                out[i] = x / last - 1.0
            last = x
    return out


def rolling_model(frame, window, min_periods, ppy, risk_free):
    r = row_returns(column(frame, "equity"))
    least = window if min_periods is None else min_periods
    vol, sharpe = [], []
    for i in range(len(r)):
        w = r[max(0, i - window + 1):i + 1]
        w = w[~np.isnan(w)]
        if len(w) < least:
            vol.append(None), sharpe.append(None)
            continue
        sd = np.std(w, ddof=1)
        vol.append(sd * math.sqrt(ppy))
        sharpe.append((np.mean(w) - risk_free / ppy) / sd * math.sqrt(ppy) if sd > 0 else None)
    return vol, sharpe


ROLLING_CASES = {
    "orcl account, 63 rows": (ORCL, dict(window=63)),
    "orcl with nulls, 20 rows, at least 15": (with_holes(ORCL), dict(window=20, min_periods=15)),
    "index future 5 min, 12 rows, at least 2": (FUTURE, dict(window=12, min_periods=2)),
    # flat stretches after moves, and a stretch of equal returns: volatility 0 and no Sharpe ratio
    "flat stretches": (hand_made(list(np.r_[100.0 * np.exp(np.cumsum(np.random.default_rng(4).normal(0, 0.01, 60))),
                                            [100.0] * 30, 100.0 * 2.0 ** np.arange(1, 11),
                                            100.0 * np.exp(np.cumsum(np.random.default_rng(5).normal(0, 0.01, 20))),
                                            [100.0] * 12])),
                       dict(window=8)),
}


@pytest.mark.parametrize("year", [dict(periods_per_year=252), dict(time="time", risk_free=0.02)],
                         ids=["periods_per_year", "time, risk-free"])
@pytest.mark.parametrize("case", ROLLING_CASES)
def test_rolling_statistics_match_numpy(case, year):
    df, window = ROLLING_CASES[case]
    e = column(df, "equity")
    valid = ~np.isnan(e)
    n = int(np.sum(~np.isnan(returns(e[valid]))))
    ppy = per_year(n, nanoseconds(df)[valid], year.get("periods_per_year"))
    want_vol, want_sharpe = rolling_model(df, window["window"], window.get("min_periods"), ppy,
                                          year.get("risk_free", 0.0))
    exprs = [stats.rolling_volatility("equity", **window, **{k: v for k, v in year.items() if k != "risk_free"}),
             stats.rolling_sharpe("equity", **window, **year)]
    for got in (df.select(exprs), df.lazy().select(exprs).collect()):
        assert got.height == df.height
        for name, want in (("rolling_volatility", want_vol), ("rolling_sharpe", want_sharpe)):
            values = got[name].to_list()
            assert [v is None for v in values] == [w is None for w in want], name
            w = np.array([np.nan if x is None else x for x in want])
            g = np.array([np.nan if x is None else x for x in values])
            assert np.allclose(g, w, rtol=1e-9, atol=1e-12, equal_nan=True), name
            if name == "rolling_volatility" and case == "flat stretches":
                assert (g[np.isclose(w, 0.0, atol=0)] == 0.0).all() and (w == 0.0).sum() > 20


# ---------------------------------------------------------------------------------------------
# Per group: each group's statistics are those of the group alone, bit for bit

GROUPS = {
    "orcl with nulls": with_holes(ORCL),
    "future": with_holes(FUTURE),
    "hand-made": BENCHMARK_CASES["hand-made"],
    "a base at zero": BENCHMARK_CASES["a base at zero"],
    "one return": BENCHMARK_CASES["one return"],
}
SCALARS = [
    *benchmark_statistics(dict(time="time", risk_free=0.03)),
    stats.alpha("equity", "benchmark", periods_per_year=252).alias("alpha, periods_per_year"),
    *risk_statistics(0.95),
    stats.drawdowns("equity", time="time", top=None),
    stats.period_returns("equity", time="time"),
]


def _grouped():
    """Every group in one frame, keyed by name, in an order unrelated to the keys."""
    return pl.concat([GROUPS[g].with_columns(g=pl.lit(g)) for g in reversed(GROUPS)])


def test_per_group_is_bit_for_bit_the_group_alone():
    df = _grouped()
    alone = pl.concat([GROUPS[g].select(SCALARS).with_columns(g=pl.lit(g)) for g in reversed(GROUPS)])
    alone = alone.select("g", pl.exclude("g"))
    assert df.group_by("g", maintain_order=True).agg(SCALARS).equals(alone)
    assert df.lazy().group_by("g", maintain_order=True).agg(SCALARS).collect().equals(alone)
    # Data in several chunks gives the same bits.
    chunked = pl.concat([df.slice(k, 997) for k in range(0, df.height, 997)], rechunk=False)
    assert chunked.n_chunks() > 1
    assert chunked.group_by("g", maintain_order=True).agg(SCALARS).equals(alone)
    for g in GROUPS:
        lazily = GROUPS[g].lazy().select(SCALARS).collect()
        assert lazily.equals(alone.filter(pl.col("g") == g).drop("g")), g


def test_over_groups_is_each_group_alone():
    df = _grouped()
    scalars = SCALARS[:-2]  # the lists aside
    alone = pl.concat([GROUPS[g].select(scalars) for g in reversed(GROUPS)])
    try:
        over = df.select([e.over("g") for e in scalars])
    except pl.exceptions.InvalidOperationError as error:
        if "implode" not in str(error):
            raise
        pytest.skip("this Polars cannot take a window over an imploded column")
    # one row per row of the frame, each its group's value
    assert over.unique(maintain_order=True).equals(alone)
    assert over.height == df.height


def test_rolling_over_groups_is_each_group_alone():
    df = _grouped()
    rolling = [stats.rolling_volatility("equity", window=20, time="time"),
               stats.rolling_sharpe("equity", window=20, min_periods=10, periods_per_year=252, risk_free=0.01)]
    got = df.select("g", *[e.over("g") for e in rolling])
    alone = pl.concat([GROUPS[g].select(pl.lit(g).alias("g"), *rolling) for g in reversed(GROUPS)])
    assert got.equals(alone)
    assert df.lazy().select("g", *[e.over("g") for e in rolling]).collect().equals(alone)


# ---------------------------------------------------------------------------------------------
# Errors

BAD = [
    (lambda: stats.value_at_risk("e", level=1.0), ValueError, "level must be above 0 and below 1, got 1.0"),
    (lambda: stats.expected_shortfall("e", level=0), ValueError, "level must be above 0 and below 1, got 0"),
    (lambda: stats.value_at_risk("e", level=95), ValueError, "level must be above 0 and below 1, got 95"),
    (lambda: stats.value_at_risk("e", level=math.nan), ValueError, "level must be finite"),
    (lambda: stats.expected_shortfall("e", level="0.95"), TypeError, "level must be a number"),
    (lambda: stats.drawdowns("e", top=0), ValueError, "top must be a whole number of at least 1, got 0"),
    (lambda: stats.drawdowns("e", top=2.5), ValueError, "top must be a whole number of at least 1, got 2.5"),
    (lambda: stats.period_returns("e", time="t", every="1d"), ValueError,
     r"every must be one of '1mo', '1y' \(a calendar month or year\), got '1d'"),
    (lambda: stats.calendar_returns(ORCL, "equity", time="time", every="30d"), ValueError, "every must be one of"),
    (lambda: stats.rolling_sharpe("e", window=1, periods_per_year=252), ValueError,
     "window must be a whole number of at least 2, got 1"),
    (lambda: stats.rolling_volatility("e", window=20, min_periods=1, periods_per_year=252), ValueError,
     "min_periods must be a whole number of at least 2, got 1"),
    (lambda: stats.rolling_volatility("e", window=20, min_periods=21, periods_per_year=252), ValueError,
     r"min_periods must be at most window \(20\), got 21"),
    (lambda: stats.rolling_sharpe("e", window=20, periods_per_year=252, risk_free=math.inf), ValueError,
     "risk_free must be finite"),
    (lambda: stats.excess_return("e", "b", initial=-1.0), ValueError, "initial must be above 0"),
    (lambda: stats.beta("e", 3.0), TypeError, "expected a column name or a polars expression"),
    (lambda: stats.drawdown_table(ORCL, "equity", by=3), TypeError, "by must be a column name or a sequence"),
]


@pytest.mark.parametrize("call, error, message", BAD)
def test_bad_arguments_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("build", [
    lambda **k: stats.alpha("e", "b", **k), lambda **k: stats.tracking_error("e", "b", **k),
    lambda **k: stats.information_ratio("e", "b", **k), lambda **k: stats.rolling_volatility("e", window=5, **k),
    lambda **k: stats.rolling_sharpe("e", window=5, **k),
], ids=["alpha", "tracking_error", "information_ratio", "rolling_volatility", "rolling_sharpe"])
def test_a_statistic_that_needs_a_year_and_gets_neither_is_a_value_error(build):
    name = build(periods_per_year=12).meta.output_name()
    with pytest.raises(ValueError, match=rf"{name} needs the length of a year: pass periods_per_year or time"):
        build()


DAYS = [dt.date(2024, 1, d) for d in (2, 3, 4, 8, 9, 10)]
BAD_TIMES = {
    "duration": (pl.Series([dt.timedelta(days=d) for d in range(6)]), "must be a Date or Datetime, got Duration"),
    "float": (pl.Series([float(d) for d in range(6)]), "must be a Date or Datetime, got Float64"),
    "descending": (pl.Series(DAYS[::-1]), "is not in ascending order"),
}


@pytest.mark.parametrize("time, message", BAD_TIMES.values(), ids=BAD_TIMES.keys())
def test_calendar_periods_need_a_calendar_time_in_order(time, message):
    df = pl.DataFrame({"equity": [100.0, 90.0, 95.0, 101.0, 99.0, 104.0], "stamp": time, "g": [1, 1, 1, 2, 2, 2]})
    expr = stats.period_returns("equity", time="stamp")
    for run in (lambda: df.select(expr), lambda: df.lazy().select(expr).collect(),
                lambda: df.group_by("g").agg(expr), lambda: stats.calendar_returns(df, "equity", time="stamp")):
        with pytest.raises(ERRORS, match=rf"time column 'stamp' {message}"):
            run()


@pytest.mark.parametrize("build", [
    lambda t: stats.drawdowns("equity", time=t), lambda t: stats.alpha("equity", "equity", time=t),
    lambda t: stats.rolling_sharpe("equity", window=2, time=t),
], ids=["drawdowns", "alpha", "rolling_sharpe"])
def test_other_statistics_check_their_time_column_as_sharpe_does(build):
    df = pl.DataFrame({"equity": [100.0, 90.0, 95.0, 101.0, 99.0, 104.0], "stamp": DAYS[::-1]})
    with pytest.raises(ERRORS, match=r"time column 'stamp' is not in ascending order"):
        df.select(build("stamp"))
