// Rolling comparisons over valid values: the rolling maximum and minimum.
//
// The extreme of a window is that of its non-NaN valid values; among equal values the later
// position is the one kept (so a window ending in -0.0 after 0.0 yields -0.0 for the maximum).
// A window whose valid values are all NaN, or which holds no valid value, has no extreme.
//
// Each kernel keeps a monotonic queue of the candidates for the extreme: the values that no later
// value of the window beats, oldest first. A new value drops every candidate it ties or beats
// from the back, and the oldest candidate leaves with its position. Every value is queued and
// dropped at most once, so a row costs amortised constant work whatever the data (a steadily
// falling column included, which costs a rescan of the whole window at every row when only the
// current extreme and its position are kept).
//
// Values are compared as the doubles they convert to. For Int64 this is the same as comparing
// the integers: the conversion to the nearest double is monotone, so the extreme of the integers
// converts to the extreme of the converted values, and integers that round to one double give
// that double whichever of them is kept.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "kernels/window.h"
#include "core/error.h"
#include "core/views.h"

namespace kestrel {

// The order of the maximum: `x` displaces a queued candidate `kept` when it is at least as large.
struct MaxOrder {
  static bool displaces(double x, double kept) { return x >= kept; }
};

// The order of the minimum: `x` displaces `kept` when it is at most as large.
struct MinOrder {
  static bool displaces(double x, double kept) { return x <= kept; }
};

// The window state of one rolling extreme over the valid values that entered and left it, in
// order. Valid values are numbered as they enter; since they leave in the same order, the
// number of the leaving value tells whether the oldest candidate is leaving.
template <class Order>
class ExtremeWindow {
 public:
  // `limit`: the most valid values the window can hold at once, min(window, column length); the
  // queue grows on demand up to it and never beyond.
  explicit ExtremeWindow(uint64_t limit) : limit_(limit) {}

  // A valid value enters. NaN is counted but never becomes a candidate: it replaces no number.
  void add(double x) {
    const uint64_t number = entered_++;
    if (std::isnan(x)) return;
    while (size_ > 0 && Order::displaces(x, back().value)) pop_back();
    push_back(Candidate{number, x});
  }

  // The oldest valid value of the window leaves (its value is not needed).
  void remove(double) {
    if (size_ > 0 && entries_[head_].number == left_) pop_front();
    ++left_;
  }

  // Valid values in the window.
  uint64_t count() const { return entered_ - left_; }

  // The extreme, or NaN when the window has no non-NaN valid value.
  double extreme() const { return size_ > 0 ? entries_[head_].value : std::numeric_limits<double>::quiet_NaN(); }

 private:
  struct Candidate {
    uint64_t number;  // order of entry among the valid values
    double value;
  };

  const Candidate& back() const { return entries_[wrap(head_ + size_ - 1)]; }
  std::size_t wrap(std::size_t k) const { return k >= capacity_ ? k - capacity_ : k; }

  void pop_back() { --size_; }
  void pop_front() {
    head_ = wrap(head_ + 1);
    --size_;
  }
  void push_back(Candidate c) {
    if (size_ == capacity_) grow();
    entries_[wrap(head_ + size_)] = c;
    ++size_;
  }

  // Doubles the ring (at most to the limit), laying the candidates out from the start. The queue
  // never holds more than the window's valid values, so the limit is never exceeded.
  void grow() {
    const std::size_t capacity = static_cast<std::size_t>(
        std::min<uint64_t>(limit_, std::max<uint64_t>(16, static_cast<uint64_t>(capacity_) * 2)));
    auto entries = std::make_unique<Candidate[]>(capacity);
    for (std::size_t k = 0; k < size_; ++k) entries[k] = entries_[wrap(head_ + k)];
    entries_ = std::move(entries);
    capacity_ = capacity;
    head_ = 0;
  }

  uint64_t limit_;
  std::unique_ptr<Candidate[]> entries_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  uint64_t entered_ = 0;
  uint64_t left_ = 0;
};

// The window rule of the extremes: the window is first shortened to the column length, an
// absent min_periods is half of that shortened window, and a given one is used as it is (not
// capped, no floor).
struct ExtremeWindowRule {
  uint64_t window;       // min(window, column length)
  uint64_t min_periods;  // least valid values for a result

  static ExtremeWindowRule of(uint64_t window, std::optional<uint64_t> min_periods, int64_t length) {
    if (window == 0) fault("window must be greater than 0");
    // An empty column has nothing to walk; its window is kept at 1 for the walk's sake.
    const uint64_t w = std::max<uint64_t>(1, std::min(window, static_cast<uint64_t>(length)));
    return ExtremeWindowRule{w, min_periods ? *min_periods : w / 2};
  }
};

// The rolling extreme in the order `Order`: NaN where the window holds fewer than min_periods
// valid values or no non-NaN one.
template <class Order, class View>
std::vector<double> rolling_extreme(const View& view, uint64_t window, std::optional<uint64_t> min_periods) {
  const ExtremeWindowRule rule = ExtremeWindowRule::of(window, min_periods, view.length);
  std::vector<double> out(static_cast<std::size_t>(view.length));
  ExtremeWindow<Order> state(rule.window);
  walk_window(view, rule.window, state, [&](int64_t i, Element, const ExtremeWindow<Order>& w) {
    out[i] = w.count() < rule.min_periods ? std::numeric_limits<double>::quiet_NaN() : w.extreme();
  });
  return out;
}

// Rolling maximum of the valid values.
template <class View>
std::vector<double> rolling_max(const View& view, uint64_t window, std::optional<uint64_t> min_periods) {
  return rolling_extreme<MaxOrder>(view, window, min_periods);
}

// Rolling minimum of the valid values.
template <class View>
std::vector<double> rolling_min(const View& view, uint64_t window, std::optional<uint64_t> min_periods) {
  return rolling_extreme<MinOrder>(view, window, min_periods);
}

}  // namespace kestrel
