// sweep_delay_boll: many delay_boll combinations on shared scores, each replayed and summarised,
// against the single strategy, the single account replay and summarize() run one combination at a
// time.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "strategy/strategies/delay_boll.h"
#include "strategy/sweep/sweep_boll.h"
#include "tests/cpp/sweep_checks.h"

namespace kestrel {
namespace {

// Windows shared by more combinations than a pass runs side by side, min_periods, a chase level,
// and a NaN signal (null positions).
std::vector<DelayBollParams> grid() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    uint64_t window;
    double open, stop, delay;
    std::optional<double> chase;
    std::optional<uint64_t> min_periods;
    double close_signal;
  };
  const Row rows[] = {
      {6, 1.5, 0.2, 0.8, std::nullopt, std::nullopt, 0.0}, {6, 1.2, 0.0, 0.6, 2.0, std::nullopt, 0.0},
      {6, 1.0, 0.1, 0.5, std::nullopt, std::nullopt, 0.0}, {6, 1.5, 0.3, 1.0, 1.8, std::nullopt, 0.0},
      {6, 0.9, 0.0, 0.4, std::nullopt, std::nullopt, 0.0}, {13, 1.5, 0.2, 0.8, std::nullopt, std::nullopt, 0.0},
      {6, 1.5, 0.2, 0.8, std::nullopt, 3, 0.0},            {13, 1.2, 0.1, 0.6, 2.5, 4, nan},
  };
  std::vector<DelayBollParams> out;
  for (const Row& r : rows) {
    out.push_back(DelayBollParams{r.window, r.open, r.stop, r.delay, r.chase, r.min_periods, 1.0, -1.0,
                                  r.close_signal});
  }
  return out;
}

TEST(SweepDelayBoll, SharedScoresGiveTheSingleStrategysPositions) {
  test::expect_single_positions(grid(), delay_boll, [](const DelayBollParams& p) { return DelayBollMachine(p); });
}

TEST(SweepDelayBoll, SummariesAreThoseOfTheSinglePaths) {
  test::expect_single_path_summaries(grid(), delay_boll, sweep_delay_boll);
}

}  // namespace
}  // namespace kestrel
