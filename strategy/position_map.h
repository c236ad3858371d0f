// Pieces shared by the sized strategies: the interval lookup of a position map, the memory of
// recent trade returns, and the sizing of a new position from that memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

namespace kestrel {

// A position map whose bounds have been extended by a lowest and a highest bound, so that
// consecutive bounds delimit one interval per position.
template <class Bound>
struct PositionMap {
  std::vector<Bound> bounds;
  std::vector<double> positions;
};

// Whether `key` lies between the bounds lo and hi, with the bound on the side towards zero
// included: lo < key <= hi for a negative key, lo <= key < hi otherwise. Bitwise rather than
// short-circuit logic keeps it free of branches on the key's sign, which a noisy score would
// mispredict.
template <class Key, class Bound>
bool in_interval(Key key, Bound lo, Bound hi) {
  const bool negative = key < Key{0};
  return ((lo < key) | (!negative & (lo == key))) & ((key < hi) | (negative & (key == hi)));
}

// The position of the interval holding `key`: interval i lies between bounds i and i + 1 (see
// in_interval); a later match wins; no match (a NaN key included) gives NaN.
template <class Key, class Bound>
double interval_lookup(Key key, const PositionMap<Bound>& map) {
  const std::size_t intervals = map.bounds.empty() ? 0 : map.bounds.size() - 1;
  const std::size_t c = std::min(map.positions.size(), intervals);
  const std::vector<Bound>& b = map.bounds;
  double out = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < c; ++i) out = in_interval(key, b[i], b[i + 1]) ? map.positions[i] : out;
  return out;
}

// Integer-bound lookup: the size factor for a balance of trade results.
inline double get_adjust_param(int32_t balance, const PositionMap<int32_t>& map) {
  return interval_lookup(balance, map);
}

// Float-bound lookup: the position for a score.
inline double get_pos(double score, const PositionMap<double>& map) { return interval_lookup(score, map); }

// get_pos of `count` scores at once: out[r] = get_pos(scores[r], map). Walking the intervals in
// the outer loop lets the compiler handle several scores per instruction.
inline void get_pos_block(const double* scores, double* out, std::size_t count, const PositionMap<double>& map) {
  const std::size_t intervals = map.bounds.empty() ? 0 : map.bounds.size() - 1;
  const std::size_t c = std::min(map.positions.size(), intervals);
  std::fill(out, out + count, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < c; ++i) {
    const double lo = map.bounds[i], hi = map.bounds[i + 1], position = map.positions[i];
    for (std::size_t r = 0; r < count; ++r) out[r] = in_interval(scores[r], lo, hi) ? position : out[r];
  }
}

// Extends integer bounds by -2147483648 in front and 2147483647 at the end.
PositionMap<int32_t> extend_int_bounds(const std::vector<int32_t>& bounds, std::vector<double> positions);

// Extends float bounds by the negative and the positive largest finite double.
PositionMap<double> extend_float_bounds(const std::vector<double>& bounds, std::vector<double> positions);

// The `pos_map` keyword of the sized strategies: (bounds, size factors).
using IntPosMap = std::tuple<std::vector<int32_t>, std::vector<double>>;

// A checked, extended size map and the length of the trade-result memory that goes with it.
struct SizeMap {
  PositionMap<int32_t> map;
  uint64_t memory_length = 0;
};

// The given map (or the default bounds -4, -2, 2 with factors 1.0, 0.75, 0.5, 0.25 and a memory
// of 3), checked and extended. The memory holds as many results as the largest absolute bound.
SizeMap size_map(const std::optional<IntPosMap>& pos_map);

// The returns of the most recent trades, first in first out. It starts as `length` zeros;
// recording drops the oldest entry (if any) and appends, so the length stays `length` (1 once
// something was recorded when `length` is 0). Only returns actually recorded are stored; the
// starting zeros are counted, which keeps a large memory cheap.
class TradeMemory {
 public:
  explicit TradeMemory(uint64_t length) : zeros_(length) {}

  void record(double r) {
    if (zeros_ > 0) {
      --zeros_;
    } else if (!returns_.empty()) {
      balance_ -= sign(returns_.front());
      returns_.pop_front();
    }
    returns_.push_back(r);
    balance_ += sign(r);
  }

  // Wins minus losses: +1 per entry above 0, -1 per entry below 0 (0 and NaN count nothing).
  int32_t balance() const { return static_cast<int32_t>(balance_); }

  // The entries, oldest first.
  std::vector<double> entries() const {
    std::vector<double> out(zeros_, 0.0);
    out.insert(out.end(), returns_.begin(), returns_.end());
    return out;
  }

 private:
  static int64_t sign(double r) { return r > 0.0 ? 1 : (r < 0.0 ? -1 : 0); }

  uint64_t zeros_;
  std::deque<double> returns_;
  int64_t balance_ = 0;
};

// Sizes openings by the balance of recent trade results and records each closed trade.
class AdaptiveSizing {
 public:
  explicit AdaptiveSizing(SizeMap map) : map_(std::move(map.map)), memory_(map.memory_length) {}

  // An opening (a reversal too) at driving value x: x becomes the entry price, and the new
  // position is the size factor for the memory's balance times `signal`.
  double open(double x, double signal) {
    entry_ = x;
    return get_adjust_param(memory_.balance(), map_) * signal;
  }

  // A close at driving value x of the position held until now: records the trade's return
  // position * (x / entry - 1) and forgets the entry price.
  void close(double position, double x) {
    memory_.record(position * (x / entry_ - 1.0));
    entry_ = std::numeric_limits<double>::quiet_NaN();
  }

  double entry_price() const { return entry_; }
  const TradeMemory& memory() const { return memory_; }

 private:
  PositionMap<int32_t> map_;
  TradeMemory memory_;
  double entry_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace kestrel
