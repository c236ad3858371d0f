// The row walk shared by the bar replays (with a fixed slippage or a per-bar spread): which rows
// change the account, which repeat its equity, and where the flag is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/column.h"
#include "src/error.h"
#include "src/result.h"
#include "src/views.h"
#include "strategy/equity/future_ret.h"
#include "strategy/equity/rows.h"

namespace kestrel::equity {

namespace detail {

// The builder is local to the loop so that its state can stay in registers.
template <bool kHasFlag, std::size_t K, class Cost>
Column replay_bars(int64_t n, const ReplayColumns<K>& columns, const BoolView* flag, const BarAccountTerms& terms,
                   Cost& cost) {
  Float64Result out(n);
  BarAccount account(terms);
  walk_rows<kHasFlag>(n, columns, flag, [&](const std::array<Element, K>& row, FlagCell f) {
    if (!(row[0].valid && row[1].valid && row[2].valid)) {
      out.push(account.equity());
      return;
    }
    if (account.halted()) {
      out.push(0.0);
      return;
    }
    if constexpr (kHasFlag) {
      if (!f.valid) fault("null contract-change flag on a bar with position, open and close");
    }
    const auto row_cost = [&](double lots, double open) { return cost(row, lots, open); };
    out.push(account.complete_bar(row[0].value, row[1].value, row[2].value, f.value, row_cost));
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
  if (flag != nullptr) return detail::replay_bars<true>(n, columns, flag, terms, cost);
  return detail::replay_bars<false>(n, columns, flag, terms, cost);
}

}  // namespace kestrel::equity
