// What a strategy's native sweep (strategy/sweep/sweep.h) needs of it, specialised beside the
// strategy's machine for its parameters P:
//   static Key key(const P&)          what its scores depend on: combinations with equal keys
//                                     share one walk (Key: any type std::map orders)
//   static Store scores(price, const P&, rows)   that walk over the first `rows` rows, kept: a
//                                     store with `scored` (whether the machine steps on row k)
//                                     and step(machine, k, filter_row), the single strategy's walk
//   static Sizing sizing(const P&)    what a machine keeps beside it (NoSizing: nothing); the
//                                     machine holds its address, so it stays in place for a pass
//   static Machine machine(const P&, Sizing&)   the machine the single strategy steps, with
//                                     position(): the position after the rows stepped
//   static void check(const P&, const char* name)   what a combination is refused for beyond its
//                                     keywords' own types, with the messages of the sweep `name`
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "strategy/filter.h"

namespace kestrel {

template <class P>
struct SweepTraits;

// The sizing of a machine that keeps none.
struct NoSizing {};

// Refuses a window of 0 in a combination of the sweep `name` (`condition`: when it is refused).
inline void require_window(uint64_t window, const char* name, const char* condition = "") {
  if (window == 0) throw Error(std::string(name) + ": window must be at least 1" + condition);
}

// The values of a column kept for every combination of a machine that steps on each valid value
// with step(x, filter_row).
struct StoredValues {
  std::vector<double> x;
  std::vector<uint8_t> scored;

  explicit StoredValues(int64_t rows) : x(static_cast<std::size_t>(rows)), scored(static_cast<std::size_t>(rows)) {}

  template <class Machine>
  void step(Machine& machine, std::size_t k, const FilterRow& f) const {
    machine.step(x[k], f);
  }
};

}  // namespace kestrel
