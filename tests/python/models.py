"""Reference models of the expressions' rules, written once: the tests compare the library with
them as plain Python, and the benchmarks compile them with numba to time the straightforward loop
(so they use only what numba compiles: numbers, math and NumPy arrays).

`rules(compile)` builds the set, each model passed through `compile` and calling the others as
they were built: `rules()` is plain Python, `rules(numba.njit)` is compiled."""

from __future__ import annotations

import math
from types import SimpleNamespace

import numpy as np


def rules(compile=lambda fn: fn) -> SimpleNamespace:
    @compile
    def powi(x, m):
        """Integer power by repeated squaring, lowest bit first (Python's ** rounds differently)."""
        n = -m if m < 0 else m
        y = x if n & 1 else 1.0
        n >>= 1
        while n:
            x = x * x
            if n & 1:
                y = y * x
            n >>= 1
        return 1.0 / y if m < 0 else y

    @compile
    def tick_up_prob(a, b, degree):
        """p(a, b) of the queue model by the midpoint rule, term by term in its fixed order."""
        v = math.pi / degree
        total = -0.0
        for k in range(degree):
            theta = v * (k + 0.5)
            c = math.cos(theta)
            g = 2.0 - c - math.sqrt((2.0 - c) * (2.0 - c) - 1.0)
            total += math.cos(theta / 2.0) * (math.sin(b * theta) * powi(g, a)) / math.sin(theta / 2.0)
        return (v * total) * 0.3183098861837907

    return SimpleNamespace(powi=powi, tick_up_prob=tick_up_prob)


PLAIN = rules()
powi = PLAIN.powi


def half_life(x, min_periods=None):
    """The half-life search with NumPy's correlation (NaN for a flat side or too few pairs), on a
    Float64 array with NaN for a null."""
    n = len(x)
    need = max(n // 2 if min_periods is None else min_periods, 2)

    def rho(g):
        if g >= n:
            return math.nan
        a, b = x[g:], x[:-g]
        ok = ~(np.isnan(a) | np.isnan(b))
        a, b = a[ok], b[ok]
        if len(a) < need or a.var() <= 1e-14 or b.var() <= 1e-14:
            return math.nan
        return np.corrcoef(a, b)[0, 1]

    lo, g = 0, 1
    while True:
        r = rho(g)
        if not r > 0.5:
            hi = g
            break
        lo, g = g, g * 2
    hi = min(n - 1, hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        r = rho(mid)
        if r < 0.5:
            hi = mid
        elif r > 0.5:
            lo = mid
        else:
            return mid
    return hi
