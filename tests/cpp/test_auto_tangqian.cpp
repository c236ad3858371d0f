// auto_tangqian below its state machine: the one-walk channel against the rolling kernels it
// stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "kernels/rolling_extremes.h"
#include "strategy/position_map.h"
#include "strategy/strategies/auto_boll.h"
#include "strategy/strategies/auto_tangqian.h"
#include "strategy/strategies/delay_boll.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rolling_mean_std.h"

namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The channel of row i is the extremes of row i - 1 and the spread of row i, with min_periods
// given to the extremes as window / 2 when absent; a row is scored when its value is not null,
// the channel exists, its rows hold no NaN or infinity and the spread exceeds the guard. Checked bit for bit on random walks with
// nulls, NaN, an infinity, a constant stretch and chunk boundaries.
TEST(AutoTangqian, MatchTheRollingKernels) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int variant = 0; variant < 4; ++variant) {
    test::Values<double> values;
    double x = 100.0;
    for (int i = 0; i < 400; ++i) {
      x += step(rng);
      if (u(rng) < 0.1) {
        values.push_back(std::nullopt);
      } else if (i >= 100 && i < 130) {
        values.push_back(50.0);
      } else {
        values.push_back(x);
      }
    }
    if (variant == 1) values[250] = kNaN;
    if (variant == 2) values[0] = kNaN;
    if (variant == 3) values[250] = std::numeric_limits<double>::infinity();
    const Column column = test::f64(values, {37, 1, 200}, 1);
    const NumericView<double> view(column);
    for (uint64_t window : {1, 2, 5, 40, 399, 400, 1000}) {
      for (std::optional<uint64_t> mp : {std::optional<uint64_t>{}, std::optional<uint64_t>{0},
                                         std::optional<uint64_t>{3}, std::optional<uint64_t>{300}}) {
        const uint64_t given = mp.value_or(window / 2);
        const std::vector<double> top = rolling_max(view, window, given);
        const std::vector<double> bottom = rolling_min(view, window, given);
        const std::vector<double> spread = test::doubles_of(test::rolling_std(view, window, given, "s"));
        int64_t calls = 0, scored_rows = 0;
        walk_channel_scores(view, view.length, window, mp,
                            [&](int64_t i, bool scored, double xv, double ui, double di, double si) {
                              ASSERT_EQ(i, calls++);
                              const double up = i == 0 ? kNaN : top[i - 1];
                              const double down = i == 0 ? kNaN : bottom[i - 1];
                              // The channel's rows, those of row i - 1's window, hold no NaN or infinity.
                              bool channel_finite = true;
                              const auto w = static_cast<int64_t>(std::min<uint64_t>(window, values.size()));
                              for (int64_t r = std::max<int64_t>(0, i - w); r < i; ++r) {
                                if (values[r] && !std::isfinite(*values[r])) channel_finite = false;
                              }
                              const bool expect = values[i].has_value() && !std::isnan(up) && !std::isnan(down) &&
                                                  channel_finite && spread[i] > kVarianceEpsilon;
                              ASSERT_EQ(scored, expect) << "row " << i << " window " << window;
                              if (!scored) return;
                              ++scored_rows;
                              EXPECT_TRUE(same_bits(xv, *values[i]));
                              EXPECT_TRUE(same_bits(ui, up));
                              EXPECT_TRUE(same_bits(di, down));
                              EXPECT_TRUE(same_bits(si, spread[i]));
                            });
        EXPECT_EQ(calls, view.length);
        if (variant == 0 && window == 40 && !mp) {
          EXPECT_GT(scored_rows, 100);
        }
      }
    }
  }
}

// A row limit below the column (a shorter filter) stops the callbacks there.
TEST(AutoTangqian, StopAtTheRowLimit) {
  const Column column = test::f64({1.0, 3.0, 2.0, 5.0, 4.0});
  int64_t calls = 0;
  walk_channel_scores(NumericView<double>(column), 3, 2, std::nullopt,
                      [&](int64_t, bool, double, double, double, double) { ++calls; });
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kestrel
