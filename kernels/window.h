// The rolling window shared by every rolling kernel.
//
// A window of `window` rows (nulls included) ends at each row; only valid (non-null) rows enter
// the window state. A NaN is a valid value: once it enters a running sum, that sum stays NaN.
// Each statistic brings its own window state (running sums, an order-statistic tree, ...) with
// add and remove; the walk is the same for all of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/views.h"

namespace kestrel {

// The rows a window of `window` rows covers in a column of `length` rows: the window shortened to
// the column, since no window holds more. A window of 0 is a fault.
inline int64_t window_rows(uint64_t window, int64_t length) {
  if (window == 0) fault("window must be greater than 0");
  return static_cast<int64_t>(std::min<uint64_t>(window, static_cast<uint64_t>(length)));
}

// The least number of valid values a window needs for a result: window / 2 when not given,
// otherwise the given value capped at the window; then raised to the kernel's floor.
inline uint64_t effective_min_periods(uint64_t window, std::optional<uint64_t> min_periods, uint64_t floor = 0) {
  const uint64_t m = min_periods ? std::min(*min_periods, window) : window / 2;
  return std::max(m, floor);
}

// What a window state offers the walk: the valid value entering the window, and the valid value
// leaving it (the same value that entered window - 1 rows earlier).
template <class State>
concept WindowState = requires(State s, double x) {
  s.add(x);
  s.remove(x);
};

namespace detail {

template <class View, WindowState State, class OnRow>
void walk_window(const View& view, uint64_t window, State& state, OnRow& on_row) {
  auto head = view.cursor();
  auto tail = view.cursor();
  for (int64_t i = 0; i < view.length; ++i) {
    const Element entering = head.next();
    if (entering.valid) state.add(entering.value);
    on_row(i, entering, static_cast<const State&>(state));
    if (static_cast<uint64_t>(i) + 1 >= window) {
      const Element leaving = tail.next();
      if (leaving.valid) state.remove(leaving.value);
    }
  }
}

}  // namespace detail

// Runs fn(view) with a chunked column's fastest view (with_fastest_view), or with `view` itself
// when it is already a plain one.
template <class View, class Fn>
void with_walk_view(const View& view, Fn&& fn) {
  if constexpr (requires { with_fastest_view(view, fn); }) {
    with_fastest_view(view, fn);
  } else {
    fn(view);
  }
}

// Walks the window over the column: for every row, the entering row is added to `state`, then
// on_row(i, entering, state) computes the row's result, then the row leaving the window (read
// again by a second cursor window - 1 rows behind) is removed.
template <class View, WindowState State, class OnRow>
void walk_window(const View& view, uint64_t window, State& state, OnRow&& on_row) {
  if (window == 0) fault("window must be greater than 0");
  with_walk_view(view, [&](const auto& v) { detail::walk_window(v, window, state, on_row); });
}

// walk_window over `view` exactly as given, for a caller that has chosen the view already
// (with_fastest_view): choosing again inside would build the dense loop a second time.
template <class View, WindowState State, class OnRow>
void walk_window_as_given(const View& view, uint64_t window, State& state, OnRow&& on_row) {
  if (window == 0) fault("window must be greater than 0");
  detail::walk_window(view, window, state, on_row);
}

}  // namespace kestrel
