// The row walk shared by the bar replays (with a fixed slippage or a per-bar spread): which rows
// change the account, which repeat its equity, and where the flag is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/column.h"
#include "core/error.h"
#include "core/result.h"
#include "core/views.h"
#include "strategy/equity/calc_future_ret.h"
#include "strategy/equity/rows.h"

namespace kestrel::equity {

namespace detail {

// Each block's rows are written straight into the result, and the account is copied into the
// block loop and back, so that its state stays in registers across the rows.
template <bool kHasFlag, bool kBlowup, std::size_t K, class Cost>
Column replay_bars(int64_t n, const ReplayColumns<K>& columns, const BoolView* flag, const BarAccountTerms& terms,
                   Cost& cost) {
  Float64Result out(n);
  BarAccount<kBlowup> account(terms);
  walk_row_blocks<kHasFlag>(n, columns, flag, [&](const RowBlock<K>& block) {
    double* slots = out.slots(block.count);
    const uint64_t complete = block.valid[0] & block.valid[1] & block.valid[2];
    const double* position = block.values[0];
    const double* open = block.values[1];
    const double* close = block.values[2];
    BarAccount<kBlowup> acc = account;
    for (int j = 0; j < block.count; ++j) {
      if (!RowBlock<K>::bit(complete, j)) {
        slots[j] = acc.equity();
        continue;
      }
      if (acc.halted()) {
        slots[j] = 0.0;
        continue;
      }
      const FlagCell f = block.flag(j);
      if constexpr (kHasFlag) {
        if (!f.valid) fault("null contract-change flag on a bar with position, open and close");
      }
      // The cost's own columns are read on every complete bar, not only on trades: read in order,
      // they stream in ahead of the loop; read on trades alone, each read waits for memory.
      const std::array<Element, K> row = block.cells(j);
      const auto row_cost = [&](double lots, double price) { return cost(row, lots, price); };
      slots[j] = acc.complete_bar(position[j], open[j], close[j], f.value, row_cost);
    }
    account = acc;
    // A NaN equity stays NaN (every later step adds to it), so a block that ends on a number
    // wrote none: its rows are all present.
    out.commit(block.count, std::isnan(acc.equity()));
  });
  return out.finish("");
}

}  // namespace detail

// Equity after every bar, in one chunk with an empty name; NaN equity is written as null. The
// columns are position, open, close and then any the cost reads; the pass stops at the
// shortest column. cost(row, q, open) prices q lots traded at the open of the bar whose cells
// are `row`. A null flag on a complete bar of a running account is a fault.
template <std::size_t K, class Cost>
Column replay_bars(const ReplayColumns<K>& columns, const BoolView* flag, const BarAccountTerms& terms, Cost&& cost) {
  static_assert(K >= 3, "a bar replay reads position, open and close");
  const int64_t n = shortest(columns, flag);
  // One loop per flag presence and blow-up rule, so no bar branches on either.
  if (flag != nullptr) {
    if (terms.blowup) return detail::replay_bars<true, true>(n, columns, flag, terms, cost);
    return detail::replay_bars<true, false>(n, columns, flag, terms, cost);
  }
  if (terms.blowup) return detail::replay_bars<false, true>(n, columns, flag, terms, cost);
  return detail::replay_bars<false, false>(n, columns, flag, terms, cost);
}

}  // namespace kestrel::equity
