// A grid of band-strategy combinations run in one call: each combination's positions (held from
// the next row), its account replay and its summary statistics. Combinations that score alike (the
// same window and min_periods, or no scoring) share one walk of the rolling statistics (mean and
// standard deviation; auto_tangqian's channel and spread).
#pragma once

#include <cstdint>
#include <vector>

#include "core/views.h"
#include "strategy/equity/calc_future_ret.h"
#include "strategy/filter.h"
#include "strategy/strategies/auto_boll.h"
#include "strategy/strategies/auto_tangqian.h"
#include "strategy/strategies/boll.h"
#include "strategy/strategies/delay_boll.h"
#include "strategy/sweep/summary.h"

namespace kestrel {

// A time column as nanoseconds, read in place: value i and its validity bit (validity null: no
// nulls).
struct SweepTime {
  const int64_t* values = nullptr;
  const uint8_t* validity = nullptr;
};

// The scores boll(price, p) steps its machine on over the first `rows` rows (at most the column's),
// kept: the same walk as the single strategy's.
StoredScores scores_of(const NumericView<double>& price, const BollParams& p, int64_t rows);
StoredScores scores_of(const NumericView<double>& price, const DelayBollParams& p, int64_t rows);
StoredScores scores_of(const NumericView<double>& price, const AutoBollParams& p, int64_t rows);
// The channel auto_tangqian(price, p) steps its machine on, kept likewise.
StoredChannel scores_of(const NumericView<double>& price, const AutoTangqianParams& p, int64_t rows);

// The summary of each combination, in order. For each: the position of boll(price, combo) on
// every row is held from the next row (0.0 on the first, null where the position is NaN),
// equity::calc_future_ret replays it on open and close with `account`, and summarize() reads
// both (with `time` when its values are given). The rows are those of price; open and close
// should have as many (the pass stops at the shortest). With `filter` (null: none), every
// combination steps with its rows as the single strategy with that filter does. Combinations are
// spread over the threads Polars is allowed.
std::vector<Summary> sweep_boll(const NumericView<double>& price, const NumericView<double>& open,
                                const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                const std::vector<BollParams>& combos, const equity::CalcFutureRetTerms& account,
                                const SummaryTerms& terms);

// The same for delay_boll's combinations (their widths already checked).
std::vector<Summary> sweep_delay_boll(const NumericView<double>& price, const NumericView<double>& open,
                                      const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                      const std::vector<DelayBollParams>& combos,
                                      const equity::CalcFutureRetTerms& account, const SummaryTerms& terms);

// The same for auto_boll's combinations (their position maps already checked: size_map() takes
// each), every combination sized by its own record of trades.
std::vector<Summary> sweep_auto_boll(const NumericView<double>& price, const NumericView<double>& open,
                                     const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                     const std::vector<AutoBollParams>& combos,
                                     const equity::CalcFutureRetTerms& account, const SummaryTerms& terms);

// The same for auto_tangqian's combinations (their position maps already checked): combinations
// with the same window and min_periods share one walk of the channel and the spread.
std::vector<Summary> sweep_auto_tangqian(const NumericView<double>& price, const NumericView<double>& open,
                                         const NumericView<double>& close, SweepTime time,
                                         const StrategyFilter* filter, const std::vector<AutoTangqianParams>& combos,
                                         const equity::CalcFutureRetTerms& account, const SummaryTerms& terms);

}  // namespace kestrel
