// sweep_auto_tangqian: many auto_tangqian combinations on one shared channel walk per window, each
// sized by its own record of trades, replayed and summarised, against the single strategy, the
// single account replay and summarize() run one combination at a time.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "strategy/strategies/auto_tangqian.h"
#include "strategy/sweep/sweep_boll.h"
#include "tests/cpp/sweep_checks.h"

namespace kestrel {
namespace {

// Windows shared by more combinations than a pass runs side by side (their sizing records apart),
// min_periods (given, and the window / 2 default spelled out, which groups apart), a position map
// of its own.
std::vector<AutoTangqianParams> grid() {
  const IntPosMap map{{-1, 1}, {1.0, 0.5, 0.25}};
  struct Row {
    uint64_t window;
    double open, stop;
    std::optional<uint64_t> min_periods;
    std::optional<IntPosMap> pos_map;
  };
  const Row rows[] = {
      {6, 0.0, 0.5, std::nullopt, std::nullopt}, {6, 0.3, 0.2, std::nullopt, map},
      {6, 0.1, 0.0, std::nullopt, std::nullopt}, {6, 0.5, 0.8, std::nullopt, map},
      {6, 0.0, 0.3, 3, std::nullopt},            {13, 0.0, 0.5, std::nullopt, std::nullopt},
      {13, 0.2, 0.1, 4, map},                    {13, 0.1, 0.2, std::nullopt, map},
  };
  std::vector<AutoTangqianParams> out;
  for (const Row& r : rows) {
    out.push_back(AutoTangqianParams{r.window, r.open, r.stop, r.min_periods, r.pos_map, 1.0, -1.0, 0.0});
  }
  return out;
}

TEST(SweepAutoTangqian, SharedChannelGivesTheSingleStrategysPositions) {
  std::deque<AdaptiveSizing> sizings;  // each machine's own, kept in place
  test::expect_single_positions(grid(), auto_tangqian, [&](const AutoTangqianParams& p) {
    return AutoTangqianMachine(p, sizings.emplace_back(size_map(p.pos_map)));
  });
}

TEST(SweepAutoTangqian, SummariesAreThoseOfTheSinglePaths) {
  test::expect_single_path_summaries(grid(), auto_tangqian, sweep_auto_tangqian);
}

}  // namespace
}  // namespace kestrel
