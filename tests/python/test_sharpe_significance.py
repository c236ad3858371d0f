"""The probabilistic and deflated Sharpe ratios of kestrel.stats against SciPy: the normal
distribution's pieces, a NumPy/SciPy computation of the ratios written out below, the published
worked example, real prices per group, and the cases where the ratio is undefined."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from scipy import special
from scipy import stats as sps

from kestrel import stats

DATA = Path(__file__).resolve().parents[2] / "data"
EULER_GAMMA = 0.5772156649015329


# ---------------------------------------------------------------------------------------------
# The model, from the definitions


def model_returns(equity):
    """r_t = E_t / E_(t-1) - 1 between consecutive valid values whose earlier one is above 0."""
    v = np.array([x for x in equity if x is not None], dtype=float)
    prev, cur = v[:-1], v[1:]
    return cur[prev > 0] / prev[prev > 0] - 1.0


def model_benchmark(trials, trial_variance):
    if trials == 1:
        return 0.0
    return math.sqrt(trial_variance) * ((1 - EULER_GAMMA) * sps.norm.isf(1.0 / trials)
                                        + EULER_GAMMA * sps.norm.isf(1.0 / (trials * math.e)))


def model_psr(r, benchmark=0.0):
    """PSR by SciPy's moments and normal distribution; None where it is undefined."""
    if len(r) < 2 or np.std(r, ddof=1) == 0:
        return None
    sr = np.mean(r) / np.std(r, ddof=1)
    g3, g4 = sps.skew(r), sps.kurtosis(r, fisher=False)
    variance = 1 - g3 * sr + (g4 - 1) / 4 * sr**2
    return float(sps.norm.cdf((sr - benchmark) * math.sqrt(len(r) - 1) / math.sqrt(variance)))


def close(got, want):
    if want is None:
        return got is None
    # The ratio lies in (0, 1): its distance to the nearer end carries the digits that matter.
    return got is not None and got == pytest.approx(want, rel=1e-11) and 1 - got == pytest.approx(1 - want, rel=1e-10)


# ---------------------------------------------------------------------------------------------
# The normal distribution, without SciPy


def test_erfc_expression_is_good_to_a_few_ulps():
    x = np.concatenate([np.linspace(-6.0, 26.5, 300_001), np.logspace(-300, 0, 1000), -np.logspace(-300, 0, 1000)])
    got = pl.DataFrame({"x": x}).select(stats._erfc(pl.col("x"))).to_series().to_numpy()
    want = np.array([math.erfc(v) for v in x])
    assert (np.abs(got - want) / want).max() < 2e-15


def test_normal_cdf_expression_matches_scipy():
    z = np.concatenate([np.linspace(-37.0, 9.0, 200_001), [-1e-300, 0.0, 1e-300, 1e-8, -1e-8]])
    got = pl.DataFrame({"z": z}).select(stats._norm_cdf_expr(pl.col("z"))).to_series().to_numpy()
    want = special.ndtr(z)
    relative = np.abs(got - want) / want
    # The argument's scaling by 1/sqrt(2) rounds, which in the far tail moves Phi by z^2 ulps.
    assert relative[np.abs(z) <= 8].max() < 5e-15
    assert relative.max() < 1e-13
    special_values = pl.DataFrame({"z": [None, math.nan, math.inf, -math.inf, -40.0]}, schema={"z": pl.Float64})
    got = special_values.select(stats._norm_cdf_expr(pl.col("z"))).to_series().to_list()
    assert got[0] is None and math.isnan(got[1]) and got[2:] == [1.0, 0.0, 0.0]


def test_normal_quantile_matches_scipy():
    p = np.concatenate([np.logspace(-300, -1, 3000), np.linspace(0.1, 0.9, 801), 1 - np.logspace(-16, -1, 300)])
    got = np.array([stats._norm_ppf(x) for x in p])
    want = sps.norm.ppf(p)
    error, near_zero = np.abs(got - want), np.abs(want) < 0.1
    # Near the median p itself, rounded to a double, fixes the quantile only to ~1e-16.
    assert error[near_zero].max() < 2e-16
    assert (error[~near_zero] / np.abs(want[~near_zero])).max() < 2e-15


@pytest.mark.parametrize("trials", [1, 2, 3, 10, 100, 1000, 10**6, 10**12, 10**18])
def test_expected_max_sharpe_matches_scipy(trials):
    for variance in (0.0, 1.0, 0.5 / 250):
        assert stats.expected_max_sharpe(trials, variance) == pytest.approx(
            model_benchmark(trials, variance), rel=1e-14, abs=0.0)


def test_expected_max_sharpe_is_near_the_simulated_best_of_n():
    # The formula approximates E[max of N standard normals]; a simulation checks its sense.
    # It runs 2.3% high at N = 10, 0.4% at N = 1000.
    rng = np.random.default_rng(7)
    for trials in (10, 100, 1000):
        simulated = rng.standard_normal((4000, trials)).max(axis=1).mean()
        assert stats.expected_max_sharpe(trials, 4.0) == pytest.approx(2 * simulated, rel=0.04)


# ---------------------------------------------------------------------------------------------
# The plain-number functions


def test_published_example():
    # An annual Sharpe ratio of 2.5 over five years of daily returns (skew -3, kurtosis 10),
    # the best of 100 trials whose annual ratios vary with variance 0.5.
    sharpe, variance = 2.5 / math.sqrt(250), 0.5 / 250
    assert round(stats.expected_max_sharpe(100, variance), 4) == 0.1132
    assert round(stats.deflated_sharpe_from(sharpe, 1250, -3.0, 10.0, 100, variance), 4) == 0.9004


def test_from_moments_matches_scipy():
    rng = np.random.default_rng(11)
    for _ in range(200):
        sharpe, periods = rng.normal(0.05, 0.1), int(rng.integers(2, 5000))
        skew = rng.normal(0.0, 1.5)
        kurtosis = 1 + skew**2 + rng.exponential(5.0)
        benchmark, trials, variance = rng.normal(0.0, 0.05), int(rng.integers(1, 10_000)), rng.exponential(0.01)
        z = (sharpe - benchmark) * math.sqrt(periods - 1) / math.sqrt(1 - skew * sharpe + (kurtosis - 1) / 4 * sharpe**2)
        assert close(stats.probabilistic_sharpe_from(sharpe, periods, skew, kurtosis, benchmark), sps.norm.cdf(z))
        deflated = stats.deflated_sharpe_from(sharpe, periods, skew, kurtosis, trials, variance)
        want = stats.probabilistic_sharpe_from(sharpe, periods, skew, kurtosis, model_benchmark(trials, variance))
        assert deflated == pytest.approx(want, rel=1e-12, abs=1e-15)


# ---------------------------------------------------------------------------------------------
# The expressions


def _prices(name, column):
    return pl.read_csv(DATA / name, try_parse_dates=True).get_column(column).to_list()


CASES = {
    "orcl daily": _prices("orcl-1995-2014.csv", "Close"),
    "orcl last year": _prices("orcl-1995-2014.csv", "Close")[-252:],
    "index future 5 min": _prices("index-future-2006-5min.csv", "Close"),
    "nulls between values": [None, 100.0, None, 110.0, 90.0, None, 95.0, 101.0, None],
    # returns only from a base above zero: 50 -> -20 and -20 -> 10 have none
    "below zero and back": [100.0, 50.0, -20.0, 10.0, 30.0, 33.0, 31.0],
    "blown up to zero": [100.0, 120.0, 60.0, 90.0, 0.0, 0.0, 0.0],
    "two returns": [100.0, 103.0, 102.0],
    # undefined: fewer than two returns, or a zero deviation
    "one return": [100.0, 103.0],
    "one row": [100.0],
    "no valid row": [None, None],
    "flat": [250.0] * 6,
    "constant growth": [100.0 * 2.0**k for k in range(6)],
    "zero and after": [0.0, 10.0, 20.0],
}

# (keywords of the expression, the benchmark of the model; not named "benchmark", which
# pytest-benchmark takes for its fixture)
BENCHMARKS = {
    "probabilistic": (dict(), 0.0),
    "probabilistic, benchmark": (dict(benchmark=0.03), 0.03),
    "probabilistic, negative benchmark": (dict(benchmark=-0.02), -0.02),
    "deflated": (dict(trials=50, trial_variance=1e-4), model_benchmark(50, 1e-4)),
    "deflated, one trial": (dict(trials=1, trial_variance=0.3), 0.0),
}


def expression(keywords):
    if "trials" in keywords:
        return stats.deflated_sharpe("equity", **keywords)
    return stats.probabilistic_sharpe("equity", **keywords)


@pytest.mark.parametrize("keywords, bar", BENCHMARKS.values(), ids=BENCHMARKS.keys())
@pytest.mark.parametrize("case", CASES)
def test_matches_scipy_eagerly_and_lazily(case, keywords, bar):
    df = pl.DataFrame({"equity": CASES[case]}, schema={"equity": pl.Float64})
    want = model_psr(model_returns(CASES[case]), bar)
    for got in (df.select(expression(keywords)).item(), df.lazy().select(expression(keywords)).collect().item()):
        assert close(got, want), (got, want)


def test_names_and_type():
    df = pl.DataFrame({"equity": [100.0, 101.0, 100.5, 102.0]})
    got = df.select(stats.probabilistic_sharpe(pl.col("equity") * 2), stats.deflated_sharpe("equity", trials=3,
                                                                                          trial_variance=0.1))
    assert got.schema == {"probabilistic_sharpe": pl.Float64, "deflated_sharpe": pl.Float64}


def test_agrees_with_the_plain_number_function_on_the_data_moments():
    r = model_returns(CASES["orcl daily"])
    sharpe, skew, kurtosis = np.mean(r) / np.std(r, ddof=1), sps.skew(r), sps.kurtosis(r, fisher=False)
    df = pl.DataFrame({"equity": CASES["orcl daily"]})
    for trials in (1, 10, 1000):
        got = df.select(stats.deflated_sharpe("equity", trials=trials, trial_variance=2e-4)).item()
        assert close(got, stats.deflated_sharpe_from(sharpe, len(r), skew, kurtosis, trials, 2e-4))


def test_a_nan_equity_value_gives_nan_as_sharpe_does():
    df = pl.DataFrame({"equity": [100.0, math.nan, 101.0, 102.0, 101.5]})
    assert math.isnan(df.select(stats.probabilistic_sharpe("equity")).item())


def _grouped():
    """Every case in one frame, keyed by name, in an order unrelated to the keys."""
    parts = [pl.DataFrame({"case": case, "equity": CASES[case]}, schema={"case": pl.String, "equity": pl.Float64})
             for case in reversed(CASES) if CASES[case]]
    return pl.concat(parts)


@pytest.mark.parametrize("keywords", [k for k, _ in BENCHMARKS.values()], ids=BENCHMARKS.keys())
def test_per_group_is_bit_for_bit_the_group_alone(keywords):
    df, e = _grouped(), expression(keywords)
    alone = {case: part.select(e).item() for (case,), part in df.partition_by("case", as_dict=True).items()}
    got = df.group_by("case").agg(e)
    assert dict(got.iter_rows()) == alone
    assert dict(df.lazy().group_by("case").agg(e).collect().iter_rows()) == alone
    # Data in several chunks, and on several threads, gives the same bits.
    chunked = pl.concat([df.slice(k, 97) for k in range(0, df.height, 97)], rechunk=False)
    assert chunked.n_chunks() > 1
    assert dict(chunked.group_by("case").agg(e).iter_rows()) == alone
    try:
        over = df.select("case", e.over("case"))
    except pl.exceptions.InvalidOperationError as error:
        if "implode" not in str(error):
            raise
        pytest.skip("this Polars cannot take a window over an imploded column")
    assert all(value == alone[case] or (value is None and alone[case] is None) for case, value in over.iter_rows())


def test_two_returns_have_no_skew_and_kurtosis_one():
    # With two returns g3 = 0 and g4 = 1, so PSR = Phi(SR): a hand check of the formula.
    df = pl.DataFrame({"equity": [100.0, 103.0, 102.0]})
    r = np.array([0.03, 102.0 / 103.0 - 1.0])
    assert df.select(stats.probabilistic_sharpe("equity")).item() == pytest.approx(
        special.ndtr(r.mean() / r.std(ddof=1)), rel=1e-14)


# ---------------------------------------------------------------------------------------------
# Keywords and arguments

BAD = [
    (lambda: stats.probabilistic_sharpe("e", benchmark=math.nan), ValueError, "benchmark must be finite"),
    (lambda: stats.probabilistic_sharpe("e", benchmark="0.1"), TypeError, "benchmark must be a number"),
    (lambda: stats.deflated_sharpe("e", trials=0, trial_variance=0.1), ValueError,
     "trials must be a whole number of at least 1, got 0"),
    (lambda: stats.deflated_sharpe("e", trials=12.5, trial_variance=0.1), ValueError,
     "trials must be a whole number of at least 1, got 12.5"),
    (lambda: stats.deflated_sharpe("e", trials=math.inf, trial_variance=0.1), ValueError, "trials must be a whole"),
    (lambda: stats.deflated_sharpe("e", trials=True, trial_variance=0.1), TypeError, "trials must be a whole number"),
    (lambda: stats.deflated_sharpe("e", trials=10, trial_variance=-0.1), ValueError,
     "trial_variance must be at least 0, got -0.1"),
    (lambda: stats.deflated_sharpe("e", trials=10, trial_variance=math.inf), ValueError,
     "trial_variance must be finite"),
    (lambda: stats.expected_max_sharpe(-3, 0.1), ValueError, "trials must be a whole number of at least 1"),
    (lambda: stats.probabilistic_sharpe_from(0.1, 1, 0.0, 3.0), ValueError,
     "periods must be a whole number of at least 2, got 1"),
    (lambda: stats.probabilistic_sharpe_from(math.nan, 100, 0.0, 3.0), ValueError, "sharpe must be finite"),
    # an excess kurtosis passed for a non-excess one
    (lambda: stats.probabilistic_sharpe_from(0.1, 100, 0.5, 0.2), ValueError,
     r"kurtosis must be at least 1 \+ skew\^2 = 1.25 \(it is non-excess: a normal's is 3\), got 0.2"),
    (lambda: stats.deflated_sharpe_from(0.1, 100, 0.0, 3.0, 0, 0.1), ValueError, "trials must be a whole number"),
]


@pytest.mark.parametrize("call, error, message", BAD)
def test_bad_arguments_are_errors_naming_them(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_numpy_and_whole_float_numbers_are_numbers():
    got = stats.deflated_sharpe_from(np.float64(0.1), np.int64(500), np.float32(-0.5), 4.0, 20.0, np.float64(0.01))
    assert got == stats.deflated_sharpe_from(0.1, 500, -0.5, 4.0, 20, 0.01)
    pl.DataFrame({"e": [1.0, 2.0]}).select(stats.deflated_sharpe("e", trials=np.int32(5), trial_variance=0.0))


def test_variance_term_of_zero_is_an_error():
    # kurtosis 1 + skew^2 (two values) and SR = 2 / skew: the estimate's variance term is 0.
    with pytest.raises(ValueError, match="variance term"):
        stats.probabilistic_sharpe_from(1.0, 100, 2.0, 5.0)
