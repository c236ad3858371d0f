// Every strategy's native sweep against its single strategy, one typed table over the
// strategies: the positions its machine steps on the shared scores, and each combination's summary
// against the single paths (the strategy, held from the next row, replayed by calc_future_ret,
// summarised by summarize()). Adding a strategy's sweep adds its grid here.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "src/adapters.h"
#include "strategy/filter.h"
#include "strategy/equity/calc_future_ret.h"
#include "strategy/strategies/auto_boll.h"
#include "strategy/strategies/auto_tangqian.h"
#include "strategy/strategies/boll.h"
#include "strategy/strategies/delay_boll.h"
#include "strategy/strategies/fix_time.h"
#include "strategy/strategies/martingale.h"
#include "strategy/strategies/prob_threshold.h"
#include "strategy/sweep/sweep.h"
#include "tests/cpp/columns.h"

namespace kestrel::test {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A walk of 400 prices in three chunks, with nulls, and a NaN that poisons the window sums.
inline Values<double> prices() {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Values<double> out;
  double x = 100.0;
  for (int i = 0; i < 400; ++i) {
    x += step(rng);
    if (i == 150) {
      out.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (u(rng) < 0.08) {
      out.push_back(std::nullopt);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// Four filter columns as long as prices(): each true, false or null at random (mostly true, so
// that the openings still happen), each cut into chunks of its own.
struct Filters {
  std::vector<Column> columns;

  Filters() {
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<int> pick(0, 9);
    for (std::size_t k = 0; k < 4; ++k) {
      Values<bool> flags;
      for (int i = 0; i < 400; ++i) flags.push_back(pick(rng) < 1 ? std::nullopt : std::optional<bool>(pick(rng) < 7));
      columns.push_back(booleans(flags, {40 + 61 * k, 90}, static_cast<int64_t>(k)));
    }
  }

  StrategyFilter filter() const {
    return StrategyFilter({BoolView(columns[0]), BoolView(columns[1]), BoolView(columns[2]), BoolView(columns[3])});
  }
};

// Steps machine_of(p) on scores_of(p) for every combination of `grid`, without filters and with
// Filters, and expects the single strategy's positions, bit for bit (single(view, filter, p) is
// the strategy).
template <class Params, class Single>
void expect_single_positions(const std::vector<Params>& grid, Single&& single) {
  using Traits = SweepTraits<Params>;
  std::deque<decltype(Traits::sizing(grid.front()))> sizings;  // each machine's own, kept in place
  const auto machine_of = [&](const Params& p) { return Traits::machine(p, sizings.emplace_back(Traits::sizing(p))); };
  const Column price = f64(prices(), {120, 170});
  const NumericView<double> view = read_float64(price);
  const Filters filters;
  const StrategyFilter filter = filters.filter();
  bool filters_matter = false;
  for (const Params& p : grid) {
    filters_matter = filters_matter || doubles_of(single(view, nullptr, p)) != doubles_of(single(view, &filter, p));
    for (const StrategyFilter* f : {static_cast<const StrategyFilter*>(nullptr), &filter}) {
      const std::vector<double> want = doubles_of(single(view, f, p));
      std::vector<double> shared(want.size());
      const auto on_row = [&](int64_t i, double position) { shared[static_cast<std::size_t>(i)] = position; };
      const auto scores = Traits::scores(view, p, view.length);
      if (f == nullptr) {
        replay_stored(scores, machine_of(p), NoFilterRows{}, on_row);
      } else {
        replay_stored(scores, machine_of(p), f->rows(), on_row);
      }
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(same_bits(want[i], shared[i])) << "combination " << (&p - grid.data()) << " filtered " << (f != nullptr)
                                                   << " row " << i;
      }
    }
  }
  EXPECT_TRUE(filters_matter) << "the filters change no combination's positions";
}

template <class T>
void expect_same(const Stat<T>& a, const Stat<T>& b, const char* name) {
  EXPECT_EQ(a.valid, b.valid) << name;
  if (a.valid && b.valid) {
    if constexpr (std::is_same_v<T, double>) {
      EXPECT_TRUE(same_bits(a.value, b.value)) << name << ": " << a.value << " vs " << b.value;
    } else {
      EXPECT_EQ(a.value, b.value) << name;
    }
  }
}

// The record of each segment of an equity path and its held positions (rows [cuts[s - 1],
// cuts[s])), against sums taken here in long double over the segment's own rows: the counts,
// ends, rows and positions exactly, the moments of the returns to 1e-12 of their scale.
void expect_segment_records(const double* records, const SummaryColumn& equity, const SummaryColumn& held,
                            const std::vector<int64_t>& cuts) {
  using F = SegmentField;
  std::vector<int64_t> edges{0};
  edges.insert(edges.end(), cuts.begin(), cuts.end());
  edges.push_back(equity.rows);
  std::optional<double> last_held_before;
  for (std::size_t s = 0; s + 1 < edges.size(); ++s) {
    SCOPED_TRACE("segment " + std::to_string(s));
    const double* r = records + s * kSegmentFields;
    const auto at = [&](F f) { return r[static_cast<int>(f)]; };
    std::vector<double> values, rows;
    std::vector<long double> returns;
    int64_t held_count = 0, exposed = 0;
    long double traded = 0.0L, join = 0.0L;
    for (int64_t i = edges[s]; i < std::min(edges[s + 1], equity.rows); ++i) {
      if (equity.at(i)) {
        if (!values.empty() && values.back() > 0.0) {
          returns.push_back(static_cast<long double>(equity.values[i]) / values.back() - 1.0L);
        }
        values.push_back(equity.values[i]);
        rows.push_back(static_cast<double>(i));
      }
      if (held.at(i)) {
        const double p = held.values[i];
        if (last_held_before) {
          const long double change = std::fabs(static_cast<long double>(p) - *last_held_before);
          traded += change;
          if (held_count == 0) join = change;
        }
        ++held_count;
        exposed += p != 0.0;
        last_held_before = p;
      }
    }
    EXPECT_EQ(at(F::values), static_cast<double>(values.size()));
    EXPECT_EQ(at(F::returns), static_cast<double>(returns.size()));
    EXPECT_EQ(at(F::held), static_cast<double>(held_count));
    EXPECT_EQ(at(F::exposed), static_cast<double>(exposed));
    EXPECT_NEAR(at(F::traded), static_cast<double>(traded), 1e-9);
    EXPECT_NEAR(at(F::join), static_cast<double>(join), 1e-12);
    if (!values.empty()) {
      EXPECT_TRUE(same_bits(at(F::first), values.front()));
      EXPECT_TRUE(same_bits(at(F::last), values.back()));
      EXPECT_EQ(at(F::first_row), rows.front());
      EXPECT_EQ(at(F::last_row), rows.back());
    }
    if (returns.empty()) continue;
    long double mean = 0.0L;
    for (const long double x : returns) mean += x;
    mean /= static_cast<long double>(returns.size());
    long double m2 = 0.0L, m3 = 0.0L, m4 = 0.0L;
    for (const long double x : returns) {
      const long double d = x - mean;
      m2 += d * d;
      m3 += d * d * d;
      m4 += d * d * d * d;
    }
    const double scale = std::sqrt(static_cast<double>(m2) / static_cast<double>(returns.size()));
    EXPECT_NEAR(at(F::mean), static_cast<double>(mean), 1e-12 * scale);
    EXPECT_NEAR(at(F::m2), static_cast<double>(m2), 1e-12 * static_cast<double>(m2));
    EXPECT_NEAR(at(F::m3), static_cast<double>(m3), 1e-12 * static_cast<double>(m2) * scale);
    EXPECT_NEAR(at(F::m4), static_cast<double>(m4), 1e-12 * static_cast<double>(m4));
  }
}

// Each summary of sweep_combinations(price, open, close, time, filter, combos, account, terms) is summarize()
// of the single paths of single(price, filter, combo); without filters and with Filters, with and
// without a time column, nulls in open and close, and accounts that trade on, stop at a blow-up,
// or bleed out through an absolute commission.
template <class Params, class Single>
void expect_single_path_summaries(const std::vector<Params>& combos, Single&& single) {
  const Values<double> raw = prices();
  const Column price = f64(raw, {120, 170});
  Values<double> open_values, close_values;
  Values<int64_t> time_values;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const double c = 100.0 + std::sin(static_cast<double>(i) / 7.0) * 5.0;
    open_values.push_back(i % 37 == 5 ? std::optional<double>() : std::optional<double>(c + 0.3));
    close_values.push_back(i % 53 == 20 ? std::optional<double>() : std::optional<double>(c));
    time_values.push_back(i == 390 ? std::optional<int64_t>() : std::optional<int64_t>(int64_t{3'600'000'000'000} * i));
  }
  const Column open = f64(open_values, {200});
  const Column close = f64(close_values);
  std::vector<uint8_t> time_validity((raw.size() + 7) / 8, 0);
  std::vector<int64_t> times(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    times[i] = time_values[i].value_or(0);
    if (time_values[i]) set_bit(time_validity.data(), static_cast<int64_t>(i));
  }
  const Filters filters;
  const StrategyFilter strategy_filter = filters.filter();
  struct Account {
    double init_cash;
    bool blowup;
    equity::CommissionType commission;
    double c_rate;
  };
  const Account accounts[] = {
      {1'000'000.0, true, equity::CommissionType::Percent, 0.0003},
      {1'000'000.0, false, equity::CommissionType::Absolute, 2.5},
      // Each trade costs about half the cash: equity reaches zero and below within a few trades.
      {5'000.0, true, equity::CommissionType::Absolute, 400.0},
      {5'000.0, false, equity::CommissionType::Absolute, 400.0},
  };
  for (const Account& a : accounts) {
    equity::CalcFutureRetTerms account;
    account.account.init_cash = a.init_cash;
    account.account.leverage = 2.0;
    account.account.blowup = a.blowup;
    account.account.cost = equity::CostTerms{a.commission, 10.0, a.c_rate};
    account.slippage = 0.5;
    SCOPED_TRACE("init_cash " + std::to_string(a.init_cash) + " blowup " + std::to_string(a.blowup));
    bool reached_zero = false;
    for (const StrategyFilter* filter : {static_cast<const StrategyFilter*>(nullptr), &strategy_filter}) {
      for (const SweepTime time : {SweepTime{}, SweepTime{times.data(), time_validity.data()}}) {
        SCOPED_TRACE(filter == nullptr ? "no filters" : "filters");
        const std::optional<double> per_year = time.values == nullptr ? std::optional<double>(252.0) : std::nullopt;
        const SummaryTerms terms{per_year, 0.02, std::nullopt};
        const std::vector<Summary> got =
            sweep_combinations(read_float64(price), read_float64(open), read_float64(close), time, filter, combos, account, terms);
        ASSERT_EQ(got.size(), combos.size());
        // Cut into segments (an empty one among them) or not, the summaries keep their bits.
        const SweepSegments cut{true, {0, 97, 200, 200, 333}}, whole{true, {}};
        std::vector<double> cut_records, whole_records;
        const std::vector<Summary> got_cut = sweep_combinations(read_float64(price), read_float64(open),
                                                                read_float64(close), time, filter, combos, account,
                                                                terms, cut, &cut_records);
        const std::vector<Summary> got_whole = sweep_combinations(read_float64(price), read_float64(open),
                                                                  read_float64(close), time, filter, combos, account,
                                                                  terms, whole, &whole_records);
        ASSERT_EQ(cut_records.size(), combos.size() * cut.count() * kSegmentFields);
        ASSERT_EQ(whole_records.size(), combos.size() * kSegmentFields);
        for (std::size_t k = 0; k < combos.size(); ++k) {
          const std::vector<double> position = doubles_of(single(read_float64(price), filter, combos[k]));
          Values<double> held{0.0};
          for (std::size_t i = 0; i + 1 < position.size(); ++i) {
            held.push_back(std::isnan(position[i]) ? std::nullopt : std::optional<double>(position[i]));
          }
          const Column held_column = f64(held);
          const Column equity = equity::calc_future_ret(read_float64(held_column), read_float64(open),
                                                        read_float64(close), nullptr, account);
          const auto as_summary = [](const Column& c) {
            const PrimitiveChunk<double> chunk = read_float64(c).chunks.front();
            return SummaryColumn{chunk.values, chunk.validity, chunk.length};
          };
          std::vector<double> scratch;
          const Summary want =
              summarize(as_summary(equity), as_summary(held_column), time.values, time.validity, terms, scratch);
          for (const Summary* g : {&got[k], &got_cut[k], &got_whole[k]}) {
#define KESTREL_EXPECT_SAME_STATISTIC(name, type) expect_same(g->name, want.name, #name);
            KESTREL_SUMMARY_STATISTICS(KESTREL_EXPECT_SAME_STATISTIC)
#undef KESTREL_EXPECT_SAME_STATISTIC
          }
          expect_segment_records(cut_records.data() + k * cut.count() * kSegmentFields, as_summary(equity),
                                 as_summary(held_column), cut.cuts);
          expect_segment_records(whole_records.data() + k * kSegmentFields, as_summary(equity),
                                 as_summary(held_column), {});
          if (a.init_cash > 100'000.0) {
            EXPECT_TRUE(want.sharpe.valid) << "combination " << k << " traded nothing to compare";
          }
          reached_zero = reached_zero || (want.cagr.valid && want.cagr.value == -1.0);
        }
      }
    }
    // The small accounts' equity reaches zero or below: returns skip the values after those.
    if (a.init_cash < 100'000.0) {
      EXPECT_TRUE(reached_zero);
    }
  }
}

}  // namespace kestrel::test

namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Per strategy: its single expression and a grid with windows shared by more combinations than a
// pass runs side by side, min_periods (given, and the default spelled out, which groups apart),
// the strategy's variants and a NaN signal (null positions).
template <class Params>
struct Strategy;

template <>
struct Strategy<BollParams> {
  static constexpr auto single = boll;
  // An exit level, delay_open, and a combination without scoring.
  static std::vector<BollParams> grid() {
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
};

template <>
struct Strategy<DelayBollParams> {
  static constexpr auto single = delay_boll;
  // A chase level.
  static std::vector<DelayBollParams> grid() {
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
        {6, 1.5, 0.2, 0.8, std::nullopt, 3, 0.0},            {13, 1.2, 0.1, 0.6, 2.5, 4, kNaN},
    };
    std::vector<DelayBollParams> out;
    for (const Row& r : rows) {
      out.push_back(DelayBollParams{r.window, r.open, r.stop, r.delay, r.chase, r.min_periods, 1.0, -1.0,
                                    r.close_signal});
    }
    return out;
  }
};

// A grid row of the sized band strategies (auto_tangqian has no delay_open), and a position map
// unlike the default one.
struct SizedRow {
  uint64_t window;
  double open, stop;
  std::optional<uint64_t> min_periods;
  std::optional<IntPosMap> pos_map;
  bool delay_open = false;
};
const IntPosMap own_map{{-1, 1}, {1.0, 0.5, 0.25}};

template <>
struct Strategy<AutoBollParams> {
  static constexpr auto single = auto_boll;
  // A position map of its own (each combination sized by its own record of trades), delay_open.
  static std::vector<AutoBollParams> grid() {
    const SizedRow rows[] = {
        {6, 1.0, 0.0, std::nullopt, std::nullopt, false}, {6, 1.5, 0.3, std::nullopt, own_map, false},
        {6, 0.8, 0.1, std::nullopt, std::nullopt, true},  {6, 1.2, 0.0, std::nullopt, own_map, true},
        {6, 1.0, 0.2, std::nullopt, std::nullopt, false}, {13, 1.0, 0.0, std::nullopt, std::nullopt, false},
        {6, 1.0, 0.0, 3, own_map, false},                 {13, 1.2, 0.1, 4, own_map, true},
    };
    std::vector<AutoBollParams> out;
    for (const SizedRow& r : rows) {
      out.push_back(AutoBollParams{r.window, r.open, r.stop, r.min_periods, r.pos_map, r.delay_open, 1.0, -1.0, 0.0});
    }
    return out;
  }
};

template <>
struct Strategy<AutoTangqianParams> {
  static constexpr auto single = auto_tangqian;
  // The shared walk is the channel and the spread; a position map of its own.
  static std::vector<AutoTangqianParams> grid() {
    const SizedRow rows[] = {
        {6, 0.0, 0.5, std::nullopt, std::nullopt}, {6, 0.3, 0.2, std::nullopt, own_map},
        {6, 0.1, 0.0, std::nullopt, std::nullopt}, {6, 0.5, 0.8, std::nullopt, own_map},
        {6, 0.0, 0.3, 3, std::nullopt},            {13, 0.0, 0.5, std::nullopt, std::nullopt},
        {13, 0.2, 0.1, 4, own_map},                {13, 0.1, 0.2, std::nullopt, own_map},
    };
    std::vector<AutoTangqianParams> out;
    for (const SizedRow& r : rows) {
      out.push_back(AutoTangqianParams{r.window, r.open, r.stop, r.min_periods, r.pos_map, 1.0, -1.0, 0.0});
    }
    return out;
  }
};

template <>
struct Strategy<MartingaleParams> {
  static constexpr auto single = martingale;
  // Both ways to raise the bet, check points every row and every few, a NaN step.
  static std::vector<MartingaleParams> grid() {
    const std::optional<double> none;
    return {
        MartingaleParams{6, 1, 0.1, 0.1, none, 0.5, 1.0},  MartingaleParams{6, 2, 0.2, none, 2.0, 1.0, 1.0},
        MartingaleParams{6, 1, 0.05, 0.2, none, 0.2, 2.0}, MartingaleParams{6, 3, 0.1, none, 1.5, 0.8, 1.0},
        MartingaleParams{6, 1, 0.1, kNaN, none, 0.5, 1.0}, MartingaleParams{13, 1, 0.1, 0.1, none, 0.5, 1.0},
        MartingaleParams{13, 2, 0.3, none, 1.2, 0.3, 1.5},
    };
  }
};

template <>
struct Strategy<FixTimeParams> {
  static constexpr auto single = fix_time;
  // Maps shared by several combinations (the prices as scores: bounds about 100), the default map,
  // with and without extend_time.
  static std::vector<FixTimeParams> grid() {
    const FloatPosMap narrow{{98.0, 102.0}, {-1.0, 0.0, 1.0}};
    const FloatPosMap steps{{95.0, 100.0, 105.0}, {-1.0, -0.5, 0.5, 1.0}};
    return {
        FixTimeParams{3, narrow, false}, FixTimeParams{8, narrow, true},  FixTimeParams{1, narrow, false},
        FixTimeParams{5, narrow, true},  FixTimeParams{20, narrow, false}, FixTimeParams{4, steps, false},
        FixTimeParams{6, steps, true},   FixTimeParams{2, std::nullopt, false},
    };
  }
};

template <>
struct Strategy<ProbThresholdParams> {
  static constexpr auto single = prob_threshold;
  // Levels about the prices (every combination shares the one walk of values), room for one hand
  // and for several.
  static std::vector<ProbThresholdParams> grid() {
    return {
        ProbThresholdParams{102.0, 100.0, 96.0, 98.0, 0.5, 2.0}, ProbThresholdParams{101.0, 99.0, 97.0, 99.0, 1.0, 1.0},
        ProbThresholdParams{103.0, 101.0, 95.0, 97.0, 0.3, 1.5}, ProbThresholdParams{100.5, 99.5, 98.0, 99.0, 0.5, 0.5},
        ProbThresholdParams{104.0, 99.0, 94.0, 99.0, 0.25, 3.0},
    };
  }
};

template <class Params>
class Sweep : public ::testing::Test {};
using Strategies = ::testing::Types<BollParams, DelayBollParams, AutoBollParams, AutoTangqianParams, MartingaleParams,
                                    FixTimeParams, ProbThresholdParams>;
TYPED_TEST_SUITE(Sweep, Strategies);

// The row of the shared scores equals the single strategy's positions, bit for bit.
TYPED_TEST(Sweep, SharedScoresGiveTheSingleStrategysPositions) {
  test::expect_single_positions(Strategy<TypeParam>::grid(), Strategy<TypeParam>::single);
}

TYPED_TEST(Sweep, SummariesAreThoseOfTheSinglePaths) {
  test::expect_single_path_summaries(Strategy<TypeParam>::grid(), Strategy<TypeParam>::single);
}

}  // namespace
}  // namespace kestrel
