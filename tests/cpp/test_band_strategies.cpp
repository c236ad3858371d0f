// The pieces of the band strategies below their state machines: the one-walk channel of
// auto_tangqian against the rolling kernels it stands for, and the sizing map at its extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <array>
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

// A result column as doubles, a null as NaN.
std::vector<double> doubles(const Column& c) {
  std::vector<double> out;
  for (const auto& v : test::values_of<double>(c)) out.push_back(v.value_or(kNaN));
  return out;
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
        const std::vector<double> spread = doubles(test::rolling_std(view, window, given, "s"));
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

// The sizing map at the ends of the 32-bit range: bounds at +-2147483647 make the memory
// 2147483647 long (kept as a count, so this costs nothing), and the extended outer bounds meet
// them in empty or one-key intervals.
TEST(SizeMapExtremes, BoundsAtTheEndsOfTheRange) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const SizeMap sized = size_map(IntPosMap{{-kMax, 0, kMax}, {1.0, 2.0, 3.0, 4.0}});
  EXPECT_EQ(sized.memory_length, 2147483647u);
  struct Case {
    int32_t key;
    double expected;
  };
  // Extended bounds: kMin, -kMax, 0, kMax, kMax. Negative keys take (b[i], b[i+1]], others
  // [b[i], b[i+1]); the last interval [kMax, kMax) is empty.
  for (const Case& c : {Case{kMin, kNaN}, Case{-kMax, 1.0}, Case{-kMax + 1, 2.0}, Case{-1, 2.0}, Case{0, 3.0},
                        Case{kMax - 1, 3.0}, Case{kMax, kNaN}}) {
    EXPECT_TRUE(same_bits(get_adjust_param(c.key, sized.map), c.expected)) << c.key;
  }
  AdaptiveSizing sizing(sized);
  for (int k = 0; k < 1000; ++k) {
    sizing.open(10.0, 1.0);
    sizing.close(1.0, k % 3 == 0 ? 9.0 : 11.0);
  }
  // No entry has left yet: every recorded trade counts.
  EXPECT_EQ(sizing.memory().balance(), 1000 - 2 * 334);
  EXPECT_EQ(sizing.open(10.0, 2.0), 6.0);
}

// The three engines read the price and each filter through its own chunk boundaries and slice
// offsets: cutting the columns differently changes nothing, and every row gets a position.
TEST(BandEngines, ChunkingChangesNothing) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int64_t n : {0, 1, 2, 300}) {
    test::Values<double> prices;
    std::vector<test::Values<bool>> flags(4);
    double x = 100.0;
    for (int64_t i = 0; i < n; ++i) {
      x += step(rng);
      prices.push_back(pick(rng) == 0 ? std::nullopt : std::optional<double>(x));
      for (auto& f : flags) f.push_back(pick(rng) < 2 ? std::nullopt : std::optional<bool>(pick(rng) < 7));
    }
    const auto cut = [&](std::size_t k) {
      return n < 300 ? std::vector<std::size_t>{} : std::vector<std::size_t>{13 + k * 29, 1, 100};
    };
    const Column whole = test::f64(prices);
    const Column pieces = test::f64(prices, cut(0), 1);
    std::array<Column, 4> whole_flags, piece_flags;
    for (std::size_t k = 0; k < 4; ++k) {
      whole_flags[k] = test::booleans(flags[k]);
      piece_flags[k] = test::booleans(flags[k], cut(k + 1), 3);
    }
    const auto filter_of = [](const std::array<Column, 4>& c) {
      return StrategyFilter({BoolView(c[0]), BoolView(c[1]), BoolView(c[2]), BoolView(c[3])});
    };
    const StrategyFilter fw = filter_of(whole_flags), fp = filter_of(piece_flags);
    const NumericView<double> vw(whole), vp(pieces);
    const auto same_column = [&](const Column& a, const Column& b) {
      ASSERT_EQ(a.chunks.size(), 1u);
      EXPECT_EQ(a.chunks[0]->get().length, n);
      EXPECT_EQ(test::values_of<double>(a), test::values_of<double>(b));
    };
    AutoBollParams ab;
    ab.window = 10;
    ab.open_width = 1.0;
    ab.stop_width = 0.3;
    DelayBollParams db;
    db.window = 10;
    db.open_width = 1.5;
    db.stop_width = 0.2;
    db.delay_width = 0.8;
    db.chase_param = 2.0;
    AutoTangqianParams tq;
    tq.window = 12;
    tq.open_width = 0.1;
    tq.stop_width = 0.5;
    tq.pos_map = IntPosMap{{-1, 0, 1}, {1.0, 0.5, 0.25, 0.125}};
    ab.long_signal = db.long_signal = tq.long_signal = 1.0;
    ab.short_signal = db.short_signal = tq.short_signal = -1.0;
    same_column(auto_boll(vp, &fp, ab), auto_boll(vw, &fw, ab));
    same_column(delay_boll(vp, &fp, db), delay_boll(vw, &fw, db));
    same_column(auto_tangqian(vp, &fp, tq), auto_tangqian(vw, &fw, tq));
    same_column(auto_tangqian(vp, nullptr, tq), auto_tangqian(vw, nullptr, tq));
  }
}

}  // namespace
}  // namespace kestrel
