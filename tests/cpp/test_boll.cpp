// boll: the band-score walk under its state machine (shared with auto_boll and delay_boll),
// against the rolling kernels it stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rolling_mean_std.h"
#include "src/strategy_inputs.h"
#include "strategy/filter.h"
#include "strategy/position_map.h"
#include "strategy/strategies/boll.h"

namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Band scores

// A column as a plain vector, with the cursor interface of the kernels' views.
struct VecView {
  // One optional per row; length is the row count handed to the walks, kept apart from the vector.
  std::vector<std::optional<double>> values;
  int64_t length;

  // The cursor hands out rows in order, a null as an Element with a false flag and a stored 0.0,
  // so reading a null's value yields 0.0.
  struct Cursor {
    const VecView* view;
    std::size_t i = 0;
    Element next() {
      const auto& v = view->values[i++];
      return Element{v.has_value(), v.value_or(0.0)};
    }
  };
  Cursor cursor() const { return Cursor{this}; }
};

// memcmp compares bits, so a NaN matches only a NaN with the same bits and 0.0 does not match
// -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The one-walk scores equal scoring against the stored rolling_mean and rolling_std sequences,
// bit for bit, including nulls, a constant stretch (zero spread) and a NaN that poisons the sums.
TEST(Boll, BandScoresMatchTheRollingKernels) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int variant = 0; variant < 3; ++variant) {
    VecView view{{}, 300};
    double x = 100.0;
    for (int i = 0; i < view.length; ++i) {
      x += step(rng);
      if (u(rng) < 0.1) {
        view.values.push_back(std::nullopt);
      } else if (i >= 100 && i < 120) {
        view.values.push_back(50.0);
      } else {
        view.values.push_back(x);
      }
    }
    // A NaN at row 200 or at row 0 poisons the running sums of every window that holds it.
    if (variant == 1) view.values[200] = kNaN;
    if (variant == 2) view.values[0] = kNaN;
    for (uint64_t window : {1, 2, 5, 40, 1000}) {
      for (std::optional<uint64_t> mp : {std::optional<uint64_t>{}, std::optional<uint64_t>{0},
                                         std::optional<uint64_t>{3}, std::optional<uint64_t>{100}}) {
        std::vector<double> m, s;
        // Null results become NaN, so a missing mean fails the isnan check and a missing spread
        // fails s[i] > 0.0.
        for (const auto& v : test::values_of<double>(test::rolling_mean(view, window, mp, "m"))) m.push_back(v.value_or(kNaN));
        for (const auto& v : test::values_of<double>(test::rolling_std(view, window, mp, "s"))) s.push_back(v.value_or(kNaN));
        int64_t calls = 0, scored_rows = 0;
        walk_band_scores(view, view.length, window, mp, [&](int64_t i, bool scored, double xv, double z) {
          ASSERT_EQ(i, calls++);
          const auto& v = view.values[i];
          // A row is scored only with a value, a mean and a strictly positive spread, so the
          // constant stretch's zero spread leaves rows unscored.
          const bool expect_scored = v.has_value() && !std::isnan(m[i]) && s[i] > 0.0;
          ASSERT_EQ(scored, expect_scored) << "row " << i << " window " << window;
          if (scored) {
            ++scored_rows;
            EXPECT_TRUE(same_bits(xv, *v));
            // The score must be, bit for bit, (x - mean) / spread taken from the stored sequences.
            EXPECT_TRUE(same_bits(z, (*v - m[i]) / s[i])) << "row " << i << " window " << window;
          }
        });
        EXPECT_EQ(calls, view.length);
        // Guards against a vacuous pass: variant 0 with window 40 and the default min_periods must
        // score some row.
        if (variant == 0 && window == 40 && !mp) {
          EXPECT_GT(scored_rows, 0);
        }
      }
    }
  }
}

TEST(Boll, BandScoresStopAtTheRowLimit) {
  const VecView view{{1.0, 2.0, std::nullopt, 4.0, 5.0}, 5};
  int64_t calls = 0;
  // A limit of 3 below the 5 rows gives exactly three callbacks.
  walk_band_scores(view, 3, 2, std::nullopt, [&](int64_t, bool, double, double) { ++calls; });
  EXPECT_EQ(calls, 3);
  std::vector<bool> scored;
  // With a limit of 4, rows 0, 1 and 3 are scored and the null row 2 is not; each scored row's
  // score equals its value.
  walk_unit_scores(view, 4, [&](int64_t, bool s, double x, double z) {
    scored.push_back(s);
    if (s) {
      EXPECT_EQ(x, z);
    }
  });
  EXPECT_EQ(scored, (std::vector<bool>{true, true, false, true}));
}

}  // namespace
}  // namespace kestrel
