// The sizing and timing strategies: martingale, fix_time and prob_threshold. Rows in, positions
// out, through the same entry points the expressions call.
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

namespace kestrel {
namespace {

// kNaN serves both as a stored NaN input and as the expected reading of a null position, because
// positions() turns nulls into NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Opt = std::optional<double>;
using OptBool = std::optional<bool>;
const Opt kNull = std::nullopt;
// Single-letter booleans so that filter and long_open vectors read like the row strings
// FilterColumns takes.
const OptBool T = true, F = false, N = std::nullopt;

// A Float64 column in the given chunks (the second a slice); nullopt is a null, NaN a stored NaN.
Column float_column(const std::vector<std::vector<Opt>>& chunks) {
  std::vector<OwnedArray> arrays;
  // Chunk index 1 is stored behind 3 leading rows, so any call with two or more chunks reads a
  // sliced array. Every other chunk starts at offset 0.
  for (std::size_t k = 0; k < chunks.size(); ++k) arrays.push_back(test::array_of<double>(chunks[k], k == 1 ? 3 : 0));
  return test::column_of("x", float64_type(), std::move(arrays));
}

// The four filter columns, each row given as a string of T, F and N (true, false, null) in the
// order long_open, long_stop, short_open, short_stop.
struct FilterColumns {
  std::vector<Column> inputs;
  std::optional<StrategyFilter> filter;

  explicit FilterColumns(const std::vector<std::string>& rows) {
    // Input 0 is an empty Float64 column in the driving position. Only indices 1 to 4 are named as
    // filters below.
    inputs.push_back(float_column({{}}));
    for (std::size_t k = 0; k < 4; ++k) {
      std::vector<OptBool> col;
      // Any character other than 'T' or 'F' reads as null. Each row string needs at least four
      // characters, one per filter column.
      for (const std::string& r : rows) col.push_back(r[k] == 'T' ? T : (r[k] == 'F' ? F : N));
      inputs.push_back(test::booleans(col));
    }
    // The filter is set only after inputs holds all five columns. run() and the last test read it
    // through &*filter.
    filter = from_inputs(Inputs(inputs), {1, 2, 3, 4});
  }
};

// The emitted positions, a null read back as NaN.
std::vector<double> positions(const Column& c) {
  std::vector<double> out;
  // Mapping a null to NaN lets same() treat a null position and a NaN position as equal, so
  // expected vectors write both as kNaN.
  for (const Opt& v : test::values_of<double>(c)) out.push_back(v.value_or(kNaN));
  return out;
}

// NaN matches NaN. Otherwise this is plain ==, so 0.0 and -0.0 also count as the same.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_positions(const std::vector<double>& got, const std::vector<double>& expected, const std::string& what) {
  // ASSERT_EQ returns from this function on a size mismatch, so the loop below never indexes past
  // the shorter vector.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same(got[i], expected[i])) << what << " row " << i << ": got " << got[i] << " expected " << expected[i];
  }
}

// Returns the message of an Error thrown by body, or "(no error)" if body finishes. Exceptions of
// other types are not caught here.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Runs a strategy on a Float64 column (given chunks) with optional filter rows.
template <class Params, class Strategy>
std::vector<double> run(Strategy strategy, const std::vector<std::vector<Opt>>& chunks, const Params& params,
                        const std::vector<std::string>& filter_rows = {}) {
  const Column x = float_column(chunks);
  // With no filter rows the strategy receives nullptr in place of a filter.
  if (filter_rows.empty()) return positions(strategy(NumericView<double>(x), nullptr, params));
  const FilterColumns f(filter_rows);
  // The filter columns are built apart from the price column, so their lengths may differ; the
  // last test relies on this to end a pass early.
  return positions(strategy(NumericView<double>(x), &*f.filter, params));
}

// Each strategy is wrapped in a generic lambda so run() can take it as one callable whatever the
// view type. All three share the shape (view, filter pointer, params).
const auto kMartingale = [](const auto& v, const StrategyFilter* f, const MartingaleParams& p) {
  return martingale(v, f, p);
};
const auto kFixTime = [](const auto& v, const StrategyFilter* f, const FixTimeParams& p) { return fix_time(v, f, p); };
const auto kProbThreshold = [](const auto& v, const StrategyFilter* f, const ProbThresholdParams& p) {
  return prob_threshold(v, f, p);
};

// ---------------------------------------------------------------------------------------------
// martingale

MartingaleParams mul_params(double init_pos, double pos_mul, double take_profit = 1.0, uint64_t step = 1) {
  MartingaleParams p;
  p.n = 4;
  p.step = step;
  p.init_pos = init_pos;
  p.pos_mul = pos_mul;
  p.take_profit = take_profit;
  // In martingale_reference, b enters only p0 and the Kelly bet, and both drive the win_p_addup
  // mode alone.
  p.b = 1.0;
  return p;
}

MartingaleParams addup_params(double init_pos, double add, double b) {
  // Clearing pos_mul leaves win_p_addup as the only mode set. Setting both modes, or neither, is
  // rejected, as ExactlyOneMode checks.
  MartingaleParams p = mul_params(init_pos, 0.0);
  p.pos_mul.reset();
  p.win_p_addup = add;
  p.b = b;
  return p;
}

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
    // Example: init_pos 0.1 and b 2 give p0 = 1.2 / 3 = 0.4. Adding 0.35 raises p to 0.75, a Kelly
    // bet of (1.5 - 0.25) / 2 = 0.625.
    const double p = (b * init_pos + 1.0) / (b + 1.0) + add;
    return (p * b - (1.0 - p)) / b;
  };
  const double kelly_06 = kelly_after_raise(0.1, 0.05, 1.0);  // p = 0.6: about 0.2
  std::vector<Case> cases;
  // Spread 1 and take_profit 1 make t = 1. The row at 100 sets the reference. 98 and 96 each fall
  // 2, doubling 0.1 to 0.2 and then 0.4. 99 rises 3 and 101 rises 2, and each rise resets to
  // init_pos.
  cases.push_back(Case{"worked example, pos_mul", mul_params(0.1, 2.0),
       {{100, 1, 'N'}, {98, 1, 'N'}, {96, 1, 'N'}, {99, 1, 'N'}, {101, 1, 'N'}},
       {0.1, 0.2, 0.4, 0.1, 0.1}});
  cases.push_back(Case{"win_p_addup: one fall gives the Kelly fraction of p0 + 0.05", addup_params(0.1, 0.05, 1.0),
       {{100, 1, 'N'}, {98, 1, 'N'}},
       {0.1, kelly_06}});
  // p0 is 0.4, so the first fall gives p 0.75 and a bet of 0.625. The second fall would give p
  // 1.1, which is capped at 1 for a bet of (2 - 0) / 2 = 1, and the third stays there.
  cases.push_back(Case{"win_p_addup: repeated falls cap p at 1, a bet of 1", addup_params(0.1, 0.35, 2.0),
       {{100, 1, 'N'}, {98, 1, 'N'}, {96, 1, 'N'}, {94, 1, 'N'}},
       {0.1, kelly_after_raise(0.1, 0.35, 2.0), 1.0, 1.0}});
  // take_profit 2 makes t = 2. Prices of 102 and 98 lie exactly 2 from the reference 100, so 100
  // stays. 97.5 falls 2.5 and doubles the bet. With spread 0.5, t becomes 1, so 98.5 holds and
  // 98.6, 1.1 above, resets.
  cases.push_back(Case{"moves of exactly +-t change nothing and keep the reference", mul_params(0.1, 2.0, 2.0),
       {{100, 1, 'N'}, {102, 1, 'N'}, {98, 1, 'N'}, {97.5, 1, 'N'}, {98.5, 0.5, 'N'}, {98.6, 0.5, 'N'}},
       {0.1, 0.1, 0.1, 0.2, 0.2, 0.1}});
  // The counter reaches 3 on rows 2, 5 and 8. Row 2 sets the reference to 80, row 5 (75) falls and
  // doubles, and row 8 (70) falls and doubles again. The lows of 60 and 40 are never checked.
  cases.push_back(Case{"step 3: only every third row is a check point, the first sets the reference",
       mul_params(0.1, 2.0, 1.0, 3),
       {{100, 1, 'N'}, {90, 1, 'N'}, {80, 1, 'N'}, {70, 1, 'N'}, {60, 1, 'N'}, {75, 1, 'N'}, {50, 1, 'N'},
        {40, 1, 'N'}, {70, 1, 'N'}},
       {0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.4}});
  // 0.6 * 3 = 1.8 is capped at 1, and the next fall keeps 1. The rise from 0 to 5 resets to 0.6.
  cases.push_back(Case{"pos_mul: caps at 1, the reset is not capped", mul_params(0.6, 3.0),
       {{10, 1, 'N'}, {5, 1, 'N'}, {0, 1, 'N'}, {5, 1, 'N'}},
       {0.6, 1.0, 1.0, 0.6}});
  // The first row emits init_pos 1.5 uncapped. The fall gives min(3, 1) = 1, and the rise from 5
  // to 9 resets to 1.5.
  cases.push_back(Case{"reset to an init_pos above 1", mul_params(1.5, 2.0),
       {{10, 1, 'N'}, {5, 1, 'N'}, {9, 1, 'N'}},
       {1.5, 1.0, 1.5}});
  // 98.5 lies within t of the reference 98, yet the false flag sets 0 and makes 98.5 the
  // reference. 98 then moves only 0.5. 96 falls 2.5 from 98.5 and restarts at 0.3 instead of
  // multiplying 0.
  cases.push_back(Case{"long_open false flattens even within +-t; a fall then restarts at min(init_pos, 1)",
       mul_params(0.3, 2.0),
       {{100, 1, 'N'}, {98, 1, 'T'}, {98.5, 1, 'F'}, {98, 1, 'N'}, {96, 1, 'N'}, {94, 1, 'T'}},
       {0.3, 0.6, 0.0, 0.0, 0.3, 0.6}});
  // Setting the first reference comes before the flag is read, so the position stays 0.3. The fall
  // to 97 then doubles it.
  cases.push_back(Case{"long_open false at the first check point only sets the reference", mul_params(0.3, 2.0),
       {{100, 1, 'F'}, {97, 1, 'N'}},
       {0.3, 0.6}});
  // The false flag at 99 resets p to p0 = 0.55 and the bet to 0. The fall to 97 therefore raises p
  // only to 0.6, which gives the same 0.2 bet rather than the bet for 0.65.
  cases.push_back(Case{"win_p_addup: long_open false resets p", addup_params(0.1, 0.05, 1.0),
       {{100, 1, 'N'}, {98, 1, 'N'}, {99, 1, 'F'}, {97, 1, 'N'}},
       {0.1, kelly_06, 0.0, kelly_06}});
  // With t = 0 the 0.001 fall doubles the bet and the return to 100.0 resets it. An unchanged
  // 100.0 is neither a rise nor a fall.
  cases.push_back(Case{"a zero spread: any rise resets, any fall raises", mul_params(0.1, 2.0),
       {{100, 0, 'N'}, {99.999, 0, 'N'}, {100.0, 0, 'N'}, {100.0, 0, 'N'}},
       {0.1, 0.2, 0.1, 0.1}});
  // Every difference from a NaN reference is NaN, so both comparisons fail. The false flag at 2
  // makes 2 the reference, and the fall to 1 then restarts the bet at 0.1.
  cases.push_back(Case{"a NaN reference: no move fires until long_open false replaces it", mul_params(0.1, 2.0),
       {{kNaN, 0, 'N'}, {50, 0, 'N'}, {1, 0, 'N'}, {2, 0, 'F'}, {1, 0, 'N'}},
       {0.1, 0.1, 0.1, 0.0, 0.1}});
  // The NaN price gives a NaN difference, so 100 stays the reference and 98 lies 2 below it.
  cases.push_back(Case{"a NaN price against a reference: nothing fires, the reference stays", mul_params(0.1, 2.0),
       {{100, 1, 'N'}, {kNaN, 1, 'N'}, {98, 1, 'N'}},
       {0.1, 0.1, 0.2}});
  for (const Case& c : cases) {
    std::vector<double> got;
    const auto run_rows = [&](auto machine) {
      for (const Row& r : c.rows) {
        FilterRow f;
        // Only long_open is set, and the other filters keep their default. FilterValue{true, v} is
        // a valid reading of v.
        f.long_open = r.long_open == 'N' ? FilterValue{} : FilterValue{true, r.long_open == 'T'};
        // The chosen spread is passed as a callable, and position() is read after every step.
        machine.step(r.x, [&] { return r.s; }, f);
        got.push_back(machine.position());
      }
    };
    // The mode is a template argument: true for win_p_addup, false for pos_mul.
    if (c.params.win_p_addup) {
      run_rows(MartingaleMachine<true>(c.params));
    } else {
      run_rows(MartingaleMachine<false>(c.params));
    }
    expect_positions(got, c.expected, c.what);
  }
}

TEST(MartingaleRules, ExactlyOneMode) {
  MartingaleParams both = mul_params(0.1, 2.0);
  both.win_p_addup = 0.05;
  MartingaleParams neither = mul_params(0.1, 2.0);
  neither.pos_mul.reset();
  // Both combinations must raise the same message on a two-row column.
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
  // Non-finite prices become nulls, so the rolling spread skips them like missing values. The loop
  // below voids the windows that held them instead.
  for (Opt& v : finite) {
    if (v && !std::isfinite(*v)) v = kNull;
  }
  const Column col = float_column({finite});
  std::vector<double> s;
  // No explicit minimum count is given. RowsWithoutSpreadOrPriceDoNotCount shows the spread needs
  // max(2, n / 2) valid values.
  for (const Opt& v : test::values_of<double>(test::rolling_std(NumericView<double>(col), p.n, std::nullopt, "s"))) {
    s.push_back(v.value_or(kNaN));
  }
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (xs[i] && !std::isfinite(*xs[i])) {
      // A non-finite price at row i voids rows i to i + n - 1, the windows holding it. With n = 4
      // and a NaN at row 5, that is rows 5 to 8.
      for (std::size_t j = i; j < std::min<std::size_t>(xs.size(), i + p.n); ++j) s[j] = kNaN;
    }
  }
  const double p0 = (p.b * p.init_pos + 1.0) / (p.b + 1.0);
  // ref means something only once has_ref is set, which the first check point does.
  double pos = p.init_pos, win = p0, ref = 0.0;
  bool has_ref = false;
  uint64_t counter = 0;
  std::vector<double> out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // && stops early, so the counter advances only on rows with both a price and a spread. A
    // non-finite price always has a NaN spread here and never counts.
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
        // These comparisons are strict, so a move of exactly t, or a NaN difference, changes
        // nothing and keeps the reference.
        if (d > t) {
          win = p0;
          pos = p.init_pos;
          ref = x;
        } else if (d < -t) {
          if (p.win_p_addup) {
            win = std::fmin(win + *p.win_p_addup, 1.0);
            // At win = 1 this Kelly fraction is exactly 1.
            pos = (win * p.b - (1.0 - win)) / p.b;
          } else {
            // Multiplying 0 after a flatten would keep it at 0, so the bet restarts at
            // min(init_pos, 1). An init_pos above 1 appears uncapped only on a reset.
            pos = pos == 0.0 ? std::fmin(p.init_pos, 1.0) : std::fmin(pos * *p.pos_mul, 1.0);
          }
          ref = x;
        }
      }
    }
    // Every row emits the carried position, including rows that are not check points.
    out.push_back(pos);
  }
  return out;
}

TEST(Martingale, AgreesWithTheStoredSpreadOnRandomWalks) {
  // The seed is fixed, so the six walks are the same on every run.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> move(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int variant = 0; variant < 6; ++variant) {
    std::vector<Opt> xs;
    std::vector<OptBool> lo;
    double price = 100.0;
    for (int i = 0; i < 400; ++i) {
      price += move(rng);
      // About one price in ten is null, but the walk keeps advancing under a null.
      xs.push_back(u(rng) < 0.1 ? kNull : Opt(price));
      const double r = u(rng);
      // long_open is false on about 10% of rows, null on 10%, and true on the rest.
      lo.push_back(r < 0.1 ? F : (r < 0.2 ? N : T));
    }
    // Non-finite prices void the spread of the windows that hold them, then leave.
    if (variant == 3) xs[150] = kNaN;
    // An infinity on the first row and a NaN on the last give windows cut off at both ends of the
    // column.
    if (variant == 4) xs[0] = kInf, xs[399] = kNaN;
    // Two adjacent infinities of opposite sign fall inside overlapping windows.
    if (variant == 5) xs[40] = kInf, xs[41] = -kInf, xs[300] = kNaN;
    // Even variants use pos_mul with take_profit 1.5 and step 1, 3 or 5. Odd variants use
    // win_p_addup with b 1.5.
    MartingaleParams p = variant % 2 == 0 ? mul_params(0.1, 2.0, 1.5, 1 + variant) : addup_params(0.2, 0.07, 1.5);
    // Windows run from 10 to 35 rows, so each variant voids a different span.
    p.n = 10 + 5 * static_cast<uint64_t>(variant);
    // Split the column into chunks of differing sizes.
    const std::vector<std::vector<Opt>> chunks = {{xs.begin(), xs.begin() + 7},
                                                  {xs.begin() + 7, xs.begin() + 200},
                                                  {xs.begin() + 200, xs.end()}};
    expect_positions(run(kMartingale, chunks, p), martingale_reference(xs, {}, p), "no filter " + std::to_string(variant));
    std::vector<std::string> rows;
    // The other three filters are all true, stops included, while the reference reads only
    // long_open.
    for (const OptBool& v : lo) rows.push_back(std::string(1, v == T ? 'T' : (v == F ? 'F' : 'N')) + "TTT");
    expect_positions(run(kMartingale, chunks, p, rows), martingale_reference(xs, lo, p),
                     "long_open " + std::to_string(variant));
  }
}

// Rows before the spread has max(2, n / 2) valid values, and null rows, emit the carried bet and
// do not count towards `step`.
TEST(Martingale, RowsWithoutSpreadOrPriceDoNotCount) {
  // take_profit 0 makes any move fire, so only the counting decides when the bet changes.
  MartingaleParams p = mul_params(0.1, 2.0, 0.0, 2);
  p.n = 6;  // spread defined from the third valid value
  // Rows 0 and 1 lack a spread and row 2 is the first counted; the check points are rows 4 and 7.
  const std::vector<double> got = run(kMartingale, {{10, 9, 8, kNull, 7, kNull, 6, 5, 1}}, p);
  // Row 4 sets the reference to 7, and row 7 falls to 5 and doubles the bet. Row 8's drop to 1 is
  // only the first count of the next pair.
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
  // Row 1 sets the reference to 104, and the swings of 4 on rows 2 to 4 alternate the bet. Rows 5
  // to 8 hold the spoiled price in their windows and carry 0.2. At row 9 the window 104, 100, 104,
  // 100.5 gives a spread well above the 0.5 move from 100, and row 10 also stays within its
  // spread.
  MartingaleParams p = mul_params(0.1, 2.0);  // n = 4: a spread from two valid values
  const std::vector<double> want = {0.1, 0.1, 0.2, 0.1, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2};
  for (const double spoiled : {kNaN, kInf, -kInf}) {
    expect_positions(run(kMartingale, {{100, 104, 100, 104, 100, spoiled, 104, 100}, {104, 100.5, 101}}, p), want,
                     "price " + std::to_string(spoiled));
  }
}

// ---------------------------------------------------------------------------------------------
// fix_time

FixTimeParams fix_params(uint64_t n, bool extend_time, std::optional<FloatPosMap> map = std::nullopt) {
  // The aggregate order is n, then the optional map, then extend_time.
  return FixTimeParams{n, std::move(map), extend_time};
}

TEST(FixTime, HoldsForNRows) {
  struct Case {
    std::string what;
    FixTimeParams params;
    std::vector<Opt> scores;
    std::vector<double> expected;
  };
  // Worked example with n = 2: 2.0 holds 1 through rows 1 and 2, and -1.6 holds -1 through row 4
  // and the null row 5, which still counts down. The edges case shows the default map: -1.5 gives
  // -1, 1.5 gives 1, and ±1.4 and -0.0 give 0. With map {0, 5}, 6.0 maps to 0 yet leaves the hold
  // opened by 1.0 running until its count ends.
  const std::vector<Case> cases = {
      {"worked example", fix_params(2, false), {0, 2.0, 0.3, 0.1, -1.6, kNull, 0.2, 0.0}, {0, 1, 1, 0, -1, -1, 0, 0}},
      {"a renewal keeps the count", fix_params(2, false), {2.0, 1.8, 0.0, 0.0}, {1, 1, 0, 0}},
      {"a renewal restarts the count", fix_params(2, true), {2.0, 1.8, 0.0, 0.0}, {1, 1, 1, 0}},
      {"the opposite signal inherits the count", fix_params(3, false), {2.0, -2.0, 0.0, 0.0}, {1, -1, -1, 0}},
      {"the map's edges", fix_params(1, false), {-1.5, 1.5, 1.4, -1.4, -0.0}, {-1, 1, 0, 0, 0}},
      {"n 1: the signal row only", fix_params(1, true), {2.0, 0.0, -3.0, -3.0, kNull}, {1, 0, -1, -1, 0}},
      {"a NaN score is held as null", fix_params(3, false), {kNaN, 0.0, 0.0, 0.0}, {kNaN, kNaN, kNaN, 0}},
      {"infinities match no interval", fix_params(2, false), {kInf, 0.0, 0.0, -kInf}, {kNaN, kNaN, 0, kNaN}},
      {"a hold ending on a signal row restarts", fix_params(2, false), {2.0, 0.0, 2.0, 0.0, 0.0}, {1, 1, 1, 1, 0}},
      {"null rows count down and keep the hold", fix_params(3, false), {-2.0, kNull, kNull, kNull}, {-1, -1, -1, 0}},
      {"zero in an outer interval never ends a hold at once",
       fix_params(3, false, FloatPosMap{{0.0, 5.0}, {-1.0, 1.0, 0.0}}),
       {1.0, 6.0, 6.0, 6.0, -1.0},
       {1, 1, 1, 0, -1}},
      {"a later matching interval wins", fix_params(1, false, FloatPosMap{{5.0, 0.0}, {10.0, 20.0, 30.0}}),
       {3.0, -3.0},
       {30, 10}},
  };
  for (const Case& c : cases) {
    expect_positions(run(kFixTime, {c.scores}, c.params), c.expected, c.what);
  }
}

TEST(FixTime, FiltersGateTheHeldSide) {
  struct Case {
    std::string what;
    std::vector<Opt> scores;
    std::vector<std::string> filters;
    std::vector<double> expected;
  };
  // Each case holds for 4 rows. A false open or a true stop acts only on the side it names.
  // long_stop true on the row where -2.0 opens a short leaves that short open. In the last case,
  // short_open false ends the held short on a null row.
  const std::vector<Case> cases = {
      {"long_open false flattens for the rest of the hold", {2.0, 0.0, 0.0, 0.0, 0.0},
       {"NNNN", "FNNN", "TNNN", "TNNN", "TNNN"}, {1, 0, 0, 0, 0}},
      {"null permits, null and false force nothing", {2.0, 0.0, -2.0, 0.0},
       {"NNNN", "NFNN", "NNNF", "TNTN"}, {1, 1, -1, -1}},
      {"a stop closes only its own side", {2.0, 0.0, -2.0, 0.0},
       {"NNNT", "NNFN", "NTNN", "NNNT"}, {1, 1, -1, 0}},
      {"a renewed signal after a filter close is taken again", {2.0, 2.0, 2.0}, {"NTNN", "NNNN", "FNNN"}, {0, 1, 0}},
      {"filters apply on null rows", {-2.0, kNull, kNull}, {"NNNN", "NNNN", "NNFN"}, {-1, -1, 0}},
  };
  for (const Case& c : cases) {
    expect_positions(run(kFixTime, {c.scores}, fix_params(4, false), c.filters), c.expected, c.what);
  }
}

// The block lookup fix_time uses equals get_pos key by key, on bounds, between them, beyond the
// finite doubles, for NaN, and on maps whose intervals overlap or outnumber the positions.
TEST(FixTime, BlockLookupEqualsGetPos) {
  const double big = std::numeric_limits<double>::max();
  // The keys straddle each bound and include ±0, the largest finite doubles, the infinities and
  // NaN.
  const std::vector<double> keys = {-kInf, -big, -1e300, -1.5, -1.4999999999999998, -1.0, -0.0, 0.0, 0.5,
                                    1.4999999999999998, 1.5, 3.0, 1e300, big, kInf, kNaN, -3.0, 5.0};
  // The maps are: the default; overlapping bounds; a repeated bound -1.0, which makes an empty
  // interval; as many bounds as positions; and no bounds with one position.
  const std::vector<PositionMap<double>> maps = {
      fix_time_map(std::nullopt),
      extend_float_bounds({5.0, 0.0}, {10.0, 20.0, 30.0}),
      extend_float_bounds({-1.0, -1.0, 1.0}, {1.0, 2.0, 3.0, 4.0}),
      extend_float_bounds({1.0}, {1.0}),
      extend_float_bounds({}, {7.0}),
  };
  for (std::size_t m = 0; m < maps.size(); ++m) {
    std::vector<double> got(keys.size());
    // One block call fills got, and each result must then equal the one-key lookup, with NaN
    // matching NaN.
    get_pos_block(keys.data(), got.data(), keys.size(), maps[m]);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      EXPECT_TRUE(same(got[k], get_pos(keys[k], maps[m]))) << "map " << m << " key " << keys[k];
    }
  }
}

TEST(FixTime, ChecksInOrder) {
  struct Case {
    FixTimeParams params;
    std::string error;
  };
  // Map checks come before the n check. With n = 0 a bad map is reported, and an empty position
  // list outranks a length mismatch. n = 0 fails only when the map is valid.
  const std::vector<Case> cases = {
      {fix_params(0, false, FloatPosMap{{1.0}, {}}), "pos vec should not be empty"},
      {fix_params(0, false, FloatPosMap{{}, {}}), "pos vec should not be empty"},
      {fix_params(0, false, FloatPosMap{{1.0, 2.0}, {1.0, 2.0}}), "bound vec length should be pos vec length - 1"},
      {fix_params(0, false, FloatPosMap{{}, {1.0, 2.0}}), "bound vec length should be pos vec length - 1"},
      {fix_params(0, false), "n should be greater than or equal to 1"},
      {fix_params(0, true, FloatPosMap{{}, {7.0}}), "n should be greater than or equal to 1"},
      {fix_params(1, false, FloatPosMap{{}, {7.0}}), "(no error)"},
  };
  // A one-row column is enough, since only the parameter checks are at stake.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { run(kFixTime, {{1.0}}, c.params); }), c.error);
  // A single interval spanning the finite doubles.
  expect_positions(run(kFixTime, {{-1e300, 0.0, 1e300}}, fix_params(1, false, FloatPosMap{{}, {7.0}})), {7, 7, 7},
                   "one interval");
}

// ---------------------------------------------------------------------------------------------
// prob_threshold

ProbThresholdParams prob_params(double per_hand, double max_hand, double lo = 0.6, double ls = 0.5, double so = 0.4,
                                double ss = 0.5) {
  // The aggregate order is the four levels (long_open, long_stop, short_open, short_stop), then
  // per_hand and max_hand.
  return ProbThresholdParams{lo, ls, so, ss, per_hand, max_hand};
}

TEST(ProbThreshold, AddsAndCloses) {
  struct Case {
    std::string what;
    ProbThresholdParams params;
    std::vector<Opt> probs;
    std::vector<std::string> filters;  // empty: none
    std::vector<double> expected;
  };
  // In the worked example, 0.65 and 0.7 add two hands and 0.8 is capped. 0.55 stays above the 0.5
  // long stop. 0.45 closes the long without reaching 0.4, 0.3 and 0.35 add two shorts, and 0.52
  // closes them. In "no room", 1 + 1 exceeds 1.5. A NaN row obeys a stop force but a null row does
  // not.
  const std::vector<Case> cases = {
      {"worked example", prob_params(1, 2), {0.55, 0.65, 0.7, 0.8, 0.55, 0.45, 0.3, 0.35, 0.52}, {},
       {0, 1, 2, 2, 2, 0, -1, -2, 0}},
      {"the levels themselves count", prob_params(1, 3), {0.6, 0.5, 0.4, 0.5}, {}, {1, 0, -1, 0}},
      {"no room for a second hand", prob_params(1, 1.5), {0.7, 0.7, 0.3, 0.3}, {}, {1, 1, -1, -1}},
      {"per_hand equal to max_hand", prob_params(2, 2), {0.7, 0.9, 0.3, 0.45, 0.7}, {}, {2, 2, -2, -2, 2}},
      {"a short turns long in one row", prob_params(1, 2), {0.3, 0.3, 0.7}, {}, {-1, -2, 1}},
      {"nulls and NaN leave the position", prob_params(1, 2), {kNull, 0.7, kNull, kNaN, 0.1}, {}, {0, 1, 1, 1, -1}},
      // An opening row runs no closing test, even when its own stop filter is true.
      {"adding skips the closing test", prob_params(1, 2), {0.7, 0.7}, {"NNNN", "NTNN"}, {1, 2}},
      {"long_open false runs the closing test instead", prob_params(1, 2), {0.7, 0.7, 0.7},
       {"NNNN", "FNNN", "FTNN"}, {1, 1, 0}},
      {"a stop closes only its own side", prob_params(1, 2), {0.3, 0.45, 0.45, 0.7, 0.55},
       {"NNNN", "NTNN", "NNNT", "NNNN", "NNNT"}, {-1, -1, 0, 1, 1}},
      {"a cap reached runs the closing test", prob_params(1, 1), {0.7, 0.7}, {"NNNN", "TTNN"}, {1, 0}},
      {"short_open false, null permits", prob_params(1, 2), {0.3, 0.3, 0.3}, {"NNFN", "NNNN", "NFNF"}, {0, -1, -2}},
      {"a NaN row still obeys a force", prob_params(1, 2), {0.7, kNaN}, {"NNNN", "NTNN"}, {1, 0}},
      {"null rows ignore forces", prob_params(1, 2), {0.7, kNull}, {"NNNN", "NTNN"}, {1, 1}},
  };
  for (const Case& c : cases) {
    expect_positions(run(kProbThreshold, {c.probs}, c.params, c.filters), c.expected, c.what);
  }
}

TEST(ProbThreshold, ChecksInOrder) {
  struct Case {
    ProbThresholdParams params;
    std::string error;
  };
  const std::string hands = "hand per signal should be less than or equal to max hand";
  const std::string long_levels = "long open thres should be greater than long stop thres";
  const std::string short_levels = "short open thres should be less than short stop thres";
  const std::string open_levels = "long open thres should be greater than short open thres";
  // Checks run in the order hands, long levels, short levels, open levels, and only the first
  // failure is reported. NaN fails every comparison, and equal levels fail because the rules are
  // strict.
  const std::vector<Case> cases = {
      {prob_params(2, 1, 0.5, 0.6, 0.6, 0.5), hands},
      {prob_params(kNaN, 1), hands},
      {prob_params(1, kNaN), hands},
      {prob_params(1, 1, 0.5, 0.5, 0.6, 0.5), long_levels},
      {prob_params(1, 1, kNaN, 0.5), long_levels},
      {prob_params(1, 1, 0.6, 0.5, 0.5, 0.5), short_levels},
      {prob_params(1, 1, 0.6, 0.5, 0.4, kNaN), short_levels},
      {prob_params(1, 1, 0.4, 0.3, 0.4, 0.5), open_levels},
      {prob_params(1, 1, 0.4, 0.3, 0.45, 0.5), open_levels},
      {prob_params(1, 1), "(no error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { run(kProbThreshold, {{0.5}}, c.params); }), c.error);
}

// ---------------------------------------------------------------------------------------------
// Shared by the three: chunked columns with nulls read like one chunk, and the pass stops at the
// shortest column.

TEST(SizingStrategies, ChunksAndValueTypes) {
  const std::vector<Opt> xs = {0.7, kNull, 0.3, 0.3, 0.65, 0.9, kNull, 0.2, 0.55};
  // The middle chunk is empty and, being chunk 1, is stored as a slice. The first chunk ends on a
  // null.
  const std::vector<std::vector<Opt>> chunked = {{xs.begin(), xs.begin() + 2}, {}, {xs.begin() + 2, xs.end()}};
  const ProbThresholdParams pp = prob_params(1, 2);
  expect_positions(run(kProbThreshold, chunked, pp), run(kProbThreshold, {xs}, pp), "prob_threshold");
  // Uses extend_time with a one-bound map that has two positions.
  const FixTimeParams fp = fix_params(2, true, FloatPosMap{{0.5}, {-1.0, 1.0}});
  expect_positions(run(kFixTime, chunked, fp), run(kFixTime, {xs}, fp), "fix_time");

  // Int32 scores convert exactly.
  const Column int_col = test::column_of<int32_t>("i", int32_type(), {0, 2, -2, 1});
  // Through the default map, 2 gives 1, -2 gives -1, and 1 lies below 1.5 and gives 0.
  expect_positions(positions(fix_time(NumericView<int32_t>(int_col), nullptr, fix_params(1, false))), {0, 1, -1, 0},
                   "int32");

  // Filters shorter than the driving column end the pass.
  const FilterColumns f({"NNNN", "NNNN", "NNNN"});
  const Column x = float_column({{2.0, 2.0, 2.0, 2.0, 2.0}});
  // Each strategy stops after three rows, the length of the shorter filter columns.
  EXPECT_EQ(positions(fix_time(NumericView<double>(x), &*f.filter, fix_params(1, false))).size(), 3u);
  EXPECT_EQ(positions(prob_threshold(NumericView<double>(x), &*f.filter, pp)).size(), 3u);
  EXPECT_EQ(positions(martingale(NumericView<double>(x), &*f.filter, mul_params(0.1, 2.0))).size(), 3u);
}

}  // namespace
}  // namespace kestrel
