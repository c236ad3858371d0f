// The tick-data account replays below the plugin boundary: the equity replay under both signal
// types and the profit breakdown, tick tables in, equity or records out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/adapters.h"
#include "core/error.h"
#include "strategy/equity/rows.h"
#include "strategy/equity/tick_costs.h"
#include "strategy/equity/calc_tick_future_ret.h"
#include "strategy/equity/calc_tick_future_ret_full.h"
#include "tests/cpp/columns.h"

namespace kestrel::equity {
namespace {

using Opt = std::optional<double>;
using OptBool = std::optional<bool>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Opt null;

struct Tick {
  Opt pos, bid, ask;
  OptBool flag = false;
};

// The tick columns, each cut at its own rows, and the flag column when asked for.
struct TickColumns {
  Column pos, bid, ask, flag;
  bool with_flag;

  // Every other chunk of a cut column is a slice of a longer array.
  TickColumns(const std::vector<Tick>& ticks, bool with_flag, const std::vector<std::vector<std::size_t>>& cuts = {{}, {}, {}, {}})
      : with_flag(with_flag) {
    std::vector<Opt> p, b, a;
    std::vector<OptBool> f;
    for (const Tick& t : ticks) {
      p.push_back(t.pos);
      b.push_back(t.bid);
      a.push_back(t.ask);
      f.push_back(t.flag);
    }
    pos = test::f64(p, cuts[0], 2);
    bid = test::f64(b, cuts[1], 3);
    ask = test::f64(a, cuts[2], 1);
    flag = test::booleans(f, cuts[3], 5);
  }

  template <class Replay>
  Column run(Replay&& replay) const {
    const BoolView flags = read_bool(flag);
    return replay(read_float64(pos), read_float64(bid), read_float64(ask), with_flag ? &flags : nullptr);
  }
};

// The worked examples' account: Absolute commission of 1.0 per lot, 10 units per lot, 1000 cash.
TickAccountTerms example_account() { return TickAccountTerms{1000.0, false, CostTerms{CommissionType::Absolute, 10.0, 1.0}}; }

std::vector<Opt> read_all(const Column& column) { return test::values_of<double>(column); }

// Field k of a struct column, row by row across its chunks.
std::vector<Opt> read_field(const Column& column, std::size_t k) {
  std::vector<Opt> out;
  for (const Chunk& chunk : column.chunks) {
    const PrimitiveChunk<double> field(*chunk->get().children[k]);
    for (int64_t i = 0; i < field.length; ++i) out.push_back(field.valid(i) ? Opt(field.values[i]) : std::nullopt);
  }
  return out;
}

std::vector<Opt> equity_of(const std::vector<Tick>& ticks, const CalcTickFutureRetTerms& terms, bool with_flag = false) {
  return read_all(TickColumns(ticks, with_flag).run([&](auto&&... columns) { return calc_tick_future_ret(columns..., terms); }));
}

// The row walk hands over blocks of up to 64 rows with their validity and flag bits as words:
// every row must come out as it went in, whatever the chunk boundaries, slice offsets and null
// positions.
TEST(RowWalk, RowsComeOutAsTheyWentIn) {
  std::mt19937 rng(5);
  const std::size_t n = 700;
  std::vector<Opt> a(n), b(n);
  std::vector<OptBool> f(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 7 != 0) a[i] = static_cast<double>(i);
    if (rng() % 3 != 0) b[i] = -static_cast<double>(i);
    if (rng() % 5 != 0) f[i] = rng() % 2 == 0;
  }
  const Column ca = test::f64(a, {1, 64, 130, 7}, 3);  // sliced chunks start mid-byte
  const Column cb = test::f64(b, {200, 9}, 13);
  const Column cf = test::booleans(f, {63, 64, 65}, 6);
  const NumericView<double> va(ca), vb(cb);
  const BoolView vf(cf);
  for (const bool with_flag : {false, true}) {
    SCOPED_TRACE(with_flag);
    std::vector<Opt> got_a, got_b;
    std::vector<OptBool> got_f;
    const auto collect = [&](const RowBlock<2>& block) {
      ASSERT_EQ(block.row, static_cast<int64_t>(got_a.size()));  // blocks in order, none skipped
      ASSERT_TRUE(block.count >= 1 && block.count <= 64);
      for (int j = 0; j < block.count; ++j) {
        const std::array<Element, 2> row = block.cells(j);
        const FlagCell flag = block.flag(j);
        got_a.push_back(row[0].valid ? Opt(row[0].value) : std::nullopt);
        got_b.push_back(row[1].valid ? Opt(row[1].value) : std::nullopt);
        got_f.push_back(flag.valid ? OptBool(flag.value) : std::nullopt);
      }
    };
    const ReplayColumns<2> columns{&va, &vb};
    if (with_flag) {
      walk_row_blocks<true>(static_cast<int64_t>(n), columns, &vf, collect);
      EXPECT_EQ(got_f, f);
    } else {
      walk_row_blocks<false>(static_cast<int64_t>(n), columns, nullptr, collect);
      EXPECT_EQ(got_f, std::vector<OptBool>(n, false));
    }
    EXPECT_EQ(got_a, a);
    EXPECT_EQ(got_b, b);
  }
}

TEST(TickCosts, FillAndRollFollowTheirOrderOfOperations) {
  const Quote q = quote_of(99.0, 101.5);
  EXPECT_EQ(q.mid, 100.25);
  const Fill buy = fill_for(2.0, q), sell = fill_for(-2.0, q), nan = fill_for(kNaN, q);
  EXPECT_EQ(buy.price, 101.5);
  EXPECT_EQ(buy.half_spread, 1.25);
  EXPECT_EQ(sell.price, 99.0);
  EXPECT_EQ(sell.half_spread, 1.25);
  EXPECT_EQ(nan.price, 99.0);  // a NaN change is not a purchase
  const CostTerms pct{CommissionType::Percent, 10.0, 0.0003};
  const CostTerms fix{CommissionType::Absolute, 10.0, 1.5};
  EXPECT_EQ(fill_cost(pct, 3.0, buy), 3.0 * 10.0 * (1.25 + 101.5 * 0.0003));
  EXPECT_EQ(fill_cost(fix, 3.0, sell), 3.0 * (1.5 + 1.25 * 10.0));
  EXPECT_EQ(roll_cost(pct, 3.0, q), 3.0 * 10.0 * ((101.5 - 99.0) * 0.5 + 100.25 * 0.0003));
  EXPECT_EQ(roll_cost(fix, 3.0, q), 3.0 * (1.5 + (101.5 - 99.0) * 0.5 * 10.0));
  // The commission part alone, in its own order: q * p * c_rate * multiplier, which here is
  // one unit in the last place away from the commission inside the trading cost.
  EXPECT_EQ(commission_part(pct, 3.0, 101.5), 3.0 * 101.5 * 0.0003 * 10.0);
  EXPECT_NE(commission_part(pct, 3.0, 101.5), 3.0 * 10.0 * (101.5 * 0.0003));
  EXPECT_EQ(commission_part(fix, 3.0, 101.5), 4.5);
}

TEST(CalcTickFutureRet, LotsSignal) {
  const CalcTickFutureRetTerms lots{example_account(), SignalType::Absolute};
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<Opt> expected;
    bool with_flag = false;
    CalcTickFutureRetTerms terms;
  };
  CalcTickFutureRetTerms blowup = lots;
  blowup.account.init_cash = 20.0;
  blowup.account.blowup = true;
  CalcTickFutureRetTerms broke = blowup;
  broke.account.init_cash = 22.0;
  const std::vector<Case> cases = {
      {"worked-example", {{2.0, 99.0, 101.0}, {2.0, 101.0, 103.0}, {0.0, 100.0, 102.0}}, {978.0, 1018.0, 976.0}, false, lots},
      // A null bid leaves the last mid as it was: the next complete tick is marked from 100.
      {"null-bid-keeps-mid", {{2.0, 99.0, 101.0}, {2.0, null, 107.0}, {2.0, 101.0, 103.0}}, {978.0, 978.0, 1018.0}, false, lots},
      // -0.0 equals 0.0: nothing trades.
      {"negative-zero", {{0.0, 99.0, 101.0}, {-0.0, 99.0, 101.0}}, {1000.0, 1000.0}, false, lots},
      // A NaN position trades every tick and poisons the equity.
      {"nan-position", {{kNaN, 99.0, 101.0}, {0.0, 99.0, 101.0}}, {null, null}, false, lots},
      // The roll tick marks to its own mid and closes 3 lots at the roll cost, 3 * 11; the next
      // complete tick skips the mark and pays the roll cost again for its own position.
      {"roll-keeps-position",
       {{3.0, 99.0, 101.0}, {3.0, 101.0, 103.0, true}, {3.0, 203.0, 205.0}, {3.0, 205.0, 207.0}},
       {967.0, 994.0, 961.0, 1021.0}, true, lots},
      // Reopening charges the new tick's position (5 lots), then the 2 lots bought on top.
      {"roll-then-increase",
       {{3.0, 99.0, 101.0}, {3.0, 101.0, 103.0, true}, {5.0, 203.0, 205.0}},
       {967.0, 994.0, 994.0 - 55.0 - 22.0}, true, lots},
      // A null flag reads as false.
      {"null-flag", {{3.0, 99.0, 101.0}, {3.0, 101.0, 103.0, std::nullopt}}, {967.0, 1027.0}, true, lots},
      // Equity at or below 0 stops the account (0.0 on complete ticks); an incomplete tick shows
      // the equity itself.
      {"blowup", {{2.0, 99.0, 101.0}, {0.0, 101.0, 103.0}, {0.0, null, 103.0}}, {-2.0, 0.0, -2.0}, false, blowup},
      // Exactly 0 stops it too: the sale on the second tick never happens.
      {"blowup-at-zero", {{2.0, 99.0, 101.0}, {0.0, 101.0, 103.0}, {0.0, null, 103.0}}, {0.0, 0.0, 0.0}, false, broke},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equity_of(c.ticks, c.terms, c.with_flag), c.expected);
  }
}

TEST(CalcTickFutureRet, FractionSignal) {
  CalcTickFutureRetTerms pct{example_account(), SignalType::Percent};
  pct.account.cost.c_rate = 0.0;
  pct.account.init_cash = 10100.0;
  // 0.5 of 10100 at mid 100 and 10 units per lot: 5 lots bought at the ask, paying 5 * 1 * 10.
  // The roll marks nothing (mid unchanged) and closes the 5 lots for 50; the next tick rescales
  // them to floor(5 * 100 / 110) = 4 lots in the new contract and pays 40 to reopen them.
  const std::vector<Tick> ticks = {{0.5, 99.0, 101.0}, {0.5, 99.0, 101.0, true}, {0.5, 109.0, 111.0}, {0.5, 110.0, 112.0}};
  EXPECT_EQ(equity_of(ticks, pct, true), (std::vector<Opt>{10050.0, 10000.0, 9960.0, 9960.0 + 4 * 1.0 * 10.0}));

  // A short fraction sells at the bid; the direction follows the position's sign. Reversing
  // from -0.5 to 0.5 trades both legs: 5 + 5 lots at the ask.
  const std::vector<Tick> reverse = {{-0.5, 99.0, 101.0}, {-0.5, 97.0, 99.0}, {0.5, 97.0, 99.0}};
  const double e1 = 10100.0 - 50.0, e2 = e1 + (98.0 - 100.0) * 5.0 * -1.0 * 10.0;
  const double lots = std::floor(0.5 * e2 / (98.0 * 10.0));
  EXPECT_EQ(equity_of(reverse, pct), (std::vector<Opt>{e1, e2, e2 - (lots + 5.0) * 10.0}));

  // Sized from a negative equity the count is negative (here -1 lot, flipping the direction);
  // rolling it still costs: 1 * 0.5 * 10 to close at the flag tick, 1 * 1 * 10 to reopen.
  CalcTickFutureRetTerms broke = pct;
  broke.account.init_cash = 1000.0;
  const std::vector<Tick> sunk = {{1.0, 99.0, 101.0}, {-1.0, 0.0, 1.0}, {-1.0, 0.0, 1.0, true}, {-1.0, 0.0, 2.0}};
  EXPECT_EQ(equity_of(sunk, broke, true), (std::vector<Opt>{990.0, -5.0, -10.0, -20.0}));

  // Percent commission: |delta| * multiplier * (h + p * c_rate).
  pct.account.cost = CostTerms{CommissionType::Percent, 10.0, 0.0003};
  EXPECT_EQ(equity_of({{0.5, 99.0, 101.0}}, pct), (std::vector<Opt>{10100.0 - 5.0 * 10.0 * (1.0 + 101.0 * 0.0003)}));
}

TEST(CalcTickFutureRet, LoopsAgreeAcrossChunkBoundariesAndFlagForms) {
  const std::vector<Tick> ticks = {
      {1.0, 99.0, 101.0}, {2.0, 100.0, 102.0}, {null, 101.0, 103.0}, {-1.0, 100.5, 101.5},
      {-1.0, null, 101.0}, {0.0, 99.0, 100.0}, {3.0, 98.0, 99.5}, {3.0, 99.0, 100.0}, {1.0, 97.0, 98.0}};
  for (const SignalType signal : {SignalType::Absolute, SignalType::Percent}) {
    CalcTickFutureRetTerms terms{example_account(), signal};
    terms.account.init_cash = 100000.0;
    const auto run = [&](const TickColumns& columns) {
      return read_all(columns.run([&](auto&&... c) { return calc_tick_future_ret(c..., terms); }));
    };
    const std::vector<Opt> whole = run(TickColumns(ticks, false));
    EXPECT_EQ(whole.size(), ticks.size());
    EXPECT_EQ(run(TickColumns(ticks, false, {{2, 3}, {4}, {1, 1, 1}, {}})), whole);
    // A flag column that is all false, or all null, changes nothing.
    std::vector<Tick> null_flags = ticks;
    for (Tick& t : null_flags) t.flag = std::nullopt;
    EXPECT_EQ(run(TickColumns(ticks, true, {{}, {5}, {}, {3, 3}})), whole);
    EXPECT_EQ(run(TickColumns(null_flags, true)), whole);
    // The pass stops at the shortest column.
    const std::vector<Tick> head(ticks.begin(), ticks.begin() + 4);
    TickColumns short_flag(ticks, true);
    short_flag.flag = TickColumns(head, true).flag;
    EXPECT_EQ(run(short_flag), std::vector<Opt>(whole.begin(), whole.begin() + 4));
  }
}

// --- profit breakdown -----------------------------------------------------------------------

using Record = std::vector<Opt>;  // unrealized_profit, realized_profit, open_price

std::vector<Record> records_of(const Column& out) {
  const std::vector<Opt> u = read_field(out, 0), r = read_field(out, 1), p = read_field(out, 2);
  std::vector<Record> records;
  for (std::size_t i = 0; i < u.size(); ++i) records.push_back({u[i], r[i], p[i]});
  return records;
}

std::vector<Record> profit_of(const std::vector<Tick>& ticks, const CalcTickFutureRetFullTerms& terms, bool with_flag = false,
                              const std::vector<std::vector<std::size_t>>& cuts = {{}, {}, {}, {}}) {
  const Column out = TickColumns(ticks, with_flag, cuts).run([&](auto&&... c) { return calc_tick_future_ret_full(c..., terms); });
  EXPECT_EQ(out.name, "profit");
  EXPECT_EQ(out.type.id, TypeId::Struct);
  return records_of(out);
}

TEST(CalcTickFutureRetFull, RecordsBeforeEachTicksOwnTrade) {
  // Quotes 2 apart: every lot filled pays 1.0 commission + 1.0 * 10 half-spread.
  const CalcTickFutureRetFullTerms average{example_account(), SignalType::Absolute, OpenPriceMethod::Average};
  CalcTickFutureRetFullTerms first = average, last = average, blowup = average;
  first.open_price_method = OpenPriceMethod::First;
  last.open_price_method = OpenPriceMethod::Last;
  blowup.account.init_cash = 10.0;
  blowup.account.blowup = true;
  const std::vector<Tick> example = {{2.0, 99.0, 101.0}, {3.0, 101.0, 103.0}, {1.0, 104.0, 106.0}};
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    CalcTickFutureRetFullTerms terms;
    std::vector<Record> expected;
    bool with_flag = false;
  };
  const std::vector<Case> cases = {
      {"increase-average", example, average, {{0.0, 0.0, null}, {18.0, -2.0, 101.0}, {97.0, -3.0, 305.0 / 3.0}}},
      {"increase-first", example, first, {{0.0, 0.0, null}, {18.0, -2.0, 101.0}, {97.0, -3.0, 101.0}}},
      {"increase-last", example, last, {{0.0, 0.0, null}, {18.0, -2.0, 101.0}, {97.0, -3.0, 103.0}}},
      // Selling 2 at 100 to flat realises 2 * (100 - 101) * 10 and clears the open price.
      {"close-to-flat", {{2.0, 99.0, 101.0}, {0.0, 100.0, 102.0}, {0.0, 100.0, 102.0}}, average,
       {{0.0, 0.0, null}, {-2.0, -2.0, 101.0}, {-24.0, -24.0, null}}},
      // A reversal from 2 to -1 closes the 2 lots at the bid (99) and opens at that price.
      {"reversal", {{2.0, 99.0, 101.0}, {-1.0, 99.0, 101.0}, {-1.0, 99.0, 101.0}}, average,
       {{0.0, 0.0, null}, {-22.0, -2.0, 101.0}, {-55.0, -45.0, 99.0}}},
      // A short of 3 reduced to 1, bought back at 103 above its open price 99: a loss of
      // (-3 - -1) * (103 - 99) * 10; the open price stays.
      {"reduce-short", {{-3.0, 99.0, 101.0}, {-1.0, 101.0, 103.0}, {-1.0, 101.0, 103.0}}, average,
       {{0.0, 0.0, null}, {-93.0, -3.0, 99.0}, {-115.0, -85.0, 99.0}}},
      // A tick missing its bid records the state and changes nothing, the last mid included.
      {"null-bid", {{2.0, 99.0, 101.0}, {0.0, null, 103.0}, {2.0, 101.0, 103.0}}, average,
       {{0.0, 0.0, null}, {-22.0, -2.0, 101.0}, {18.0, -2.0, 101.0}}},
      // Equity below 0 stops the account: complete ticks record 0.0 with R and P as they were.
      {"blowup", {{2.0, 99.0, 101.0}, {0.0, 101.0, 103.0}, {0.0, null, 103.0}}, blowup,
       {{0.0, 0.0, null}, {0.0, -2.0, 101.0}, {-22.0, -2.0, 101.0}}},
      // The roll tick records its mark, then closes 2 lots at the bid (103): +40 realised, -2
      // commission. The next tick reopens at the ask (202) in the new contract, without a mark.
      {"roll-while-holding",
       {{2.0, 99.0, 101.0}, {2.0, 103.0, 105.0, true}, {2.0, 200.0, 202.0}, {2.0, 204.0, 206.0}}, average,
       {{0.0, 0.0, null}, {58.0, -2.0, 101.0}, {14.0, 34.0, 202.0}, {94.0, 34.0, 202.0}}, true},
      // A roll while flat closes nothing and charges nothing; the target of the flag tick is
      // opened on the next tick at the roll cost, at the ask.
      {"roll-while-flat",
       {{2.0, 99.0, 101.0, true}, {2.0, 101.0, 103.0}, {2.0, 103.0, 105.0}}, average,
       {{0.0, 0.0, null}, {-22.0, -2.0, 103.0}, {18.0, -2.0, 103.0}}, true},
      {"roll-flat-to-flat",
       {{0.0, 99.0, 101.0, true}, {2.0, 99.0, 101.0}, {2.0, 101.0, 103.0}}, average,
       {{0.0, 0.0, null}, {0.0, 0.0, null}, {18.0, -2.0, 101.0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profit_of(c.ticks, c.terms, c.with_flag), c.expected);
  }
}

TEST(CalcTickFutureRetFull, WorkedExampleRealisesInItsOwnOrder) {
  const CalcTickFutureRetFullTerms terms{example_account(), SignalType::Absolute, OpenPriceMethod::Average};
  const std::vector<Tick> ticks = {{2.0, 99.0, 101.0}, {3.0, 101.0, 103.0}, {1.0, 104.0, 106.0}, {1.0, 104.0, 106.0}};
  const std::vector<Record> got = profit_of(ticks, terms, false, {{1}, {2}, {3}, {}});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3][0], 75.0);
  EXPECT_EQ(got[3][2], 305.0 / 3.0);
  // 125/3 in exact arithmetic; in the realising order, -3 + (3 - 1) * (104 - P) * 10 - 2 with
  // P = 305/3 rounded, the subtraction 104 - P leaves the rounding of P 13 units in the last
  // place of the result.
  const double realized = *got[3][1];
  EXPECT_EQ(realized, 41.66666666666657);
  EXPECT_NEAR(realized, 125.0 / 3.0, 1e-13);
}

TEST(CalcTickFutureRetFull, FractionSignalIsUnsupportedUnlessEmpty) {
  CalcTickFutureRetFullTerms terms{example_account(), SignalType::Percent, OpenPriceMethod::Average};
  EXPECT_THROW(profit_of({{1.0, 99.0, 101.0}}, terms), Fault);
  // The check looks at the position column alone.
  TickColumns only_position({{1.0, 99.0, 101.0}}, false);
  only_position.bid = test::f64({});
  EXPECT_THROW(only_position.run([&](auto&&... c) { return calc_tick_future_ret_full(c..., terms); }), Fault);
  const Column empty = TickColumns({}, true).run([&](auto&&... c) { return calc_tick_future_ret_full(c..., terms); });
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.type.children.size(), 3u);
}

}  // namespace
}  // namespace kestrel::equity
