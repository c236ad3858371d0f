/*
 * Replays a bar account over position, open and close columns and writes one equity value per row.
 * future_ret caps the walk at the shortest input, then picks a replay built with or without a flag
 * column, so the row loop never tests for the flag. for_each_run splits the rows into runs that
 * lie inside one chunk of every cursor. Each complete row goes to a BarAccount, which keeps the
 * state between rows, with a cost closure built from the commission terms and a fixed slippage.
 */
#include "strategy/equity/future_ret.h"

#include <algorithm>

#include "src/error.h"
#include "strategy/equity/rows.h"

namespace kestrel::equity {
namespace {

template <bool kHasFlag>
void replay(int64_t n, const NumericView<double>& position, const NumericView<double>& open,
            const NumericView<double>& close, const BoolView* flag, const FutureRetTerms& terms, Float64Result& out) {
  BarAccount account(terms.account);
  const CostTerms cost_terms = terms.account.cost;
  const double slippage = terms.slippage;
  const auto cost = [&](double lots, double price) { return trading_cost(cost_terms, lots, price, slippage); };

  ChunkCursor<PrimitiveChunk<double>> pos_rows(position.chunks), open_rows(open.chunks), close_rows(close.chunks);
  // Without a flag column the flag cursor is never used.
  const std::vector<BitChunk> no_chunks;
  // Without a flag the ternary binds to an empty local vector, so the null flag pointer is never
  // dereferenced.
  ChunkCursor<BitChunk> flag_rows(kHasFlag ? flag->chunks : no_chunks);
  const auto body = [&](int64_t, int64_t run) {
    const PrimitiveChunk<double>& v = pos_rows.chunk();
    const PrimitiveChunk<double>& o = open_rows.chunk();
    const PrimitiveChunk<double>& c = close_rows.chunk();
    const int64_t vs = pos_rows.start(), os = open_rows.start(), cs = close_rows.start();
    for (int64_t k = 0; k < run; ++k) {
      // A row missing its position, open or close repeats the current equity and leaves the
      // account untouched.
      if (!(v.valid(vs + k) && o.valid(os + k) && c.valid(cs + k))) {
        out.push(account.equity());
        continue;
      }
      if (account.halted()) {
        out.push(0.0);
        continue;
      }
      bool f = false;
      if constexpr (kHasFlag) {
        const BitChunk& fc = flag_rows.chunk();
        const int64_t j = flag_rows.start() + k;
        // A null flag is a fault only on a complete bar; incomplete rows never read it.
        if (!fc.valid(j)) fault("null contract-change flag on a bar with position, open and close");
        f = fc.value(j);
      }
      out.push(account.complete_bar(v.values[vs + k], o.values[os + k], c.values[cs + k], f, cost));
    }
  };
  if constexpr (kHasFlag) {
    for_each_run(n, body, pos_rows, open_rows, close_rows, flag_rows);
  } else {
    for_each_run(n, body, pos_rows, open_rows, close_rows);
  }
}

}  // namespace

Column future_ret(const NumericView<double>& position, const NumericView<double>& open,
                  const NumericView<double>& close, const BoolView* flag, const FutureRetTerms& terms) {
  int64_t n = std::min({position.length, open.length, close.length});
  if (flag != nullptr) n = std::min(n, flag->length);
  Float64Result out(n);
  if (flag != nullptr) {
    replay<true>(n, position, open, close, flag, terms, out);
  } else {
    replay<false>(n, position, open, close, flag, terms, out);
  }
  return out.finish("");
}

}  // namespace kestrel::equity
