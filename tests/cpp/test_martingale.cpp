// martingale: check points from prices and spreads, against the rule written plainly.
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
#include "tests/cpp/sizing_runs.h"

namespace kestrel {
namespace {

// The betting rules, fed (price, spread, long_open) rows directly so the spread can be chosen.
TEST(MartingaleRules, CheckPointsFromPricesAndSpreads) {
  struct Row {
    double x, s;
    char long_open;  // 'T', 'F' or 'N'
  };
  struct Case {
    std::string what;
    MartingaleParams params;
    std::vector<Row> rows;
    std::vector<double> expected;
  };
  // The Kelly fraction (p * b - (1 - p)) / b after one raise of p0 = (b * init_pos + 1) / (b + 1).
  const auto kelly_after_raise = [](double init_pos, double add, double b) {
    const double p = (b * init_pos + 1.0) / (b + 1.0) + add;
    return (p * b - (1.0 - p)) / b;
  };
  const double kelly_06 = kelly_after_raise(0.1, 0.05, 1.0);  // p = 0.6: about 0.2
  std::vector<Case> cases;
  cases.push_back(Case{"worked example, pos_mul", mul_params(0.1, 2.0),
       {{100, 1, 'N'}, {98, 1, 'N'}, {96, 1, 'N'}, {99, 1, 'N'}, {101, 1, 'N'}},
       {0.1, 0.2, 0.4, 0.1, 0.1}});
  cases.push_back(Case{"win_p_addup: one fall gives the Kelly fraction of p0 + 0.05", addup_params(0.1, 0.05, 1.0),
       {{100, 1, 'N'}, {98, 1, 'N'}},
       {0.1, kelly_06}});
  cases.push_back(Case{"win_p_addup: repeated falls cap p at 1, a bet of 1", addup_params(0.1, 0.35, 2.0),
       {{100, 1, 'N'}, {98, 1, 'N'}, {96, 1, 'N'}, {94, 1, 'N'}},
       {0.1, kelly_after_raise(0.1, 0.35, 2.0), 1.0, 1.0}});
  cases.push_back(Case{"moves of exactly +-t change nothing and keep the reference", mul_params(0.1, 2.0, 2.0),
       {{100, 1, 'N'}, {102, 1, 'N'}, {98, 1, 'N'}, {97.5, 1, 'N'}, {98.5, 0.5, 'N'}, {98.6, 0.5, 'N'}},
       {0.1, 0.1, 0.1, 0.2, 0.2, 0.1}});
  cases.push_back(Case{"step 3: only every third row is a check point, the first sets the reference",
       mul_params(0.1, 2.0, 1.0, 3),
       {{100, 1, 'N'}, {90, 1, 'N'}, {80, 1, 'N'}, {70, 1, 'N'}, {60, 1, 'N'}, {75, 1, 'N'}, {50, 1, 'N'},
        {40, 1, 'N'}, {70, 1, 'N'}},
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.4}});
  cases.push_back(Case{"pos_mul: caps at 1, the reset is not capped", mul_params(0.6, 3.0),
       {{10, 1, 'N'}, {5, 1, 'N'}, {0, 1, 'N'}, {5, 1, 'N'}},
       {0.6, 1.0, 1.0, 0.6}});
  cases.push_back(Case{"reset to an init_pos above 1", mul_params(1.5, 2.0),
       {{10, 1, 'N'}, {5, 1, 'N'}, {9, 1, 'N'}},
       {1.5, 1.0, 1.5}});
  cases.push_back(Case{"long_open false flattens even within +-t; a fall then restarts at min(init_pos, 1)",
       mul_params(0.3, 2.0),
       {{100, 1, 'N'}, {98, 1, 'T'}, {98.5, 1, 'F'}, {98, 1, 'N'}, {96, 1, 'N'}, {94, 1, 'T'}},
       {0.3, 0.6, 0.0, 0.0, 0.3, 0.6}});
  cases.push_back(Case{"long_open false at the first check point only sets the reference", mul_params(0.3, 2.0),
       {{100, 1, 'F'}, {97, 1, 'N'}},
       {0.3, 0.6}});
  cases.push_back(Case{"win_p_addup: long_open false resets p", addup_params(0.1, 0.05, 1.0),
       {{100, 1, 'N'}, {98, 1, 'N'}, {99, 1, 'F'}, {97, 1, 'N'}},
       {0.1, kelly_06, 0.0, kelly_06}});
  cases.push_back(Case{"a zero spread: any rise resets, any fall raises", mul_params(0.1, 2.0),
       {{100, 0, 'N'}, {99.999, 0, 'N'}, {100.0, 0, 'N'}, {100.0, 0, 'N'}},
       {0.1, 0.2, 0.1, 0.1}});
  cases.push_back(Case{"a NaN reference: no move fires until long_open false replaces it", mul_params(0.1, 2.0),
       {{kNaN, 0, 'N'}, {50, 0, 'N'}, {1, 0, 'N'}, {2, 0, 'F'}, {1, 0, 'N'}},
       {0.1, 0.1, 0.1, 0.0, 0.1}});
  cases.push_back(Case{"a NaN price against a reference: nothing fires, the reference stays", mul_params(0.1, 2.0),
       {{100, 1, 'N'}, {kNaN, 1, 'N'}, {98, 1, 'N'}},
       {0.1, 0.1, 0.2}});
  for (const Case& c : cases) {
    std::vector<double> got;
    const auto run_rows = [&](auto machine) {
      for (const Row& r : c.rows) {
        FilterRow f;
        f.long_open = r.long_open == 'N' ? FilterValue{} : FilterValue{true, r.long_open == 'T'};
        machine.step(r.x, [&] { return r.s; }, f);
        got.push_back(machine.position());
      }
    };
    run_rows(MartingaleMachine(c.params));
    expect_positions(got, c.expected, c.what);
  }
}

TEST(MartingaleRules, ExactlyOneMode) {
  MartingaleParams both = mul_params(0.1, 2.0);
  both.win_p_addup = 0.05;
  MartingaleParams neither = mul_params(0.1, 2.0);
  neither.pos_mul.reset();
  for (const MartingaleParams& p : {both, neither}) {
    EXPECT_EQ(error_of([&] { run(kMartingale, {{1.0, 2.0}}, p); }), "win_p_addup and pos_mul should be exclusive");
  }
}

// The martingale rule written plainly over the stored rolling standard deviation: the engine's
// one-pass walk must agree with it row for row.
std::vector<double> martingale_reference(const std::vector<Opt>& xs, const std::vector<OptBool>& long_open,
                                         const MartingaleParams& p) {
  // The spread of the column with its NaN and infinite prices as nulls, and none at all while
  // the window holds one.
  std::vector<Opt> finite = xs;
  for (Opt& v : finite) {
    if (v && !std::isfinite(*v)) v = kNull;
  }
  const Column col = float_column({finite});
  std::vector<double> s;
  for (const Opt& v : test::values_of<double>(test::rolling_std(NumericView<double>(col), p.n, std::nullopt, "s"))) {
    s.push_back(v.value_or(kNaN));
  }
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (xs[i] && !std::isfinite(*xs[i])) {
      for (std::size_t j = i; j < std::min<std::size_t>(xs.size(), i + p.n); ++j) s[j] = kNaN;
    }
  }
  const double p0 = (p.b * p.init_pos + 1.0) / (p.b + 1.0);
  double pos = p.init_pos, win = p0, ref = 0.0;
  bool has_ref = false;
  uint64_t counter = 0;
  std::vector<double> out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (xs[i] && !std::isnan(s[i]) && ++counter >= p.step) {
      const double x = *xs[i];
      counter = 0;
      if (!has_ref) {
        ref = x;
        has_ref = true;
      } else if (!long_open.empty() && long_open[i] == F) {
        win = p0;
        pos = 0.0;
        ref = x;
      } else {
        const double d = x - ref, t = s[i] * p.take_profit;
        if (d > t) {
          win = p0;
          pos = p.init_pos;
          ref = x;
        } else if (d < -t) {
          if (p.win_p_addup) {
            win = std::fmin(win + *p.win_p_addup, 1.0);
            pos = (win * p.b - (1.0 - win)) / p.b;
          } else {
            pos = pos == 0.0 ? std::fmin(p.init_pos, 1.0) : std::fmin(pos * *p.pos_mul, 1.0);
          }
          ref = x;
        }
      }
    }
    out.push_back(pos);
  }
  return out;
}

TEST(Martingale, AgreesWithTheStoredSpreadOnRandomWalks) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> move(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int variant = 0; variant < 6; ++variant) {
    std::vector<Opt> xs;
    std::vector<OptBool> lo;
    double price = 100.0;
    for (int i = 0; i < 400; ++i) {
      price += move(rng);
      xs.push_back(u(rng) < 0.1 ? kNull : Opt(price));
      const double r = u(rng);
      lo.push_back(r < 0.1 ? F : (r < 0.2 ? N : T));
    }
    // Non-finite prices void the spread of the windows that hold them, then leave.
    if (variant == 3) xs[150] = kNaN;
    if (variant == 4) xs[0] = kInf, xs[399] = kNaN;
    if (variant == 5) xs[40] = kInf, xs[41] = -kInf, xs[300] = kNaN;
    MartingaleParams p = variant % 2 == 0 ? mul_params(0.1, 2.0, 1.5, 1 + variant) : addup_params(0.2, 0.07, 1.5);
    p.n = 10 + 5 * static_cast<uint64_t>(variant);
    // Split the column into chunks of differing sizes.
    const std::vector<std::vector<Opt>> chunks = {{xs.begin(), xs.begin() + 7},
                                                  {xs.begin() + 7, xs.begin() + 200},
                                                  {xs.begin() + 200, xs.end()}};
    expect_positions(run(kMartingale, chunks, p), martingale_reference(xs, {}, p), "no filter " + std::to_string(variant));
    std::vector<std::string> rows;
    for (const OptBool& v : lo) rows.push_back(std::string(1, v == T ? 'T' : (v == F ? 'F' : 'N')) + "TTT");
    expect_positions(run(kMartingale, chunks, p, rows), martingale_reference(xs, lo, p),
                     "long_open " + std::to_string(variant));
  }
}

// Rows before the spread has max(2, n / 2) valid values, and null rows, emit the carried bet and
// do not count towards `step`.
TEST(Martingale, RowsWithoutSpreadOrPriceDoNotCount) {
  MartingaleParams p = mul_params(0.1, 2.0, 0.0, 2);
  p.n = 6;  // spread defined from the third valid value
  // Rows 0 and 1 lack a spread and row 2 is the first counted; the check points are rows 4 and 7.
  const std::vector<double> got = run(kMartingale, {{10, 9, 8, kNull, 7, kNull, 6, 5, 1}}, p);
  expect_positions(got, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2}, "step 2");
  // Only long_open is read: stops and short_open change nothing.
  const std::vector<double> filtered =
      run(kMartingale, {{10, 9, 8, kNull, 7, kNull, 6, 5, 1}}, p,
          {"NTFT", "TTFT", "NTFT", "TTFT", "TTFT", "TTFT", "TTFT", "TTFT", "TTFT"});
  expect_positions(filtered, got, "other filters");
}

// A NaN or infinite price leaves rows without a spread while it is in the window (they emit the
// carried bet and count for nothing); once it has left, the thresholds are the ordinary ones
// again rather than 0, so a move of half a point after it no longer resets the bet.
TEST(Martingale, NonFinitePricesVoidTheirWindowsOnly) {
  MartingaleParams p = mul_params(0.1, 2.0);  // n = 4: a spread from two valid values
  const std::vector<double> want = {0.1, 0.1, 0.2, 0.1, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2};
  for (const double spoiled : {kNaN, kInf, -kInf}) {
    expect_positions(run(kMartingale, {{100, 104, 100, 104, 100, spoiled, 104, 100}, {104, 100.5, 101}}, p), want,
                     "price " + std::to_string(spoiled));
  }
}

// A filter column shorter than the prices ends the pass there.
TEST(Martingale, ShorterFiltersEndThePass) {
  const FilterColumns f({"NNNN", "NNNN", "NNNN"});
  const Column x = float_column({{2.0, 2.0, 2.0, 2.0, 2.0}});
  EXPECT_EQ(positions(martingale(NumericView<double>(x), &*f.filter, mul_params(0.1, 2.0))).size(), 3u);
}

}  // namespace
}  // namespace kestrel
