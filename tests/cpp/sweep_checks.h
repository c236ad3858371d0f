// The checks every native sweep passes against its single strategy: the positions its machine
// steps on the shared scores, and each combination's summary against the single paths (the
// strategy, held from the next row, replayed by calc_future_ret, summarised by summarize()).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "src/adapters.h"
#include "strategy/filter.h"
#include "strategy/equity/calc_future_ret.h"
#include "strategy/sweep/sweep_boll.h"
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
template <class Params, class Single, class MachineOf>
void expect_single_positions(const std::vector<Params>& grid, Single&& single, MachineOf&& machine_of) {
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
      const auto scores = scores_of(view, p, view.length);
      if (f == nullptr) {
        replay_stored(scores, machine_of(p), NoFilterRows{}, on_row);
      } else {
        replay_stored(scores, machine_of(p), f->rows(), on_row);
      }
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(same_bits(want[i], shared[i])) << "window " << p.window << " filtered " << (f != nullptr)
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

// Each summary of sweep(price, open, close, time, filter, combos, account, terms) is summarize()
// of the single paths of single(price, filter, combo); without filters and with Filters, with and
// without a time column, nulls in open and close, and accounts that trade on, stop at a blow-up,
// or bleed out through an absolute commission.
template <class Params, class Single, class Sweep>
void expect_single_path_summaries(const std::vector<Params>& combos, Single&& single, Sweep&& sweep) {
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
            sweep(read_float64(price), read_float64(open), read_float64(close), time, filter, combos, account, terms);
        ASSERT_EQ(got.size(), combos.size());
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
          const Summary& g = got[k];
#define KESTREL_EXPECT_SAME_STATISTIC(name, type) expect_same(g.name, want.name, #name);
          KESTREL_SUMMARY_STATISTICS(KESTREL_EXPECT_SAME_STATISTIC)
#undef KESTREL_EXPECT_SAME_STATISTIC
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
