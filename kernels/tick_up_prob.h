// The up-tick probability of every row of an (ask quantity, bid quantity) pair of columns.
//
// Order-book quantities repeat, so p is computed once per distinct (a, b) pair rather than once
// per row, and kept for the rest of the call. Rows are taken in batches: a batch's new pairs are
// collected, evaluated together, and then its rows are written in order. A batch ends when the
// table of pairs is full; the table is then emptied, so memory stays bounded whatever the input
// and no pair is evaluated more often than rows hold it. b is keyed by its bits: -0.0 and 0.0 give
// results of opposite sign, and a NaN must find its own entry again.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/up_tick_rule.h"
#include "core/column.h"
#include "core/error.h"
#include "core/result.h"
#include "core/views.h"

namespace kestrel {

// The pairs of a call and their p, in an open-addressed table of fixed size.
class UpTickPairs {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 16;

  UpTickPairs() : slots_(std::size_t{1} << kSlotBits, kEmpty) {}

  // Adds the pair unless it is known; false when it is new and the table is full.
  bool insert(int32_t a, double b) {
    uint32_t& slot = find(a, b);
    if (slot != kEmpty) return true;
    if (pairs_.size() == kCapacity) return false;
    slot = static_cast<uint32_t>(pairs_.size());
    pairs_.push_back(UpTickPair{a, b});
    return true;
  }

  // Evaluates the pairs added since the last call.
  void evaluate(const UpTickRule& rule) {
    const std::size_t done = values_.size();
    values_.resize(pairs_.size());
    rule.evaluate(std::span<const UpTickPair>(pairs_).subspan(done), std::span<double>(values_).subspan(done));
  }

  // p of a known, evaluated pair.
  double value(int32_t a, double b) {
    const uint32_t slot = find(a, b);
    ensure(slot != kEmpty && slot < values_.size(), "every row of a batch has its pair evaluated");
    return values_[slot];
  }

  bool full() const { return pairs_.size() == kCapacity; }

  void clear() {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    pairs_.clear();
    values_.clear();
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // Twice as many slots as pairs, so that probing always ends at an empty slot.
  static constexpr unsigned kSlotBits = 17;
  static_assert((std::size_t{1} << kSlotBits) == 2 * kCapacity);

  uint32_t& find(int32_t a, double b) {
    const uint64_t bits = std::bit_cast<uint64_t>(b);
    const uint64_t h =
        (bits ^ (static_cast<uint64_t>(static_cast<uint32_t>(a)) * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    for (std::size_t s = static_cast<std::size_t>(h >> (64 - kSlotBits));; s = (s + 1) & (slots_.size() - 1)) {
      uint32_t& slot = slots_[s];
      if (slot == kEmpty) return slot;
      const UpTickPair& p = pairs_[slot];
      if (p.a == a && std::bit_cast<uint64_t>(p.b) == bits) return slot;
    }
  }

  std::vector<uint32_t> slots_;
  std::vector<UpTickPair> pairs_;
  std::vector<double> values_;  // p of pairs_[0 .. values_.size())
};

// p(a, b) by `rule` for every row, in one chunk; null where either input is null, NaN kept as a
// value. Both views must have the same length.
template <class AskView, class BidView>
Column tick_up_prob(const AskView& ask, const BidView& bid, const UpTickRule& rule, std::string name) {
  ensure(ask.length == bid.length, "tick_up_prob inputs of equal length");
  const int64_t n = ask.length;
  ResultBuilder<double, NanPolicy::Keep> out(n);
  UpTickPairs known;
  auto xs = ask.cursor();
  auto ys = bid.cursor();
  for (int64_t i = 0; i < n;) {
    if (known.full()) known.clear();  // a full table makes room for the next batch
    const int64_t start = i;
    auto batch_xs = xs;
    auto batch_ys = ys;
    for (; i < n; ++i) {
      const auto row_xs = xs;
      const auto row_ys = ys;
      const Element x = xs.next(), y = ys.next();
      if (!x.valid || !y.valid) continue;
      if (!known.insert(up_tick_exponent(x.value), y.value)) {
        xs = row_xs;  // the row opens the next batch
        ys = row_ys;
        break;
      }
    }
    known.evaluate(rule);
    for (int64_t r = start; r < i; ++r) {
      const Element x = batch_xs.next(), y = batch_ys.next();
      if (x.valid && y.valid) {
        out.push(known.value(up_tick_exponent(x.value), y.value));
      } else {
        out.push_null();
      }
    }
  }
  return out.finish(std::move(name));
}

}  // namespace kestrel
