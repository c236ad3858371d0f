// The account replay below the plugin boundary: name parsers, cost and sizing rules, and the bar
// replay on columns whose chunks do not line up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/adapters.h"
#include "core/error.h"
#include "strategy/equity/account.h"
#include "tests/cpp/columns.h"
#include "strategy/equity/calc_future_ret.h"
#include "strategy/equity/calc_future_ret_with_spread.h"

namespace kestrel::equity {
namespace {

using Opt = std::optional<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A Float64 column cut into chunks of the given sizes (the rest goes into a last chunk); a NaN
// is a value.
Column float_column(const std::vector<Opt>& values, const std::vector<int64_t>& cuts = {}) {
  return test::f64(values, std::vector<std::size_t>(cuts.begin(), cuts.end()));
}

Column bool_column(const std::vector<std::optional<bool>>& values) { return test::booleans(values); }

std::vector<Opt> read_all(const Column& column) { return test::values_of<double>(column); }

TEST(EquityNames, ParsersLowerCaseThenMatchExactly) {
  struct Case {
    const char* text;
    std::optional<CommissionType> expected;
  };
  const std::vector<Case> cases = {
      {"pct", CommissionType::Percent},   {"PCT", CommissionType::Percent},
      {"Percent", CommissionType::Percent}, {"fix", CommissionType::Absolute},
      {"Fix", CommissionType::Absolute},  {"FIXED", CommissionType::Absolute},
      {"aBsOlUtE", CommissionType::Absolute},
      {" pct", std::nullopt},             {"pct ", std::nullopt},
      {"percentage", std::nullopt},       {"", std::nullopt},
      {"p\xC3\xA7t", std::nullopt},        // c with cedilla
      {"\xEF\xBD\x90\x63t", std::nullopt},  // fullwidth p: not folded to ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(parse_commission_type(c.text), *c.expected);
      EXPECT_EQ(static_cast<int>(parse_signal_type(c.text)), static_cast<int>(*c.expected));
    } else {
      try {
        parse_commission_type(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid commission type");
      }
      try {
        parse_signal_type(c.text);
        ADD_FAILURE() << "parsed";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid signal type");
      }
    }
  }
  EXPECT_EQ(parse_open_price_method("AVERAGE"), OpenPriceMethod::Average);
  EXPECT_EQ(parse_open_price_method("First"), OpenPriceMethod::First);
  EXPECT_EQ(parse_open_price_method("last"), OpenPriceMethod::Last);
  // U+0130 lowers to "i" plus a combining dot, never to a plain "i".
  for (const char* bad : {"avg", "L\xC4\xB0ST", "first\n"}) {
    SCOPED_TRACE(bad);
    try {
      parse_open_price_method(bad);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid open price method");
    }
  }
}

TEST(EquityRules, SignKeepsTheSignBitOfZero) {
  EXPECT_EQ(sign_of(0.0), 1.0);
  EXPECT_EQ(sign_of(-0.0), -1.0);
  EXPECT_EQ(sign_of(-3.5), -1.0);
  EXPECT_EQ(sign_of(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_TRUE(std::isnan(sign_of(kNaN)));
}

TEST(EquityRules, CostAndSizingFollowTheirOrderOfOperations) {
  const CostTerms pct{CommissionType::Percent, 10.0, 0.0001};
  const CostTerms fix{CommissionType::Absolute, 10.0, 2.0};
  const double q = 3.0, p = 100.0, s = 0.2;
  EXPECT_EQ(trading_cost(pct, q, p, s), q * 10.0 * (p * 0.0001 + s));
  EXPECT_NEAR(trading_cost(pct, q, p, s), 6.3, 1e-12);
  EXPECT_EQ(trading_cost(fix, 5.0, 123.0, 0.3), 5.0 * (2.0 + 10.0 * 0.3));
  EXPECT_EQ(trading_cost(fix, 0.0, 123.0, 0.3), 0.0);

  EXPECT_EQ(lots_from_fraction(0.5, 10000.0, 100.0, 10.0, 1.0), 5.0);
  EXPECT_EQ(lots_from_fraction(-0.5, 10000.0, 100.0, 10.0, 2.0), 10.0);
  EXPECT_EQ(lots_from_fraction(0.5, 9999.0, 100.0, 10.0), 4.0);  // rounds down
  // Negative equity sizes to a negative count, rounded towards negative infinity.
  EXPECT_EQ(lots_from_fraction(0.5, -10.0, 100.0, 10.0), -1.0);
  EXPECT_TRUE(std::isnan(lots_from_fraction(kNaN, 100.0, 1.0, 1.0)));

  EXPECT_TRUE(blown_up(true, 0.0));
  EXPECT_TRUE(blown_up(true, -1.0));
  EXPECT_FALSE(blown_up(true, 1e-300));
  EXPECT_FALSE(blown_up(false, -1.0));
  EXPECT_FALSE(blown_up(true, kNaN));
}

CalcFutureRetTerms example_terms() {
  CalcFutureRetTerms t;
  t.account.init_cash = 10000.0;
  t.account.leverage = 1.0;
  t.account.cost = CostTerms{CommissionType::Absolute, 10.0, 2.0};
  t.slippage = 0.0;
  return t;
}

TEST(CalcFutureRet, MisalignedChunksAndUnequalLengths) {
  const std::vector<Opt> pos = {0.5, 0.5, std::nullopt, -0.5, 0.0, 1.0, 1.0};
  const std::vector<Opt> open = {100.0, 102.0, 103.0, 101.0, 99.0, 98.0, 97.0};
  const std::vector<Opt> close = {101.0, 100.0, std::nullopt, 100.0, 98.0, 99.0, 96.0};
  const CalcFutureRetTerms terms = example_terms();
  const Column whole = calc_future_ret(read_float64(float_column(pos)), read_float64(float_column(open)),
                                  read_float64(float_column(close)), nullptr, terms);
  const Column split = calc_future_ret(read_float64(float_column(pos, {1, 3})), read_float64(float_column(open, {4})),
                                  read_float64(float_column(close, {2, 0, 2})), nullptr, terms);
  EXPECT_EQ(whole.chunks.size(), 1u);
  EXPECT_EQ(whole.name, "");
  const std::vector<Opt> got = read_all(whole);
  EXPECT_EQ(got, read_all(split));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], 10040.0);
  EXPECT_EQ(got[1], 9990.0);
  EXPECT_EQ(got[2], 9990.0);  // a null close changes nothing

  // The pass stops at the shortest column.
  const std::vector<Opt> short_close(close.begin(), close.begin() + 4);
  const Column cut = calc_future_ret(read_float64(float_column(pos)), read_float64(float_column(open)),
                                read_float64(float_column(short_close)), nullptr, terms);
  EXPECT_EQ(read_all(cut), std::vector<Opt>(got.begin(), got.begin() + 4));
}

TEST(CalcFutureRet, NullFlagFaultsOnlyWhereTheBarIsTraded) {
  const CalcFutureRetTerms terms = example_terms();
  const Column pos = float_column({0.5, std::nullopt, 0.5});
  const Column open = float_column({100.0, 100.0, 100.0});
  const Column close = float_column({100.0, 100.0, 100.0});
  const Column harmless_flag = bool_column({false, std::nullopt, false});
  const BoolView harmless = read_bool(harmless_flag);
  EXPECT_NO_THROW(calc_future_ret(read_float64(pos), read_float64(open), read_float64(close), &harmless, terms));
  const Column fatal_flag = bool_column({false, false, std::nullopt});
  const BoolView fatal = read_bool(fatal_flag);
  EXPECT_THROW(calc_future_ret(read_float64(pos), read_float64(open), read_float64(close), &fatal, terms), Fault);

  // A halted account outputs 0.0 before it looks at the flag.
  CalcFutureRetTerms broke = terms;
  broke.account.init_cash = 0.0;
  broke.account.blowup = true;
  const Column out = calc_future_ret(read_float64(pos), read_float64(open), read_float64(close), &fatal, broke);
  EXPECT_EQ(read_all(out), (std::vector<Opt>{0.0, 0.0, 0.0}));
}

TEST(CalcFutureRetWithSpread, CostTakesTheRowsSpreadOrChargesTheCommissionTwice) {
  const CostTerms fix{CommissionType::Absolute, 10.0, 2.0};
  const CostTerms pct{CommissionType::Percent, 10.0, 0.0001};
  const Element null_spread{false, 123.0};  // the stored value behind a null is never read
  EXPECT_EQ(spread_trading_cost(fix, 5.0, 100.0, Element{true, 0.3}), 5.0 * (2.0 + 10.0 * 0.3));
  EXPECT_EQ(spread_trading_cost(fix, 5.0, 100.0, null_spread), 20.0);
  EXPECT_EQ(spread_trading_cost(pct, 3.0, 100.0, Element{true, 0.2}), 3.0 * 10.0 * (100.0 * 0.0001 + 0.2));
  EXPECT_EQ(spread_trading_cost(pct, 3.0, 100.0, null_spread), 3.0 * 10.0 * (100.0 * 0.0001 + 100.0 * 0.0001));
  EXPECT_NEAR(spread_trading_cost(pct, 3.0, 100.0, null_spread), 0.6, 1e-12);
  // A NaN spread is a value, not a missing spread.
  EXPECT_TRUE(std::isnan(spread_trading_cost(fix, 5.0, 100.0, Element{true, kNaN})));
  EXPECT_TRUE(std::isnan(spread_trading_cost(pct, 5.0, 100.0, Element{true, kNaN})));
}

// With the same spread on every bar the spread replay is the slippage replay, whatever the
// nulls, flags and chunk boundaries.
TEST(CalcFutureRetWithSpread, ConstantSpreadMatchesSlippageReplay) {
  const std::vector<Opt> pos = {0.5, 0.5, std::nullopt, -0.5, 0.0, 1.0, 1.0, 0.25, -1.0};
  const std::vector<Opt> open = {100.0, 102.0, 103.0, 101.0, 99.0, 98.0, 97.0, 99.5, 100.5};
  const std::vector<Opt> close = {101.0, 100.0, 104.0, 100.0, 98.0, 99.0, 96.0, 100.0, std::nullopt};
  const std::vector<std::optional<bool>> flag = {false, false, std::nullopt, true, false, false, true, false, std::nullopt};
  const std::vector<Opt> spread(pos.size(), 0.25);
  for (const CommissionType type : {CommissionType::Absolute, CommissionType::Percent}) {
    CalcFutureRetTerms terms = example_terms();
    terms.account.cost = CostTerms{type, 10.0, type == CommissionType::Absolute ? 2.0 : 0.0003};
    terms.slippage = 0.25;
    const Column flags = test::booleans(flag, {5});
    const BoolView flag_view = read_bool(flags);
    const std::vector<Opt> expected = read_all(calc_future_ret(read_float64(float_column(pos)), read_float64(float_column(open)),
                                                          read_float64(float_column(close)), &flag_view, terms));
    const Column got = calc_future_ret_with_spread(read_float64(float_column(pos, {2})), read_float64(float_column(open, {4, 1})),
                                              read_float64(float_column(close)), read_float64(float_column(spread, {3})),
                                              &flag_view, terms.account);
    EXPECT_EQ(got.name, "");
    EXPECT_EQ(read_all(got), expected);
  }
}

TEST(CalcFutureRetWithSpread, NullAndNaNSpreads) {
  const CalcFutureRetTerms example = example_terms();  // Absolute, c_rate 2.0, multiplier 10
  struct Case {
    const char* name;
    std::vector<Opt> pos, spread;
    std::vector<Opt> expected;
  };
  const std::vector<Opt> open = {100.0, 102.0, 102.0};
  const std::vector<Opt> close = {101.0, 100.0, 100.0};
  const std::vector<Case> cases = {
      // The worked example with a zero spread: 5 lots cost 5 * 2.0.
      {"zero-spread", {0.5, 0.5, 0.5}, {0.0, 0.0, 0.0}, {10040.0, 9990.0, 9990.0}},
      // A null spread on the trading bar charges 5 * (2.0 + 2.0) = 20.
      {"null-spread-trades", {0.5, 0.5, 0.5}, {std::nullopt, 0.3, 0.3}, {10030.0, 9980.0, 9980.0}},
      // A spread of 0.3: 5 * (2.0 + 3.0) = 25.
      {"spread-trades", {0.5, 0.5, 0.5}, {0.3, 0.3, 0.3}, {10025.0, 9975.0, 9975.0}},
      // A null or NaN spread on a bar that does not trade is never read.
      {"null-spread-idle", {0.5, 0.5, 0.5}, {0.0, std::nullopt, kNaN}, {10040.0, 9990.0, 9990.0}},
      // A NaN spread on a trading bar poisons the equity for good.
      {"nan-spread-trades", {0.5, 0.5, 0.0}, {0.0, kNaN, kNaN}, {10040.0, 9990.0, std::nullopt}},
      // A null spread never makes a bar incomplete; a null position does. The first complete bar
      // buys floor(0.5 * 10000 / 1020) = 4 lots at 102 for 4 * (2.0 + 2.0).
      {"null-position", {std::nullopt, 0.5, 0.5}, {std::nullopt, std::nullopt, 0.0}, {10000.0, 9904.0, 9904.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Column out = calc_future_ret_with_spread(read_float64(float_column(c.pos)), read_float64(float_column(open)),
                                              read_float64(float_column(close)), read_float64(float_column(c.spread)),
                                              nullptr, example.account);
    EXPECT_EQ(read_all(out), c.expected);
  }
  // The pass stops at the shortest column, the spread included.
  const Column cut = calc_future_ret_with_spread(read_float64(float_column({0.5, 0.5, 0.5})), read_float64(float_column(open)),
                                            read_float64(float_column(close)), read_float64(float_column({0.0, 0.0})),
                                            nullptr, example.account);
  EXPECT_EQ(read_all(cut), (std::vector<Opt>{10040.0, 9990.0}));
}

}  // namespace
}  // namespace kestrel::equity
