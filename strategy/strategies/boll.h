// The Bollinger-band strategy.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "src/adapters.h"
#include "src/kwargs.h"
#include "strategy/filter.h"
#include "strategy/strategies/band.h"

namespace kestrel {

struct BollKwargs {
  // (window, open_width, stop_width, exit_width)
  std::tuple<uint64_t, double, double, std::optional<double>> params;
  std::optional<uint64_t> min_periods;
  bool delay_open = false;
  bool zscore = false;
  double long_signal = 0.0;
  double short_signal = 0.0;
  double close_signal = 0.0;
};
KESTREL_KWARGS(BollKwargs, params, min_periods, delay_open, zscore, long_signal, short_signal, close_signal);

// The position after each row: long_signal, short_signal or close_signal (flat, the start).
template <class T>
Column boll(const NumericView<T>& driving, const StrategyFilter* filter, const BollKwargs& kw);

extern template Column boll(const NumericView<int32_t>&, const StrategyFilter*, const BollKwargs&);
extern template Column boll(const NumericView<int64_t>&, const StrategyFilter*, const BollKwargs&);
extern template Column boll(const NumericView<float>&, const StrategyFilter*, const BollKwargs&);
extern template Column boll(const NumericView<double>&, const StrategyFilter*, const BollKwargs&);

}  // namespace kestrel
