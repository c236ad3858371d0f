// sweep_boll: many boll combinations on shared scores, each replayed and summarised, against the
// single strategy, the single account replay and summarize() run one combination at a time.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "strategy/strategies/boll.h"
#include "strategy/sweep/sweep_boll.h"
#include "tests/cpp/sweep_checks.h"

namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Windows shared by several combinations, min_periods, delay_open, an exit level, no scoring, and
// a NaN signal (null positions).
std::vector<BollParams> grid() {
  std::vector<BollParams> out;
  const auto add = [&](uint64_t window, double open, double stop, std::optional<double> exit,
                       std::optional<uint64_t> min_periods, bool delay_open, bool zscore, double close_signal) {
    out.push_back(BollParams{window, open, stop, exit, min_periods, delay_open, zscore, 1.0, -1.0, close_signal});
  };
  add(6, 1.0, 0.0, std::nullopt, std::nullopt, false, true, 0.0);
  add(6, 1.5, 0.2, 2.5, std::nullopt, true, true, 0.0);
  add(13, 1.0, 0.0, std::nullopt, std::nullopt, false, true, 0.0);
  add(6, 1.0, 0.3, std::nullopt, 3, false, true, 0.0);
  add(6, 0.8, 0.0, 2.0, std::nullopt, false, true, 0.0);
  add(1, 1.0, 0.0, std::nullopt, std::nullopt, false, false, 0.0);
  add(13, 1.2, 0.1, std::nullopt, 4, true, true, kNaN);
  return out;
}

// The row of the shared scores equals the single strategy's positions, bit for bit.
TEST(SweepBoll, SharedScoresGiveTheSingleStrategysPositions) {
  test::expect_single_positions(grid(), boll, [](const BollParams& p) { return BollMachine(p); });
}

TEST(SweepBoll, SummariesAreThoseOfTheSinglePaths) {
  test::expect_single_path_summaries(grid(), boll, sweep_boll);
}

}  // namespace
}  // namespace kestrel
