"""kestrel.stats against a plain NumPy computation of each statistic, written out below from its
definition: on random and hand-made equity, in a select, lazily and per group."""

from __future__ import annotations

import datetime as dt
import math

import numpy as np
import polars as pl
import polars.selectors as cs
import pytest

import kestrel
from kestrel import stats

NS_PER_YEAR = 365.25 * 86_400e9
EPOCH = np.datetime64("2021-01-04T00:00:00", "ns")
EQUITY_STATS = ["total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown",
                "max_drawdown_duration", "calmar"]
POSITION_STATS = ["exposure", "turnover"]


# ---------------------------------------------------------------------------------------------
# The model: each statistic computed with NumPy from its definition


def _years(count, times, periods_per_year):
    """Years spanned: count / periods_per_year, else the valid rows' time span (ns) / 365.25 days."""
    if periods_per_year is not None:
        return count / periods_per_year if count > 0 else None
    span = times[-1] - times[0] if len(times) else 0
    return span / NS_PER_YEAR if span > 0 else None


def _longest_drawdown(v, at):
    """The longest stretch from a peak to the row that regains it (or to the last row), a plain loop."""
    if len(v) == 0:
        return None
    longest, peak_row = 0, 0
    for i in range(len(v)):
        if v[i] >= v[peak_row]:
            if i - peak_row > 1:
                longest = max(longest, at[i] - at[peak_row])
            peak_row = i
    return max(longest, at[len(v) - 1] - at[peak_row])


def reference(equity, *, pos=None, time=None, periods_per_year=None, risk_free=0.0, initial=None):
    """Every statistic of ``summary`` by NumPy; ``time`` as int64 nanoseconds, durations too."""
    valid = np.array([x is not None for x in equity], dtype=bool)
    v = np.array([x for x in equity if x is not None], dtype=float)
    t = None if time is None else np.asarray(time, dtype=np.int64)[valid]
    prev, cur = v[:-1], v[1:]
    r = cur[prev > 0] / prev[prev > 0] - 1.0
    n = len(r)
    years = _years(n, t, periods_per_year)
    per_year = periods_per_year if periods_per_year is not None else (n / years if years else None)
    start = initial if initial is not None else (v[0] if len(v) else None)
    out = {}
    out["total_return"] = v[-1] / start - 1.0 if len(v) and start > 0 else None
    if out["total_return"] is None:
        out["cagr"] = None
    elif v.min() <= 0:
        out["cagr"] = -1.0
    else:
        out["cagr"] = (v[-1] / start) ** (1.0 / years) - 1.0 if years else None
    sd = np.std(r, ddof=1) if n >= 2 else None
    out["volatility"] = sd * math.sqrt(per_year) if sd is not None and per_year is not None else None
    if per_year is not None and n >= 1:
        excess = r - risk_free / per_year
        out["sharpe"] = np.mean(excess) / sd * math.sqrt(per_year) if sd else None
        downside = math.sqrt(np.mean(np.minimum(excess, 0.0) ** 2))
        out["sortino"] = np.mean(excess) / downside * math.sqrt(per_year) if downside > 0 else None
    else:
        out["sharpe"] = out["sortino"] = None
    out["max_drawdown"] = float(np.min(v / np.maximum.accumulate(v)) - 1.0) if len(v) and v[0] > 0 else None
    out["max_drawdown_duration"] = _longest_drawdown(v, np.arange(len(v)) if t is None else t)
    mdd = out["max_drawdown"]
    out["calmar"] = out["cagr"] / -mdd if out["cagr"] is not None and mdd is not None and mdd < 0 else None
    if pos is not None:
        held = np.array([x is not None for x in pos], dtype=bool)
        p = np.array([x for x in pos if x is not None], dtype=float)
        out["exposure"] = float(np.mean(p != 0)) if len(p) else None
        pos_years = _years(len(p) - 1, None if time is None else np.asarray(time, dtype=np.int64)[held],
                           periods_per_year)
        out["turnover"] = float(np.sum(np.abs(np.diff(p)))) / pos_years if pos_years else None
    return out


def check(got: dict, want: dict, label=""):
    assert list(got) == list(want), (label, list(got))
    for name, w in want.items():
        g = got[name]
        if w is None:
            assert g is None, (label, name, g)
        elif isinstance(w, (int, np.integer)) and not isinstance(w, bool):
            assert g == w, (label, name, g, w)
        else:
            assert g is not None and not math.isnan(g), (label, name, g, w)
            assert g == pytest.approx(w, rel=1e-9, abs=1e-12), (label, name, g, w)


def as_numbers(frame: pl.DataFrame) -> pl.DataFrame:
    """Durations as int64 nanoseconds, as the model gives them."""
    return frame.with_columns(cs.duration().dt.total_nanoseconds())


# ---------------------------------------------------------------------------------------------
# Equity paths: (equity, position), each row a bar; times are business days with gaps.


def _random(seed, n, null_rate=0.0, blow_up_at=None):
    rng = np.random.default_rng(seed)
    equity = 1000.0 * np.exp(np.cumsum(rng.normal(0.0003, 0.01, n)))
    if blow_up_at is not None:
        equity[blow_up_at:] = 0.0
    pos = rng.choice([-2.0, -1.0, 0.0, 0.0, 1.0, 3.0], n)
    nulls = rng.random(n) < null_rate
    return ([None if m else float(x) for x, m in zip(equity, nulls)],
            [None if m else float(x) for x, m in zip(pos, rng.random(n) < null_rate)])


CASES = {
    "random": _random(1, 400),
    "random with nulls": _random(2, 300, null_rate=0.1),
    "random blown up": _random(3, 200, blow_up_at=150),
    "hand-made": ([100.0, 110.0, 99.0, 104.5, 121.0, 90.75, 95.0], [0.0, 1.0, 1.0, -1.0, 0.0, 2.0, 2.0]),
    "flat": ([250.0] * 6, [0.0] * 6),
    "blown up to zero": ([100.0, 120.0, 60.0, 0.0, 0.0, 0.0], [1.0, 1.0, 1.0, 1.0, 0.0, 0.0]),
    # a negative account, then positive again: returns only from a base above zero
    "below zero and back": ([100.0, 50.0, -20.0, 10.0, 30.0], [1.0, 2.0, 2.0, 1.0, 1.0]),
    "nulls between values": ([None, 100.0, None, 110.0, 90.0, None, 95.0, None],
                             [None, 1.0, 1.0, None, 0.0, 0.0, -1.0, None]),
    "one row": ([100.0], [1.0]),
    "two rows": ([100.0, 101.0], [0.0, 1.0]),
    "no valid row": ([None, None, None], [None, None, None]),
    "no row": ([], []),
    "starts at zero": ([0.0, 10.0, 20.0, 15.0], [0.0, 1.0, 1.0, 0.0]),
    "never below a peak": ([100.0, 101.0, 101.0, 103.0, 107.0], [1.0, 1.0, 1.0, 1.0, 1.0]),
    "drawdown open at the end": ([100.0, 120.0, 119.0, 110.0, 111.0], [1.0, 1.0, 1.0, 1.0, 1.0]),
    # a peak matched exactly counts as regained
    "peak matched": ([100.0, 90.0, 100.0, 80.0, 85.0, 99.0, 100.0, 100.0], [1.0] * 8),
}


def business_days(n, seed=0):
    """n business-day timestamps (nanoseconds) with a few longer gaps."""
    gaps = np.random.default_rng(seed).choice([1, 1, 1, 1, 3, 4], n)
    return EPOCH.astype(np.int64) + np.cumsum(gaps) * 86_400 * 10**9


def frame(equity, pos):
    return pl.DataFrame({"equity": equity, "pos": pos, "time": business_days(len(equity))},
                        schema={"equity": pl.Float64, "pos": pl.Float64, "time": pl.Int64}).with_columns(
        pl.col("time").cast(pl.Datetime("ns")))


YEARS = {
    "periods_per_year": dict(periods_per_year=252),
    "time": dict(time="time"),
    "risk-free, periods_per_year": dict(periods_per_year=12, risk_free=0.03),
    "risk-free, time": dict(time="time", risk_free=0.03),
    "initial": dict(periods_per_year=252, initial=900.0),
}


def model_of(equity, pos, year):
    kwargs = dict(year)
    if "time" in kwargs:
        kwargs["time"] = business_days(len(equity))
    return reference(equity, pos=pos, **kwargs)


@pytest.mark.parametrize("year", YEARS.values(), ids=YEARS.keys())
@pytest.mark.parametrize("case", CASES, ids=CASES.keys())
def test_summary_matches_the_model_eagerly_and_lazily(case, year):
    equity, pos = CASES[case]
    df = frame(equity, pos)
    exprs = stats.summary("equity", pos="pos", **year)
    want = model_of(equity, pos, year)
    check(as_numbers(df.select(exprs)).row(0, named=True), want, "select")
    check(as_numbers(df.lazy().select(exprs).collect()).row(0, named=True), want, "lazy")


@pytest.mark.parametrize("year", YEARS.values(), ids=YEARS.keys())
def test_summary_per_group_is_each_group_alone(year):
    # Cases of different lengths in one frame, in an order unrelated to their keys.
    cases = [case for case in reversed(CASES) if CASES[case][0]]
    parts = [frame(*CASES[case]).with_columns(case=pl.lit(case)) for case in cases]
    got = pl.concat(parts).group_by("case").agg(stats.summary("equity", pos="pos", **year))
    assert got.height == len(cases)
    for row in as_numbers(got).iter_rows(named=True):
        case = row.pop("case")
        check(row, model_of(*CASES[case], year), case)
    lazy = pl.concat(parts).lazy().group_by("case").agg(stats.summary("equity", pos="pos", **year)).collect()
    assert lazy.sort("case").equals(got.sort("case"))


def random_walks(groups, rows, seed):
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 1e-3, (groups, rows))
    return pl.DataFrame({"g": np.repeat(np.arange(groups), rows), "equity": 1e6 * np.exp(np.cumsum(steps, 1)).ravel()})


def with_positions_and_time(df, seed):
    """An hourly time column and a position column with nulls beside the equity."""
    rng = np.random.default_rng(seed)
    n = df.height
    start = pl.datetime(2024, 1, 1)
    return df.with_columns(
        pos=pl.Series(rng.integers(-3, 4, n) * 0.5).set(pl.Series(rng.random(n) < 0.1), None),
        time=pl.datetime_range(start, start + pl.duration(hours=n - 1), "1h", eager=True))


BIT_FOR_BIT = {
    # A scalar divisor in an aggregation is applied as a product with its reciprocal by Polars,
    # which moved total_return with `initial` by an ulp in a third of the groups.
    "short groups, initial": (
        pl.DataFrame({"g": np.repeat(np.arange(300), 5),
                      "equity": np.random.default_rng(5).uniform(1e5, 2e6, 1500)}),
        dict(periods_per_year=252, initial=1_000_000.0)),
    # A lazy query's standard deviation of a column with a null (the first return) summed in
    # another order than the eager one: volatility moved by an ulp in one group in seven.
    "long random walks": (random_walks(20, 2000, 3), dict(periods_per_year=252)),
    # Gaps, an account that blows up and one that dips below zero, with a risk-free rate: the
    # returns carry nulls inside, and the aggregations of the lists must still see them in order.
    "nulls, blown up, risk-free": (
        random_walks(12, 1500, 8).with_columns(
            equity=pl.when(pl.int_range(pl.len()) % 13 == 5).then(None)
            .when((pl.col("g") == 3) & (pl.int_range(pl.len()).over("g") >= 900)).then(0.0)
            .when((pl.col("g") == 7) & (pl.int_range(pl.len()).over("g").is_between(200, 260))).then(-50.0)
            .otherwise(pl.col("equity"))),
        dict(periods_per_year=252, risk_free=0.02, initial=1_000_000.0)),
    # Positions with gaps, and years from the periods or from a time column with a risk-free
    # rate: the years' divisions and the sums of turnover, Sharpe's and Sortino's means moved by
    # an ulp per group and lazily when they were a column's.
    "positions with gaps, periods per year": (with_positions_and_time(random_walks(10, 1200, 4), 9),
                                              dict(periods_per_year=365.25)),
    "positions with gaps, time, risk-free": (with_positions_and_time(random_walks(10, 1200, 5), 10),
                                             dict(time="time", risk_free=0.03)),
}


@pytest.mark.parametrize("df, year", BIT_FOR_BIT.values(), ids=BIT_FOR_BIT.keys())
def test_per_group_is_bit_for_bit_the_group_alone(df, year):
    exprs = stats.summary("equity", pos="pos" if "pos" in df.columns else None, **year)
    got = df.group_by("g", maintain_order=True).agg(exprs).drop("g")
    parts = df.partition_by("g", maintain_order=True, include_key=False)
    alone = pl.concat([part.select(exprs) for part in parts])
    assert got.equals(alone)
    # Lazily both engines: the default (streaming, in recent Polars) and the in-memory one,
    # which shares common sub-expressions between the statistics.
    for engine in ("default", "in-memory"):
        assert pl.concat([collect(part.lazy().select(exprs), engine) for part in parts]).equals(alone), engine


def collect(query: pl.LazyFrame, engine: str) -> pl.DataFrame:
    """``query`` on the engine of that name, or on the default one where this Polars knows no
    such name (1.10 refuses it; 1.0 takes no engine argument)."""
    if engine == "default":
        return query.collect()
    try:
        return query.collect(engine=engine)
    except ValueError as error:
        if "engine" not in str(error):
            raise
        return query.collect()


def test_each_function_alone_is_its_summary_entry():
    # The functions on their own (with only the keywords each takes), and on an expression.
    equity, pos = CASES["random with nulls"]
    df = frame(equity, pos).with_columns(pl.col("equity") * 2.0)
    want = reference([None if x is None else 2.0 * x for x in equity], pos=pos, time=business_days(len(equity)))
    equity_expr = pl.col("equity")
    got = as_numbers(df.select(
        stats.total_return(equity_expr),
        stats.cagr(equity_expr, time="time"),
        stats.volatility(equity_expr, time="time"),
        stats.sharpe(equity_expr, time="time"),
        stats.sortino(equity_expr, time="time"),
        stats.max_drawdown(equity_expr),
        stats.max_drawdown_duration(equity_expr, time="time"),
        stats.calmar(equity_expr, time="time"),
        stats.exposure("pos"),
        stats.turnover("pos", time="time"),
    )).row(0, named=True)
    check(got, want)


@pytest.mark.parametrize("time", [
    pl.Series(business_days(7)).cast(pl.Datetime("ns")),
    pl.Series(business_days(7)).cast(pl.Datetime("ns")).cast(pl.Datetime("us")).dt.replace_time_zone("Asia/Tokyo"),
    pl.Series(business_days(7)).cast(pl.Datetime("ns")).cast(pl.Date),
    pl.Series(business_days(7) - EPOCH.astype(np.int64)).cast(pl.Duration("ns")),  # time since an origin
], ids=["datetime ns", "datetime us with a zone", "date", "duration"])
def test_time_column_types_give_the_same_statistics(time):
    equity, pos = CASES["hand-made"]
    df = pl.DataFrame({"equity": equity, "pos": pos, "time": time})
    got = df.select(stats.summary("equity", pos="pos", time="time", risk_free=0.02))
    assert got.schema["max_drawdown_duration"] == pl.Duration("ns")
    check(as_numbers(got).row(0, named=True), reference(equity, pos=pos, time=business_days(7), risk_free=0.02))


def test_duration_is_rows_without_time_and_time_with_it():
    df = pl.DataFrame({"equity": [100, 90, 95, 101, 99],  # integers are read as numbers
                       "day": [dt.date(2024, 1, 1), dt.date(2024, 1, 2), dt.date(2024, 1, 10),
                               dt.date(2024, 1, 11), dt.date(2024, 1, 12)]})
    rows = df.select(stats.max_drawdown_duration("equity"))
    assert rows.schema["max_drawdown_duration"] == pl.Int64 and rows.item() == 3
    assert df.select(stats.max_drawdown_duration("equity", time="day")).item() == dt.timedelta(days=10)


# Each statistic that reads the time column, alone, in summary and per group.
TIME_READERS = {
    "cagr": lambda t: [stats.cagr("equity", time=t)],
    "volatility": lambda t: [stats.volatility("equity", time=t)],
    "sharpe": lambda t: [stats.sharpe("equity", time=t)],
    "sortino, risk-free": lambda t: [stats.sortino("equity", time=t, risk_free=0.02)],
    "calmar": lambda t: [stats.calmar("equity", time=t)],
    "turnover": lambda t: [stats.turnover("pos", time=t)],
    "max_drawdown_duration": lambda t: [stats.max_drawdown_duration("equity", time=t)],
    "summary": lambda t: stats.summary("equity", pos="pos", time=t),
    "summary, periods_per_year": lambda t: stats.summary("equity", pos="pos", time=t, periods_per_year=52),
}
DAYS = pl.Series([dt.date(2024, 1, d) for d in (2, 3, 4, 8, 9, 10)])
BAD_TIMES = {
    # Read as nanoseconds, these would give a volatility of 1e7 and years of a few microseconds.
    "float": (DAYS.cast(pl.Datetime("ns")).cast(pl.Int64).cast(pl.Float64), r"must be a Date, Datetime or Duration, got Float64"),
    "uint32": (pl.Series(range(6), dtype=pl.UInt32), r"must be a Date, Datetime or Duration, got UInt32"),
    # These gave a negative max_drawdown_duration and a null cagr.
    "descending": (DAYS.reverse(), r"is not in ascending order"),
    "one step back, past a null": (pl.Series([dt.date(2024, 1, d) if d else None for d in (2, 3, None, 1, 9, 10)]),
                                   r"is not in ascending order"),
}


@pytest.mark.parametrize("build", TIME_READERS.values(), ids=TIME_READERS.keys())
@pytest.mark.parametrize("time, message", BAD_TIMES.values(), ids=BAD_TIMES.keys())
def test_a_time_column_of_another_type_or_out_of_order_is_an_error_naming_it(build, time, message):
    df = pl.DataFrame({"equity": [100.0, 90.0, 95.0, 101.0, 99.0, 104.0], "pos": [0.0, 1.0, 1.0, 0.0, -1.0, 0.0],
                       "stamp": time})
    # Polars 1.0 hands the ValueError on as a ComputeError with the same message.
    errors = (ValueError, pl.exceptions.ComputeError)
    with pytest.raises(errors, match=rf"time column 'stamp' {message}"):
        df.select(build("stamp"))
    with pytest.raises(errors, match=rf"time column 'stamp' {message}"):
        df.lazy().select(build(pl.col("stamp"))).collect()
    # In ascending order within each group but not across them: no error.
    two = pl.concat([df.with_columns(g=pl.lit(1)), df.with_columns(g=pl.lit(2))])
    if message.endswith("ascending order"):
        two = two.with_columns(stamp=pl.concat([DAYS, DAYS]))
        assert two.group_by("g").agg(build("stamp")).height == 2
        bad = two.with_columns(stamp=pl.when(pl.col("g") == 2).then(pl.col("stamp").reverse()).otherwise("stamp"))
        with pytest.raises(errors, match=rf"time column 'stamp' {message}"):
            bad.group_by("g").agg(build("stamp"))
    else:
        with pytest.raises(errors, match=rf"time column 'stamp' {message}"):
            two.group_by("g").agg(build("stamp"))


def test_equal_times_are_in_order():
    df = pl.DataFrame({"equity": [100.0, 90.0, 95.0, 101.0], "day": [dt.date(2024, 1, d) for d in (1, 1, 2, 2)]})
    assert df.select(stats.max_drawdown_duration("equity", time="day")).item() == dt.timedelta(days=1)


def test_periods_per_year_wins_over_time():
    equity, pos = CASES["random"]
    df = frame(equity, pos)
    both = df.select(stats.summary("equity", pos="pos", time="time", periods_per_year=52))
    alone = df.select(stats.summary("equity", pos="pos", periods_per_year=52))
    assert both.drop("max_drawdown_duration").equals(alone.drop("max_drawdown_duration"))


# ---------------------------------------------------------------------------------------------
# Errors, when the expression is built

NEED_A_YEAR = {
    "cagr": lambda **k: stats.cagr("e", **k),
    "volatility": lambda **k: stats.volatility("e", **k),
    "sharpe": lambda **k: stats.sharpe("e", **k),
    "sortino": lambda **k: stats.sortino("e", **k),
    "calmar": lambda **k: stats.calmar("e", **k),
    "turnover": lambda **k: stats.turnover("p", **k),
    "summary": lambda **k: stats.summary("e", **k),
}


@pytest.mark.parametrize("name", NEED_A_YEAR)
def test_a_statistic_that_needs_a_year_and_gets_neither_is_a_value_error(name):
    with pytest.raises(ValueError, match=rf"{name} needs the length of a year: pass periods_per_year or time"):
        NEED_A_YEAR[name]()
    NEED_A_YEAR[name](periods_per_year=np.int64(12))  # a NumPy number is a number


@pytest.mark.parametrize("call, error, message", [
    (lambda: stats.sharpe("e", periods_per_year=0), ValueError, "periods_per_year must be above 0"),
    (lambda: stats.sharpe("e", periods_per_year=-252), ValueError, "periods_per_year must be above 0"),
    (lambda: stats.cagr("e", periods_per_year=math.inf), ValueError, "periods_per_year must be above 0 and finite"),
    (lambda: stats.cagr("e", periods_per_year="252"), TypeError, "periods_per_year must be a number, got str"),
    (lambda: stats.cagr("e", periods_per_year=True), TypeError, "periods_per_year must be a number, got bool"),
    (lambda: stats.total_return("e", initial=0.0), ValueError, "initial must be above 0"),
    (lambda: stats.sortino("e", periods_per_year=12, risk_free=math.nan), ValueError, "risk_free must be finite"),
    (lambda: stats.summary("e", periods_per_year=12, risk_free=None), TypeError, "risk_free must be a number"),
    (lambda: stats.max_drawdown(3.0), TypeError, "expected a column name or a polars expression"),
])
def test_bad_arguments_are_refused_when_the_expression_is_built(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---------------------------------------------------------------------------------------------
# Round trips

TRIP_FIELDS = {"entry_time": pl.Datetime("ns"), "exit_time": pl.Datetime("ns"), "direction": pl.String,
               "max_size": pl.Float64, "entry_price": pl.Float64, "exit_price": pl.Float64, "pnl": pl.Float64,
               "return": pl.Float64, "rows_held": pl.Int64, "open": pl.Boolean}


def trips_frame(pnl, rows_held, is_open, symbol="A"):
    """A round-trips struct column built by hand; only pnl, rows_held and open matter here."""
    n = len(pnl)
    data = {"entry_time": [dt.datetime(2024, 1, 1 + k) for k in range(n)],
            "exit_time": [None if o else dt.datetime(2024, 1, 2 + k) for k, o in enumerate(is_open)],
            "direction": ["long" if k % 2 else "short" for k in range(n)], "max_size": [1.0] * n,
            "entry_price": [10.0] * n, "exit_price": [None if o else 11.0 for o in is_open], "pnl": pnl,
            "return": [None if p is None else p / 10.0 for p in pnl], "rows_held": rows_held, "open": is_open}
    return pl.DataFrame(data, schema=TRIP_FIELDS).select(pl.struct(pl.all()).alias("trips"), symbol=pl.lit(symbol))


def trade_model(pnl, rows_held, is_open):
    closed = [k for k, o in enumerate(is_open) if not o]
    p = np.array([pnl[k] for k in closed if pnl[k] is not None], dtype=float)
    held = np.array([rows_held[k] for k in closed], dtype=np.int64)
    wins, losses = p[p > 0], p[p < 0]
    mean = lambda a: float(np.mean(a)) if len(a) else None  # noqa: E731
    return {"trades": len(closed), "win_rate": mean(p > 0) if len(p) else None,
            "profit_factor": wins.sum() / -losses.sum() if len(losses) else None,
            "average_win": mean(wins), "average_loss": mean(losses), "expectancy": mean(p),
            "average_rows_held": mean(held), "longest_rows_held": int(held.max()) if len(held) else None}


TRIPS = {
    "wins, losses, an open one": ([120.0, -40.0, 0.0, 65.5, -10.0, 300.0], [3, 1, 2, 8, 1, 20],
                                  [False, False, False, False, False, True]),
    "no loss": ([5.0, 7.0, 0.0], [1, 2, 3], [False, False, False]),
    "a null pnl (a NaN price)": ([5.0, None, -2.0], [2, 4, 6], [False, False, False]),
    "only an open trip": ([12.0], [4], [True]),
    "none": ([], [], []),
}


@pytest.mark.parametrize("case", TRIPS, ids=TRIPS.keys())
def test_trade_summary_matches_the_model(case):
    df = trips_frame(*TRIPS[case])
    want = trade_model(*TRIPS[case])
    check(df.select(stats.trade_summary("trips")).row(0, named=True), want, "select")
    check(df.lazy().select(stats.trade_summary(pl.col("trips"))).collect().row(0, named=True), want, "lazy")


def test_trade_summary_per_group():
    df = pl.concat([trips_frame(*TRIPS[case], symbol=case) for case in TRIPS if TRIPS[case][0]])
    got = df.group_by("symbol").agg(stats.trade_summary("trips"))
    assert got.height == len(TRIPS) - 1
    for row in got.iter_rows(named=True):
        check({k: v for k, v in row.items() if k != "symbol"}, trade_model(*TRIPS[row["symbol"]]), row["symbol"])


@pytest.mark.skipif(not hasattr(kestrel, "round_trips"), reason="kestrel.round_trips is not built in")
def test_trade_summary_of_round_trips_end_to_end():
    rng = np.random.default_rng(5)
    n = 500
    price = 100.0 + np.cumsum(rng.normal(size=n))
    pos = np.repeat(rng.choice([-2.0, -1.0, 0.0, 1.0, 2.0], n // 10), 10)
    df = pl.DataFrame({"symbol": np.repeat(["A", "B"], n // 2), "pos": pos, "price": price,
                       "time": business_days(n)}).with_columns(pl.col("time").cast(pl.Datetime("ns")))
    trips = (df.group_by("symbol", maintain_order=True)
             .agg(kestrel.round_trips("pos", "time", "price").alias("trips")).explode("trips"))
    got = trips.group_by("symbol", maintain_order=True).agg(stats.trade_summary("trips"))
    for row in got.iter_rows(named=True):
        fields = trips.filter(pl.col("symbol") == row["symbol"]).unnest("trips")
        want = trade_model(fields["pnl"].to_list(), fields["rows_held"].to_list(), fields["open"].to_list())
        check({k: v for k, v in row.items() if k != "symbol"}, want, row["symbol"])
        assert row["trades"] > 5
