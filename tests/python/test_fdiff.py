"""fdiff end to end: exact values, the weights against SciPy's binomial coefficient, and the
full windows against NumPy's convolution."""

from __future__ import annotations

import numpy as np
import polars as pl
import pytest
from scipy.special import binom

import kestrel
from frames import same

NAN = float("nan")


def fd(values, d, window, ignore_na=None, min_periods=None, dtype=pl.Float64):
    frame = pl.DataFrame({"x": pl.Series(values, dtype=dtype)})
    expr = kestrel.fdiff("x", d=d, window=window, ignore_na=ignore_na, min_periods=min_periods)
    return frame.select(expr).get_column("x").to_list()


@pytest.mark.parametrize(
    "values, d, window, ignore_na, min_periods, expected",
    [
        ([1.0, 2.0, 3.0, 4.0], 0.5, 3, None, None, [1.0, 1.5, 1.875, 2.25]),
        ([1.0, 2.0, 3.0, 4.0], 0.5, 3, False, None, [1.0, 1.5, 1.875, 2.25]),
        # Nulls closed up: at row 2 the values 1 and 3 take the weights -0.5 and 1.
        ([1.0, None, 3.0, 4.0], 0.5, 3, None, None, [1.0, 1.0, 2.5, 2.5]),
        ([1.0, None, 3.0, 4.0], 0.5, 3, True, 3, [NAN, NAN, NAN, NAN]),
        ([1.0, None, 3.0, 4.0], 0.5, 3, False, None, [1.0, NAN, NAN, NAN]),
        ([3.0, 5.0, 4.0, 10.0], 1.0, 2, None, None, [3.0, 2.0, -1.0, 6.0]),
        ([3.0, -5.0, 4.5], 0.0, 3, None, None, [3.0, -5.0, 4.5]),
        ([3.0, 5.0, 4.0], -1.0, 2, None, None, [NAN, NAN, NAN]),
        ([3.0, 5.0, 4.0], -1.0, 2, False, None, [NAN, NAN, NAN]),
        # With min_periods 0 a window without valid values is the empty sum.
        ([None, None, 2.0], 0.5, 2, None, 0, [0.0, 0.0, 2.0]),
        # C(d, k) as one numerator over one denominator, the numerator's factors (d - k) + j:
        # C(0.4, 1) is exactly 0.4, and C(0.3, 3) is not the product of the quotients, 0.05949999999999998.
        ([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], 0.4, 4, False, None,
         [0.0, 0.0, 0.0, 1.0, -0.4, -0.12, -0.064]),
        ([0.0, 0.0, 1.0, 0.0, 0.0, 0.0], 0.3, 4, False, None,
         [0.0, 0.0, 1.0, -0.30000000000000004, -0.10500000000000001, -0.05949999999999999]),
        ([0.0, 0.0, 1.0, 0.0, 0.0], 0.5, 3, False, None, [0.0, 0.0, 1.0, -0.5, -0.125]),
    ],
    ids=["d-0.5", "d-0.5-nulls-kept", "nulls-skipped", "min-periods", "nulls-kept", "first-difference", "identity",
         "negative-integer-d", "negative-integer-d-kept", "empty-sum", "weights-0.4", "weights-0.3", "weights-0.5"],
)
def test_values(values, d, window, ignore_na, min_periods, expected):
    same(fd(values, d, window, ignore_na, min_periods), expected)


@pytest.mark.parametrize("dtype", [pl.Int32, pl.Int64, pl.Float32])
def test_integer_and_float32_inputs(dtype):
    assert fd([1, 2, 3, 4], 0.5, 3, dtype=dtype) == [1.0, 1.5, 1.875, 2.25]


@pytest.mark.parametrize("d", [0.4, 0.75, 1.5, -0.3, 3.0])
def test_weights_agree_with_scipy_binom(d):
    # A unit impulse at the first row reads the weights out: row t holds (-1)^t C(d, t).
    m = 60
    got = np.array(fd([1.0] + [0.0] * (m - 1), d, m, ignore_na=False))
    k = np.arange(m)
    want = (-1.0) ** k * binom(d, k)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("window", [3, 50, 700])
def test_full_windows_agree_with_numpy_convolve(window):
    rng = np.random.default_rng(window)
    x = np.cumsum(rng.standard_normal(5000)) + 50.0
    d = 0.45
    weights = np.array(fd([1.0] + [0.0] * (window - 1), d, window, ignore_na=False))  # newest first
    want = np.convolve(x, weights, mode="valid")
    for ignore_na in (True, False):
        got = np.array(fd(list(x), d, window, ignore_na=ignore_na)[window - 1:], dtype=np.float64)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)
