// The fixed-time strategy: a score mapped to a position that is held for a fixed number of rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/position_map.h"
#include "strategy/strategies/sweep_traits.h"

namespace kestrel {

// The score-to-position map as given: (bounds, positions), one position more than bounds.
using FloatPosMap = std::tuple<std::vector<double>, std::vector<double>>;

struct FixTimeParams {
  uint64_t n = 0;                     // holding time in rows, at least 1
  std::optional<FloatPosMap> pos_map;  // absent: -1.5 and below -> -1, 1.5 and above -> 1, else 0
  bool extend_time = false;           // whether a new signal during a hold restarts the count
};

// The given map (or the default) checked and extended by the lowest and highest finite doubles;
// throws Error for an empty position list or a length mismatch.
PositionMap<double> fix_time_map(const std::optional<FloatPosMap>& pos_map);

// Throws Error for what fix_time refuses: a bad map, or n = 0.
void check_fix_time(const FixTimeParams& params);

// The hold of one call, stepped on every row with the row's score mapped to a position; the single
// strategy and the sweep both step it. Selects rather than branches: on a noisy score the branches
// would be mispredicted.
class FixTimeMachine {
 public:
  explicit FixTimeMachine(const FixTimeParams& p) : n_(p.n), extend_(p.extend_time) {}

  double position() const { return position_; }

  // One row: whether it has a score, and the score's position q (NaN: unmapped).
  void step(bool valid, double q, const FilterRow& f) {
    // The hold runs down first: a position taken n rows ago ends here unless renewed below.
    position_ = count_ <= 1 ? 0.0 : position_;
    count_ -= count_ != 0;
    // A NaN (unmapped) score counts as a signal: it is held, and emitted as null.
    const bool signal = valid & !(q == 0.0);
    position_ = signal ? q : position_;
    count_ = (signal & (extend_ | (count_ == 0))) ? n_ : count_;
    // The filters act on the held position, also on rows without a score; the count runs on.
    // Read into plain flags first: the combination below stays branch-free.
    const bool long_open = f.long_open.permits(), long_stop = f.long_stop.forces();
    const bool short_open = f.short_open.permits(), short_stop = f.short_stop.forces();
    const bool flatten =
        ((position_ > 0.0) & (!long_open | long_stop)) | ((position_ < 0.0) & (!short_open | short_stop));
    position_ = flatten ? 0.0 : position_;
  }

 private:
  const uint64_t n_;
  const bool extend_;
  double position_ = 0.0;
  uint64_t count_ = 0;  // rows of the current hold still to run
};

// Maps the first `rows` scores of `view` by `map` a block at a time, apart from the machine, so that
// the lookup runs on several scores per instruction, and calls on_row(i, valid, q) for each.
template <class View, class OnRow>
void walk_mapped_scores(const View& view, int64_t rows, const PositionMap<double>& map, OnRow&& on_row) {
  constexpr int64_t kBlock = 512;
  auto cursor = view.cursor();
  double scores[kBlock], mapped[kBlock];
  bool valid[kBlock];
  for (int64_t start = 0; start < rows; start += kBlock) {
    const int64_t len = std::min(kBlock, rows - start);
    for (int64_t r = 0; r < len; ++r) {
      const Element x = cursor.next();
      scores[r] = x.value;
      valid[r] = x.valid;
    }
    get_pos_block(scores, mapped, static_cast<std::size_t>(len), map);
    for (int64_t r = 0; r < len; ++r) on_row(start + r, valid[r], mapped[r]);
  }
}

// The mapped scores kept for every combination with the same map: the machine steps on every row.
struct StoredMapped {
  std::vector<double> q;
  std::vector<uint8_t> valid, scored;

  explicit StoredMapped(int64_t rows)
      : q(static_cast<std::size_t>(rows)), valid(static_cast<std::size_t>(rows)),
        scored(static_cast<std::size_t>(rows), 1) {}

  template <class Machine>
  void step(Machine& machine, std::size_t k, const FilterRow& f) const {
    machine.step(valid[k] != 0, q[k], f);
  }
};

template <>
struct SweepTraits<FixTimeParams> {
  // The map's bits (a NaN bound groups with its own bits, as std::map needs an order).
  static std::tuple<bool, std::vector<uint64_t>> key(const FixTimeParams& p) {
    std::vector<uint64_t> bits;
    if (p.pos_map) {
      for (const std::vector<double>* part : {&std::get<0>(*p.pos_map), &std::get<1>(*p.pos_map)}) {
        bits.push_back(part->size());
        for (const double v : *part) {
          uint64_t b;
          std::memcpy(&b, &v, sizeof b);
          bits.push_back(b);
        }
      }
    }
    return {p.pos_map.has_value(), bits};
  }
  static StoredMapped scores(const NumericView<double>& price, const FixTimeParams& p, int64_t rows) {
    StoredMapped out(rows);
    const PositionMap<double> map = fix_time_map(p.pos_map);
    with_fastest_view(price, [&](const auto& view) {
      walk_mapped_scores(view, rows, map, [&](int64_t i, bool valid, double q) {
        out.valid[static_cast<std::size_t>(i)] = valid;
        out.q[static_cast<std::size_t>(i)] = q;
      });
    });
    return out;
  }
  static NoSizing sizing(const FixTimeParams&) { return {}; }
  static FixTimeMachine machine(const FixTimeParams& p, NoSizing&) { return FixTimeMachine(p); }
  static void check(const FixTimeParams& p, const char*) { check_fix_time(p); }
};

// The held position after each row. The filters act on the held position per side: a long one is
// flattened by long_open false or long_stop true, a short one by short_open false or short_stop
// true. Throws Error for a bad map or n = 0.
Column fix_time(const NumericView<double>& driving, const StrategyFilter* filter, const FixTimeParams& params);

}  // namespace kestrel
