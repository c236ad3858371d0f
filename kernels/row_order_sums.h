// Sums of a column's values and of their squares, added one row after another in row order, the
// way a plain loop adds them, but several rows per step.
//
// A plain running sum s = ((v0 + v1) + v2) + ... waits for each addition before the next: one
// floating-point addition's latency per row, some three times the time it takes to read the
// row. Its rounding depends on the order, so the rows cannot simply be summed in parallel lanes.
// But while the running sum stays inside one binade (|s| in [2^e, 2^(e+1)), where doubles are
// the multiples of u = 2^(e-52)), every step rounds s + v to a multiple of u; s already is one,
// so s + v rounds to s plus v rounded to a multiple of u, unless v lies exactly half way between
// two (then the tie goes to the even multiple of the sum, which depends on s). Rows whose values
// are first rounded to multiples of u therefore add up exactly in any order, and s plus their
// total is the plain loop's result. A block of rows takes that path when the range its partial
// sums cover provably keeps the running sum inside the binade and none of its values is a tie;
// any other block (the sum near a power of two or near zero, a NaN, an infinity) is added row by
// row.
#pragma once

#include <cstdint>

namespace kestrel {

// s1 = sum of the values, s2 = sum of their squares (each v * v rounded once, then added).
struct RowOrderSums {
  double s1 = 0.0;
  double s2 = 0.0;
};

// Adds values[0], ..., values[n - 1] to sums.s1 and their squares to sums.s2, in that order:
// the same doubles as `for (i) { s1 += v[i]; s2 += v[i] * v[i]; }`. With `valid` (bit i of the
// bytes from valid[0] for row i), a row whose bit is clear adds +0.0 instead, which is skipping
// it: a sum that starts at +0.0 is never -0.0, and s + 0.0 is s for every other s.
void add_in_row_order(RowOrderSums& sums, const double* values, const uint8_t* valid, int64_t n);

// Either sum alone, the same doubles as add_in_row_order gives it: two threads can take one
// each, reading the same rows at about the same time.
void add_values_in_row_order(double& s1, const double* values, const uint8_t* valid, int64_t n);
void add_squares_in_row_order(double& s2, const double* values, const uint8_t* valid, int64_t n);

}  // namespace kestrel
