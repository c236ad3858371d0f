// Fixed-window fractional differencing: each result is the weighted sum of the window's values
// with the weights of (1 - B)^d truncated to the window, the newest value weighing 1.
//
// Every result is a sum accumulated from the oldest to the newest term. The rows are computed a
// tile at a time with the loops exchanged (for each weight, for each row of the tile), which
// adds the same terms to each row in the same order, so the results are the same doubles as a
// row-by-row sum while the inner loop runs over independent rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kernels/binom.h"
#include "kernels/row_runs.h"
#include "kernels/window.h"
#include "core/result.h"
#include "core/views.h"

namespace kestrel {

namespace fdiff_detail {

constexpr int64_t kTileRows = 512;

// The rows of a tile and the rows before it that their windows reach, values as doubles (a null
// stored as NaN) with their validity.
struct Tile {
  int64_t first;  // rows [first, last) get their results from this tile
  int64_t last;
  int64_t base;   // values[r - base] is row r, for base <= r < last
  const double* values;
  const uint8_t* valid;

  double value(int64_t row) const { return values[row - base]; }
  bool is_valid(int64_t row) const { return valid[row - base] != 0; }
};

// Reads the column tile by tile; each tile also holds the `history` rows before its first.
template <class T, class OnTile>
void for_each_tile(const NumericView<T>& view, int64_t history, OnTile&& on_tile) {
  const int64_t length = view.length;
  const std::size_t capacity = static_cast<std::size_t>(history + std::min(kTileRows, length));
  std::vector<double> values(capacity);
  std::vector<uint8_t> valid(capacity);
  RowRuns<T> reader(view);
  int64_t base = 0;
  int64_t end = 0;
  for (int64_t first = 0; first < length; first += kTileRows) {
    const int64_t last = std::min(length, first + kTileRows);
    const int64_t start = std::max<int64_t>(0, first - history);
    const std::size_t keep = static_cast<std::size_t>(end - start);
    const std::size_t drop = static_cast<std::size_t>(start - base);
    std::memmove(values.data(), values.data() + drop, keep * sizeof(double));
    std::memmove(valid.data(), valid.data() + drop, keep);
    std::size_t at = keep;
    reader.read(last - first, [&](const PrimitiveChunk<T>& c, int64_t from, int64_t count) {
      if (c.validity == nullptr) {
        std::copy_n(c.values + from, count, values.data() + at);  // converting to double
        std::fill_n(valid.data() + at, count, uint8_t{1});
        at += static_cast<std::size_t>(count);
        return;
      }
      for (int64_t k = 0; k < count; ++k, ++at) {
        const bool ok = c.valid(from + k);
        values[at] = ok ? static_cast<double>(c.values[from + k]) : std::numeric_limits<double>::quiet_NaN();
        valid[at] = ok ? 1 : 0;
      }
    });
    base = start;
    end = last;
    on_tile(Tile{first, last, base, values.data(), valid.data()});
  }
}

// For every row t of the tile, the sum over its min(t + 1, m) newest rows of weight times value,
// with the last of the m weights on row t: acc[t - first]. Each sum starts at 0.0 and adds its
// terms oldest first (kernels/fdiff.cpp).
void weighted_sums(const std::vector<double>& weights, const Tile& tile, double* __restrict acc);

}  // namespace fdiff_detail

// Fractional differencing over the valid values of each window, nulls closed up: the newest valid
// value weighs 1, the valid value before it -d, however far apart they lie. A full window
// (`window` valid values) always has a result; otherwise at least min_periods valid values
// (default window / 2, capped at the window) are needed; no valid value at all sums to 0.0.
template <class T>
Column fdiff(const NumericView<T>& view, uint64_t window, std::optional<uint64_t> min_periods, double d,
                    std::string name) {
  using namespace fdiff_detail;
  const int64_t length = view.length;
  // No window holds more than the column: the weights of longer windows are never used.
  const int64_t m = window_rows(window, length);
  const uint64_t min_valid = effective_min_periods(window, min_periods);
  Float64Result out(length);
  if (length == 0) return out.finish(std::move(name));
  const std::vector<double> weights = fdiff_coef(static_cast<uint64_t>(m), d);
  std::vector<double> acc(static_cast<std::size_t>(kTileRows));
  uint64_t n = 0;  // valid rows in the window
  for_each_tile(view, m - 1, [&](const Tile& tile) {
    weighted_sums(weights, tile, acc.data());
    for (int64_t t = tile.first; t < tile.last; ++t) {
      if (tile.is_valid(t)) ++n;
      const int64_t oldest = std::max<int64_t>(0, t - m + 1);
      const uint64_t rows = static_cast<uint64_t>(t - oldest + 1);
      if (n == window || (n >= min_valid && n == rows)) {
        out.push(acc[static_cast<std::size_t>(t - tile.first)]);  // no null in the window
      } else if (n >= min_valid) {
        // Close up the nulls: the valid values take the last n weights, oldest first.
        const double* w = weights.data() + (m - static_cast<int64_t>(n));
        double sum = 0.0;
        for (int64_t r = oldest; r <= t; ++r) {
          if (tile.is_valid(r)) sum += *w++ * tile.value(r);
        }
        out.push(sum);
      } else {
        out.push_null();
      }
      if (static_cast<uint64_t>(t) + 1 >= window && tile.is_valid(t - m + 1)) --n;
    }
  });
  return out.finish(std::move(name));
}

// Fractional differencing over every row of the window: a null counts as NaN, so any null in the
// window makes the result null. Every row has a result; the first window - 1 rows take the last
// weights of the vector, so the newest value weighs 1 there too.
template <class T>
Column fdiff_every_row(const NumericView<T>& view, uint64_t window, double d, std::string name) {
  using namespace fdiff_detail;
  const int64_t length = view.length;
  const int64_t m = window_rows(window, length);
  Float64Result out(length);
  if (length == 0) return out.finish(std::move(name));
  const std::vector<double> weights = fdiff_coef(static_cast<uint64_t>(m), d);
  std::vector<double> acc(static_cast<std::size_t>(kTileRows));
  for_each_tile(view, m - 1, [&](const Tile& tile) {
    weighted_sums(weights, tile, acc.data());
    for (int64_t t = tile.first; t < tile.last; ++t) out.push(acc[static_cast<std::size_t>(t - tile.first)]);
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
