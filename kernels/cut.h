// Binning: each value is replaced by the label of the interval between consecutive edges that
// holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_format.h"
#include "core/error.h"
#include "core/result.h"
#include "core/views.h"

namespace kestrel {

struct CutParams {
  bool right = true;       // intervals (lo, hi]; false: [lo, hi)
  bool add_bounds = true;  // the element type's lowest and highest finite values become outer edges
};

inline Error cut_error(const std::string& what) { return Error("function cut: " + what); }

// The edge list in the values' own type T, so that comparisons happen in T (an Int64 edge is not
// rounded to a double, a Float32 edge compares in single precision). A null edge is an error.
template <class T>
std::vector<T> cut_edges(const NumericView<T>& edges, bool add_bounds) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(edges.length) + 2);
  if (add_bounds) out.push_back(std::numeric_limits<T>::lowest());
  int64_t position = 0;
  for (const PrimitiveChunk<T>& c : edges.chunks) {
    for (int64_t i = 0; i < c.length; ++i, ++position) {
      if (!c.valid(i)) {
        // The edges arrive cast to T, where a value out of T's range also became null.
        throw cut_error("bin edge " + std::to_string(position) + " is null or not representable as " +
                        element_type_name<T>());
      }
      out.push_back(c.values[i]);
    }
  }
  if (add_bounds) out.push_back(std::numeric_limits<T>::max());
  return out;
}

// Index of the first interval j (between edge j and edge j+1) holding x, or -1 when none does.
// Edges need not be sorted: the first matching pair in list order decides.
template <bool Right, class T>
int64_t find_interval_scan(const std::vector<T>& e, T x) {
  for (std::size_t j = 0; j + 1 < e.size(); ++j) {
    if (Right ? (e[j] < x && x <= e[j + 1]) : (e[j] <= x && x < e[j + 1])) return static_cast<int64_t>(j);
  }
  return -1;
}

// The same for edges in non-decreasing order (none NaN): only one interval can hold x, the one
// ending at the first edge >= x (right-closed) or > x (left-closed). The edges before it are
// counted by a binary search without branches on the data, which random values would mispredict.
template <bool Right, class T>
int64_t find_interval_sorted(const std::vector<T>& e, T x) {
  const std::size_t size = e.size();
  if (size == 0) return -1;
  const auto before = [x](T edge) { return Right ? edge < x : edge <= x; };
  // Invariant: every edge before `base` is before x, and so are at most n more. A NaN x is
  // after no edge, so it counts 0 and is rejected below.
  const T* base = e.data();
  std::size_t n = size;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = before(base[half]) ? base + half : base;
    n -= half;
  }
  const int64_t count = (base - e.data()) + (before(*base) ? 1 : 0);
  if (count < 1 || count >= static_cast<int64_t>(size)) return -1;
  return count - 1;
}

template <class T>
bool edges_sorted(const std::vector<T>& e) {
  for (std::size_t j = 0; j + 1 < e.size(); ++j) {
    if (!(e[j] <= e[j + 1])) return false;  // NaN edges count as unsorted
  }
  return true;
}

// Bins every value of `values`: one Float64 chunk of label values (a null label gives null, a
// NaN label NaN). The label count must fit the edge count; a value in no interval fails the call.
template <class T>
Column cut(const NumericView<T>& values, const NumericView<T>& edges, const NumericView<double>& labels,
            const CutParams& params, std::string name) {
  const int64_t label_count = labels.length;
  const int64_t edge_count = edges.length;
  if (params.add_bounds && label_count != edge_count + 1) {
    throw cut_error("Number of labels must be one more than the number of bin edges, label: " +
                    std::to_string(label_count) + ", bins: " + std::to_string(edge_count));
  }
  if (!params.add_bounds && label_count + 1 != edge_count) {
    throw cut_error("Number of labels must be one fewer than the number of bin edges, label: " +
                    std::to_string(label_count) + ", bins: " + std::to_string(edge_count));
  }
  const std::vector<T> e = cut_edges(edges, params.add_bounds);
  std::vector<Element> label;
  label.reserve(static_cast<std::size_t>(label_count));
  labels.for_each([&](Element l) { label.push_back(l); });

  // A null label gives null; a NaN label is that label's value, kept as it is.
  ResultBuilder<double, NanPolicy::Keep> out(values.length);
  const auto run = [&](auto find) {
    for (const PrimitiveChunk<T>& c : values.chunks) {
      for (int64_t i = 0; i < c.length; ++i) {
        if (!c.valid(i)) {
          out.push_null();
          continue;
        }
        const T x = c.values[i];
        const int64_t j = find(e, x);
        if (j < 0) throw cut_error("value: " + debug_format(x) + " not in bins");
        const Element& l = label[static_cast<std::size_t>(j)];
        out.push(l.valid, l.value);
      }
    }
  };
  const bool sorted = edges_sorted(e);
  if (sorted && params.right) {
    run(find_interval_sorted<true, T>);
  } else if (sorted) {
    run(find_interval_sorted<false, T>);
  } else if (params.right) {
    run(find_interval_scan<true, T>);
  } else {
    run(find_interval_scan<false, T>);
  }
  return out.finish(std::move(name));
}

}  // namespace kestrel
