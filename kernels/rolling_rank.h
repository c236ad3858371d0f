// Rolling rank: the rank of each row's value among the valid values of the window ending there,
// ties sharing their average rank.
//
// Values are compared in the column's own type (Int64 exactly, not through doubles). A NaN is
// a valid value that counts in n but compares neither less than nor equal to anything, so its
// own rank is 1 and it never moves another value's rank.
//
// Instead of rescanning the window at every row (O(w) per row), the column is cut into blocks of
// at least w rows. The values a block can see (its own rows and the w - 1 before it) are kept in
// order (the block's own rows sorted, then merged with the rows kept from the block before) and
// numbered by distinct value; a Fenwick tree over those numbers holds the window's values, so
// each row costs O(log w), the sorting O(log w) amortised. All counts are exact integers, so
// the ranks are the same doubles the rescan gives.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/row_runs.h"
#include "kernels/window.h"
#include "core/error.h"
#include "core/result.h"
#include "core/views.h"

namespace kestrel {

namespace rank_detail {

// Counts per value number with prefix sums, over numbers 0 .. size - 1.
class CountTree {
 public:
  explicit CountTree(std::size_t capacity) : tree_(capacity + 1), counts_(capacity) {}

  // Starts over with `size` numbers, all counts zero.
  void reset(uint32_t size) {
    size_ = size;
    std::fill_n(counts_.begin(), size, 0u);
  }
  // Adds to a count before build(); linear-time construction afterwards.
  void preload(uint32_t number) { ++counts_[number]; }
  void build() {
    std::copy_n(counts_.begin(), size_, tree_.begin() + 1);
    for (uint32_t i = 1; i <= size_; ++i) {
      const uint32_t parent = i + (i & (0u - i));
      if (parent <= size_) tree_[parent] += tree_[i];
    }
  }

  void insert(uint32_t number) { change(number, 1u); }
  void erase(uint32_t number) { change(number, ~0u); }  // -1 modulo 2^32

  uint32_t count(uint32_t number) const { return counts_[number]; }
  // Sum of the counts of the numbers below `number`.
  uint32_t below(uint32_t number) const {
    uint32_t sum = 0;
    for (uint32_t i = number; i > 0; i &= i - 1) sum += tree_[i];
    return sum;
  }

 private:
  void change(uint32_t number, uint32_t delta) {
    counts_[number] += delta;
    for (uint32_t i = number + 1; i <= size_; i += i & (0u - i)) tree_[i] += delta;
  }

  std::vector<uint32_t> tree_;  // 1-based Fenwick tree
  std::vector<uint32_t> counts_;
  uint32_t size_ = 0;
};

template <class T>
bool is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    return false;
  }
}

// An unsigned key that orders like the value: a < b exactly when key(a) < key(b), and equal
// values (-0.0 and 0.0 included) have equal keys. Not for NaN, which has no place in the order.
template <class T>
auto order_key(T v) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<uint32_t>(v) ^ 0x80000000u;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  } else {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr Bits sign = Bits{1} << (8 * sizeof(T) - 1);
    const Bits bits = std::bit_cast<Bits>(v == T(0) ? T(0) : v);  // -0.0 as 0.0
    return (bits & sign) ? static_cast<Bits>(~bits) : static_cast<Bits>(bits | sign);
  }
}

// A comparable value of the span by its key, and its position in the span.
template <class K>
struct Keyed {
  K key;
  uint32_t at;
};

// Sorts by key: least significant byte first, one stable counting pass per byte, skipping a byte
// that is the same in every key.
template <class K>
void radix_sort(std::vector<Keyed<K>>& items, std::vector<Keyed<K>>& scratch) {
  constexpr int kBytes = sizeof(K);
  if (items.size() < 2) return;
  std::array<std::array<uint32_t, 256>, kBytes> counts{};
  for (const Keyed<K>& item : items) {
    for (int b = 0; b < kBytes; ++b) ++counts[b][(item.key >> (8 * b)) & 0xFF];
  }
  scratch.resize(items.size());
  for (int b = 0; b < kBytes; ++b) {
    std::array<uint32_t, 256>& slot = counts[b];
    if (slot[(items[0].key >> (8 * b)) & 0xFF] == items.size()) continue;
    uint32_t sum = 0;
    for (uint32_t& c : slot) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (const Keyed<K>& item : items) scratch[slot[(item.key >> (8 * b)) & 0xFF]++] = item;
    items.swap(scratch);
  }
}

// Merges two runs sorted by key into `out` (sized to hold both).
template <class K>
void merge_by_key(const std::vector<Keyed<K>>& a, const std::vector<Keyed<K>>& b, std::vector<Keyed<K>>& out) {
  std::size_t i = 0, j = 0, k = 0;
  while (i < a.size() && j < b.size()) {
    const bool from_b = b[j].key < a[i].key;
    out[k++] = from_b ? b[j] : a[i];
    j += from_b;
    i += !from_b;
  }
  while (i < a.size()) out[k++] = a[i++];
  while (j < b.size()) out[k++] = b[j++];
}

}  // namespace rank_detail

// Rolling rank. The window is first shortened to the column length w; min_periods defaults to
// w / 2 and a given value is used as it stands (above w, no row gets a rank).
template <class T>
Column rolling_rank(const NumericView<T>& view, uint64_t window, std::optional<uint64_t> min_periods, bool pct,
                   bool rev, std::string name) {
  using namespace rank_detail;
  const int64_t length = view.length;
  const int64_t w = window_rows(window, length);
  Float64Result out(length);
  if (length == 0) return out.finish(std::move(name));

  const uint64_t min_valid = min_periods ? *min_periods : static_cast<uint64_t>(w) / 2;
  // Blocks of 2w rows keep the sorting and merging amortised; a floor keeps tiny windows from
  // paying the per-block setup every few rows.
  const int64_t block = std::max<int64_t>(2 * w, 256);
  const std::size_t capacity = static_cast<std::size_t>(std::min(block, length) + w - 1);

  // What each row of the span is: its value's number, or one of these.
  constexpr uint32_t kNull = ~0u;
  constexpr uint32_t kNaN = ~0u - 1;
  ensure(capacity < kNaN, "rolling rank: window too long to number its values");

  using Item = Keyed<decltype(order_key(T{}))>;
  std::vector<T> values(static_cast<std::size_t>(std::min(block, length)));
  std::vector<uint8_t> valid(values.size());
  std::vector<uint32_t> number(capacity);
  // The span's comparable values in order, and the block's new ones sorted before merging in.
  std::vector<Item> sorted, fresh, merged;
  sorted.reserve(capacity);
  fresh.reserve(capacity);
  merged.reserve(capacity);
  CountTree tree(capacity);
  RowRuns<T> reader(view);

  // number[] holds rows [span_start, span_end) of the column.
  int64_t span_start = 0;
  int64_t span_end = 0;
  uint64_t n = 0;  // valid values in the current window, NaN included

  for (int64_t first = 0; first < length; first += block) {
    const int64_t last = std::min(length, first + block);
    // Rows first - w + 1 .. first - 1 are still in the window of the block's first row.
    const int64_t start = std::max<int64_t>(0, first - (w - 1));
    const std::size_t keep = static_cast<std::size_t>(span_end - start);
    const std::size_t drop = static_cast<std::size_t>(start - span_start);
    std::memmove(number.data(), number.data() + drop, keep * sizeof(uint32_t));
    const std::size_t rows = static_cast<std::size_t>(last - first);
    std::size_t at = 0;
    reader.read(last - first, [&](const PrimitiveChunk<T>& c, int64_t from, int64_t count) {
      std::copy_n(c.values + from, count, values.data() + at);
      if (c.validity == nullptr) {
        std::fill_n(valid.data() + at, count, uint8_t{1});
      } else {
        for (int64_t k = 0; k < count; ++k) valid[at + static_cast<std::size_t>(k)] = c.valid(from + k) ? 1 : 0;
      }
      at += static_cast<std::size_t>(count);
    });
    span_start = start;
    span_end = last;

    // Number the comparable values of the span by rank of distinct value. The kept rows are
    // already in order: only the block's own rows are sorted, then merged in.
    std::size_t kept = 0;
    for (const Item& item : sorted) {
      if (item.at >= drop) sorted[kept++] = Item{item.key, static_cast<uint32_t>(item.at - drop)};
    }
    sorted.resize(kept);
    fresh.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      const uint32_t at = static_cast<uint32_t>(keep + r);
      if (!valid[r]) {
        number[at] = kNull;
      } else if (is_nan(values[r])) {
        number[at] = kNaN;
      } else {
        fresh.push_back(Item{order_key(values[r]), at});
      }
    }
    radix_sort(fresh, merged);
    merged.resize(sorted.size() + fresh.size());
    merge_by_key(sorted, fresh, merged);
    std::swap(sorted, merged);
    uint32_t distinct = 0;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      if (k > 0 && sorted[k - 1].key != sorted[k].key) ++distinct;
      number[sorted[k].at] = distinct;
    }
    tree.reset(sorted.empty() ? 0 : distinct + 1);
    for (std::size_t j = 0; j < keep; ++j) {
      if (number[j] < kNaN) tree.preload(number[j]);
    }
    tree.build();

    for (int64_t i = first; i < last; ++i) {
      const uint32_t code = number[static_cast<std::size_t>(i - span_start)];
      if (code == kNull) {
        out.push_null();
      } else {
        ++n;
        double less = 0.0;
        double equal = 0.0;
        if (code != kNaN) {
          tree.insert(code);
          less = static_cast<double>(tree.below(code));
          equal = static_cast<double>(tree.count(code) - 1);
        }
        if (n < min_valid) {
          out.push_null();
        } else {
          double r = 1.0 + less + equal / 2.0;
          if (rev) r = static_cast<double>(n) + 1.0 - r;
          if (pct) r = r / static_cast<double>(n);
          out.push(r);
        }
      }
      // The oldest row leaves, whether or not this row was valid.
      if (i >= w - 1) {
        const uint32_t leaving = number[static_cast<std::size_t>(i - w + 1 - span_start)];
        if (leaving != kNull) {
          --n;
          if (leaving != kNaN) tree.erase(leaving);
        }
      }
    }
  }
  return out.finish(std::move(name));
}

}  // namespace kestrel
