// Runs of the sizing and timing strategies on given rows, shared by their tests: rows in,
// positions out, through the same entry points the expressions call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "src/strategy_inputs.h"
#include "strategy/filter.h"
#include "strategy/strategies/fix_time.h"
#include "strategy/strategies/martingale.h"
#include "strategy/strategies/prob_threshold.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rolling_mean_std.h"

// Helpers of one family of tests, included only by its files.
namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Opt = std::optional<double>;
using OptBool = std::optional<bool>;
const Opt kNull = std::nullopt;
const OptBool T = true, F = false, N = std::nullopt;

// A Float64 column in the given chunks (the second a slice); nullopt is a null, NaN a stored NaN.
inline Column float_column(const std::vector<std::vector<Opt>>& chunks) {
  std::vector<OwnedArray> arrays;
  for (std::size_t k = 0; k < chunks.size(); ++k) arrays.push_back(test::array_of<double>(chunks[k], k == 1 ? 3 : 0));
  return test::column_of("x", float64_type(), std::move(arrays));
}

// The four filter columns, each row given as a string of T, F and N (true, false, null) in the
// order long_open, long_stop, short_open, short_stop.
struct FilterColumns {
  std::vector<Column> inputs;
  std::optional<StrategyFilter> filter;

  explicit FilterColumns(const std::vector<std::string>& rows) {
    inputs.push_back(float_column({{}}));
    for (std::size_t k = 0; k < 4; ++k) {
      std::vector<OptBool> col;
      for (const std::string& r : rows) col.push_back(r[k] == 'T' ? T : (r[k] == 'F' ? F : N));
      inputs.push_back(test::booleans(col));
    }
    filter = from_inputs(Inputs(inputs), {1, 2, 3, 4});
  }
};

// The emitted positions, a null read back as NaN.
inline std::vector<double> positions(const Column& c) { return test::doubles_of(c); }

inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline void expect_positions(const std::vector<double>& got, const std::vector<double>& expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same(got[i], expected[i])) << what << " row " << i << ": got " << got[i] << " expected " << expected[i];
  }
}

using test::error_of;

// Runs a strategy on a Float64 column (given chunks) with optional filter rows.
template <class Params, class Strategy>
inline std::vector<double> run(Strategy strategy, const std::vector<std::vector<Opt>>& chunks, const Params& params,
                        const std::vector<std::string>& filter_rows = {}) {
  const Column x = float_column(chunks);
  if (filter_rows.empty()) return positions(strategy(NumericView<double>(x), nullptr, params));
  const FilterColumns f(filter_rows);
  return positions(strategy(NumericView<double>(x), &*f.filter, params));
}

const auto kMartingale = [](const auto& v, const StrategyFilter* f, const MartingaleParams& p) {
  return martingale(v, f, p);
};
const auto kFixTime = [](const auto& v, const StrategyFilter* f, const FixTimeParams& p) { return fix_time(v, f, p); };
const auto kProbThreshold = [](const auto& v, const StrategyFilter* f, const ProbThresholdParams& p) {
  return prob_threshold(v, f, p);
};


inline MartingaleParams mul_params(double init_pos, double pos_mul, double take_profit = 1.0, uint64_t step = 1) {
  MartingaleParams p;
  p.n = 4;
  p.step = step;
  p.init_pos = init_pos;
  p.pos_mul = pos_mul;
  p.take_profit = take_profit;
  p.b = 1.0;
  return p;
}

inline MartingaleParams addup_params(double init_pos, double add, double b) {
  MartingaleParams p = mul_params(init_pos, 0.0);
  p.pos_mul.reset();
  p.win_p_addup = add;
  p.b = b;
  return p;
}

inline FixTimeParams fix_params(uint64_t n, bool extend_time, std::optional<FloatPosMap> map = std::nullopt) {
  return FixTimeParams{n, std::move(map), extend_time};
}

inline ProbThresholdParams prob_params(double per_hand, double max_hand, double lo = 0.6, double ls = 0.5, double so = 0.4,
                                double ss = 0.5) {
  return ProbThresholdParams{lo, ls, so, ss, per_hand, max_hand};
}

}  // namespace
}  // namespace kestrel
