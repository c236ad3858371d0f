"""Reference models of the expressions' rules, written once: the tests compare the library with
them, and the benchmarks compile them with numba to time the straightforward loop (so they use
only what numba compiles: numbers, math and NumPy arrays)."""

from __future__ import annotations


def powi(x: float, m: int) -> float:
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
