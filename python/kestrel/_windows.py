"""Statistics of windows of a sweep's paths, put together from the records of their segments.

A native sweep called with ``segments`` cuts every combination's path at the given rows and
returns one record per segment (the moments of its returns, its extremes, its positions: see the
"segments" field of the sweep's output). The statistics of a window of consecutive segments
(a walk-forward window, the in-sample blocks of a cross-validation split) follow from the records
alone, for every combination at once, as ``kestrel.stats.summary`` defines them on the window's
rows: the window's first equity value is its initial value and only the returns within the
window count. Moments are combined exactly (Chan's and Pebay's pairwise updates), so a window's
statistics agree with the summary of its rows to about 1e-13; the drawdown's duration is the one
statistic a record cannot give.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence

import polars as pl

from ._optional import numpy

# Statistics of kestrel.stats.summary that a window of records gives.
WINDOW_STATISTICS = ("total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown", "calmar", "exposure",
                     "turnover")

_NS_PER_YEAR = 365.25 * 86_400 * 1_000_000_000


@dataclass
class Records:
    """The segment records of a sweep: each field an array of combinations x segments, and the
    time of every row (nanoseconds; None without a time column)."""

    fields: Dict[str, "numpy.ndarray"]
    times: Optional["numpy.ndarray"]

    @staticmethod
    def from_column(segments: pl.Series, times: Optional[pl.Series]) -> "Records":
        np = numpy()
        frame = segments.struct.unnest()
        count = frame.height
        fields = {}
        for name in frame.columns:
            values = frame[name].explode().to_numpy().astype(np.float64)
            fields[name] = values.reshape(count, -1) if count else values.reshape(0, 0)
        ns = None
        if times is not None:
            ns = times.cast(pl.Datetime("ns")).dt.epoch("ns").to_numpy().astype(np.float64)
        return Records(fields, ns)

    @property
    def combinations(self) -> int:
        return self.fields["values"].shape[0]


@dataclass
class Moments:
    """Count, mean and central moment sums (m2, m3, m4) of returns, and their squared shortfall
    below a level: arrays over combinations."""

    n: "numpy.ndarray"
    mean: "numpy.ndarray"
    m2: "numpy.ndarray"
    m3: "numpy.ndarray"
    m4: "numpy.ndarray"
    shortfall: "numpy.ndarray"

    def join(self, other: "Moments") -> "Moments":
        """The moments of both sets of returns (Pebay's pairwise update; an empty side leaves the
        other as it is)."""
        np = numpy()
        na, nb = self.n, other.n
        n = na + nb
        with np.errstate(invalid="ignore", divide="ignore"):
            d = np.where((na > 0) & (nb > 0), other.mean - self.mean, 0.0)
            safe = np.where(n > 0, n, 1.0)
            mean = np.where(na == 0, other.mean, np.where(nb == 0, self.mean, self.mean + d * nb / safe))
            m2 = self.m2 + other.m2 + d * d * na * nb / safe
            m3 = (self.m3 + other.m3 + d ** 3 * na * nb * (na - nb) / safe ** 2
                  + 3.0 * d * (na * other.m2 - nb * self.m2) / safe)
            m4 = (self.m4 + other.m4 + d ** 4 * na * nb * (na * na - na * nb + nb * nb) / safe ** 3
                  + 6.0 * d * d * (na * na * other.m2 + nb * nb * self.m2) / safe ** 2
                  + 4.0 * d * (na * other.m3 - nb * self.m3) / safe)
        return Moments(n, mean, m2, m3, m4, self.shortfall + other.shortfall)

    @staticmethod
    def single(r: "numpy.ndarray", present: "numpy.ndarray", level: float) -> "Moments":
        """One return per combination where ``present`` (none elsewhere)."""
        np = numpy()
        zero = np.zeros(r.shape)
        e = np.minimum(r - level, 0.0)
        return Moments(present.astype(np.float64), np.where(present, r, np.nan), zero, zero, zero,
                       np.where(present, e * e, 0.0))

    def sharpe(self) -> "numpy.ndarray":
        """The per-period Sharpe ratio of the returns themselves (mean over the standard deviation,
        ddof 1), NaN where undefined."""
        np = numpy()
        with np.errstate(invalid="ignore", divide="ignore"):
            sd = np.sqrt(self.m2 / (self.n - 1))
            return np.where((self.n >= 2) & (sd > 0), self.mean / sd, np.nan)

    def shape(self) -> "tuple[numpy.ndarray, numpy.ndarray]":
        """Skewness and (non-excess) kurtosis: the third and fourth central moments over the
        standard deviation (ddof 0) cubed and to the fourth."""
        np = numpy()
        with np.errstate(invalid="ignore", divide="ignore"):
            var = self.m2 / self.n
            ok = (self.n >= 1) & (var > 0)
            skew = np.where(ok, (self.m3 / self.n) / var ** 1.5, np.nan)
            kurt = np.where(ok, (self.m4 / self.n) / var ** 2, np.nan)
        return skew, kurt


class Windows:
    """Windows over one set of records: statistics of segments [a, b) for every combination."""

    def __init__(self, records: Records, *, periods_per_year: Optional[float], risk_free: float):
        self.f = records.fields
        self.times = records.times
        self.given = periods_per_year
        self.risk_free = risk_free
        np = numpy()
        # The level the records' shortfalls were taken below: known ahead of the windows unless
        # the years come from the time column with a risk-free rate.
        self.level = 0.0 if risk_free == 0.0 else (risk_free / periods_per_year if periods_per_year else np.nan)

    def _column(self, name: str, s: int) -> "numpy.ndarray":
        return self.f[name][:, s]

    def moments(self, a: int, b: int, lead_in: bool = False) -> Moments:
        """The moments of the returns within segments [a, b): each segment's own, and the return
        from the last value of one segment to the first of the next that has values; with
        ``lead_in``, also the return into segment a from the segment before it."""
        np = numpy()
        c = self.f["values"].shape[0]
        total = Moments(np.zeros(c), np.full(c, np.nan), np.zeros(c), np.zeros(c), np.zeros(c), np.zeros(c))
        last = np.full(c, np.nan)
        if lead_in and a > 0:
            last = np.where(self._column("values", a - 1) > 0, self._column("last", a - 1), np.nan)
        for s in range(a, b):
            has = self._column("values", s) > 0
            first = self._column("first", s)
            with np.errstate(invalid="ignore", divide="ignore"):
                r = first / last - 1.0
            joined = has & (last > 0)
            total = total.join(Moments.single(np.where(joined, r, 0.0), joined, self.level))
            own = Moments(*(self._column(name, s) for name in ("returns", "mean", "m2", "m3", "m4", "shortfall")))
            total = total.join(own)
            last = np.where(has, self._column("last", s), last)
        return total

    def _span_years(self, first_row: "numpy.ndarray", last_row: "numpy.ndarray") -> "numpy.ndarray":
        np = numpy()
        if self.times is None:
            return np.full(first_row.shape, np.nan)
        ok = ~np.isnan(first_row) & ~np.isnan(last_row)
        fr = np.where(ok, first_row, 0).astype(np.int64)
        lr = np.where(ok, last_row, 0).astype(np.int64)
        years = (self.times[lr] - self.times[fr]) / _NS_PER_YEAR
        return np.where(ok & (years > 0), years, np.nan)

    def statistics(self, a: int, b: int, names: Sequence[str] = WINDOW_STATISTICS) -> Dict[str, "numpy.ndarray"]:
        """The summary statistics ``names`` of segments [a, b), one value per combination (NaN:
        null)."""
        np = numpy()
        f = self.f
        seg = range(a, b)
        c = f["values"].shape[0]
        m = np.zeros(c)
        first = np.full(c, np.nan)
        last = np.full(c, np.nan)
        first_row = np.full(c, np.nan)
        last_row = np.full(c, np.nan)
        low = np.full(c, np.inf)
        peak = np.full(c, np.nan)
        worst = np.ones(c)
        held = np.zeros(c)
        exposed = np.zeros(c)
        traded = np.zeros(c)
        first_held_row = np.full(c, np.nan)
        last_held_row = np.full(c, np.nan)
        for s in seg:
            has = f["values"][:, s] > 0
            m += f["values"][:, s]
            first = np.where(np.isnan(first) & has, f["first"][:, s], first)
            first_row = np.where(np.isnan(first_row) & has, f["first_row"][:, s], first_row)
            last = np.where(has, f["last"][:, s], last)
            last_row = np.where(has, f["last_row"][:, s], last_row)
            low = np.where(has, np.minimum(low, f["low"][:, s]), low)
            with np.errstate(invalid="ignore", divide="ignore"):
                below_peak = np.where(np.isnan(peak), 1.0, f["low"][:, s] / peak)
            worst = np.where(has, np.minimum(worst, np.minimum(f["worst"][:, s], below_peak)), worst)
            peak = np.where(has, np.fmax(peak, f["high"][:, s]), peak)
            h = f["held"][:, s] > 0
            # The change into the window's first held segment comes from before the window.
            traded += np.where(h, f["traded"][:, s] - np.where(np.isnan(first_held_row), f["join"][:, s], 0.0), 0.0)
            first_held_row = np.where(np.isnan(first_held_row) & h, f["first_held_row"][:, s], first_held_row)
            last_held_row = np.where(h, f["last_held_row"][:, s], last_held_row)
            held += f["held"][:, s]
            exposed += f["exposed"][:, s]
        mo = self.moments(a, b)
        n = mo.n
        given = self.given
        out: Dict[str, "numpy.ndarray"] = {}
        nan = np.full(c, np.nan)
        with np.errstate(invalid="ignore", divide="ignore"):
            span = nan if given else self._span_years(first_row, last_row)
            years = np.where(n / given > 0, n / given, np.nan) if given else span
            per_year = np.full(c, float(given)) if given else n / years
            root = np.sqrt(per_year)
            growth_years = np.where((m - 1) / given > 0, (m - 1) / given, np.nan) if given else span
            growth = np.where((m > 0) & (first > 0), last / first, np.nan)
            out["total_return"] = growth - 1.0
            cagr = np.where(low <= 0, -1.0, growth ** (1.0 / growth_years) - 1.0)
            out["cagr"] = np.where(np.isnan(growth), np.nan, cagr)
            rf = np.zeros(c) if self.risk_free == 0.0 else self.risk_free / per_year
            sd = np.where(n >= 2, np.sqrt(mo.m2 / (n - 1)), np.nan)
            out["volatility"] = sd * root
            excess = mo.mean - rf
            out["sharpe"] = np.where(sd != 0, excess / sd, np.nan) * root
            downside = np.sqrt(mo.shortfall / n)
            out["sortino"] = np.where(downside != 0, excess / downside, np.nan) * root
            mdd = np.where((m > 0) & (first > 0), worst - 1.0, np.nan)
            out["max_drawdown"] = mdd
            out["calmar"] = np.where(mdd != 0, out["cagr"] / -mdd, np.nan)
            out["exposure"] = np.where(held > 0, exposed / held, np.nan)
            held_span = np.where(held > 0, self._span_years(first_held_row, last_held_row), np.nan)
            held_years = np.where((held - 1) / given > 0, (held - 1) / given, np.nan) if given else held_span
            out["turnover"] = traded / held_years
        return {name: out[name] for name in names}


def segment_of(cuts: List[int], row: int) -> int:
    """The segment that row ``row`` falls in, with the path cut at ``cuts`` (ascending)."""
    import bisect

    return bisect.bisect_right(cuts, row)
