// sweep_auto_boll: many auto_boll combinations on shared scores, each sized by its own record of
// trades, replayed and summarised, against the single strategy, the single account replay and
// summarize() run one combination at a time.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "strategy/strategies/auto_boll.h"
#include "strategy/sweep/sweep_boll.h"
#include "tests/cpp/sweep_checks.h"

namespace kestrel {
namespace {

// Windows shared by more combinations than a pass runs side by side (their sizing records apart),
// min_periods, a position map of its own, delay_open.
std::vector<AutoBollParams> grid() {
  const IntPosMap map{{-1, 1}, {1.0, 0.5, 0.25}};
  struct Row {
    uint64_t window;
    double open, stop;
    std::optional<uint64_t> min_periods;
    std::optional<IntPosMap> pos_map;
    bool delay_open;
  };
  const Row rows[] = {
      {6, 1.0, 0.0, std::nullopt, std::nullopt, false}, {6, 1.5, 0.3, std::nullopt, map, false},
      {6, 0.8, 0.1, std::nullopt, std::nullopt, true},  {6, 1.2, 0.0, std::nullopt, map, true},
      {6, 1.0, 0.2, std::nullopt, std::nullopt, false}, {13, 1.0, 0.0, std::nullopt, std::nullopt, false},
      {6, 1.0, 0.0, 3, map, false},                     {13, 1.2, 0.1, 4, map, true},
  };
  std::vector<AutoBollParams> out;
  for (const Row& r : rows) {
    out.push_back(AutoBollParams{r.window, r.open, r.stop, r.min_periods, r.pos_map, r.delay_open, 1.0, -1.0, 0.0});
  }
  return out;
}

TEST(SweepAutoBoll, SharedScoresGiveTheSingleStrategysPositions) {
  std::deque<AdaptiveSizing> sizings;  // each machine's own, kept in place
  test::expect_single_positions(grid(), auto_boll, [&](const AutoBollParams& p) {
    return AutoBollMachine(p, sizings.emplace_back(size_map(p.pos_map)));
  });
}

TEST(SweepAutoBoll, SummariesAreThoseOfTheSinglePaths) {
  test::expect_single_path_summaries(grid(), auto_boll, sweep_auto_boll);
}

}  // namespace
}  // namespace kestrel
