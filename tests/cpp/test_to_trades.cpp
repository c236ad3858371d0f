// Trades from positions: the walk and the struct chunk it becomes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "src/adapters.h"
#include "strategy/change_rows.h"
#include "strategy/to_trades.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/trade_list.h"

namespace kestrel {
namespace {

using Opt = std::optional<double>;

// A column cut into chunks of the given sizes; the rest of the rows form the last chunk.
Column floats(const std::vector<Opt>& v, std::vector<std::size_t> cuts = {}) {
  return test::column_of<double>("c", float64_type(), v, std::move(cuts));
}
Column times(const std::vector<std::optional<int64_t>>& v, std::vector<std::size_t> cuts = {}) {
  return test::column_of<int64_t>("c", datetime_ns_type(), v, std::move(cuts));
}

bool same_trades(const std::vector<Trade>& a, const std::vector<Trade>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].time != b[i].time || a[i].has_time != b[i].has_time || a[i].side != b[i].side || a[i].num != b[i].num) {
      return false;
    }
    if (!(a[i].price == b[i].price || (std::isnan(a[i].price) && std::isnan(b[i].price)))) return false;
  }
  return true;
}

TEST(ToTrades, BaselineNullsAndTwoPriceSides) {
  // 2^62 + 1 has no exact double: the time must travel as an integer.
  const int64_t big = (int64_t{1} << 62) + 1;
  const Column pos = floats({2.0, 2.0, 3.0, std::nullopt, 1.0, std::nan(""), 0.0, 1.0});
  const Column t = times({1, 2, big, 4, std::nullopt, 6, 7, 8});
  const Column bid = floats({10, 11, 12, 13, 14, 15, std::nullopt, 17});
  const Column ask = floats({20, 21, 22, 23, 24, 25, 26, 27});
  const std::vector<Trade> trades =
      test::read_trades(to_trades(read_float64(pos), TradePrices{read_float64(bid), read_float64(ask)}, read_datetime_ns(t)));
  // Row 1 is the baseline; the null row 4 is skipped; the NaN row 6 trades nothing and is the
  // next baseline, so row 7 does not trade either.
  ASSERT_EQ(trades.size(), 3u);
  EXPECT_EQ(trades[0].time, big);
  EXPECT_EQ(trades[0].side, Side::Buy);
  EXPECT_EQ(trades[0].price, 22.0);
  EXPECT_EQ(trades[0].num, 1.0);
  EXPECT_FALSE(trades[1].has_time);
  EXPECT_EQ(trades[1].side, Side::Sell);
  EXPECT_EQ(trades[1].price, 14.0);
  EXPECT_EQ(trades[1].num, 2.0);
  EXPECT_EQ(trades[2].time, 8);
  EXPECT_EQ(trades[2].side, Side::Buy);
  EXPECT_EQ(trades[2].price, 27.0);

  // The same rows in chunks whose boundaries differ from column to column.
  const Column pos2 = floats({2.0, 2.0, 3.0, std::nullopt, 1.0, std::nan(""), 0.0, 1.0}, {3, 0, 2});
  const Column t2 = times({1, 2, big, 4, std::nullopt, 6, 7, 8}, {1, 6});
  const Column bid2 = floats({10, 11, 12, 13, 14, 15, std::nullopt, 17}, {5});
  const Column ask2 = floats({20, 21, 22, 23, 24, 25, 26, 27}, {2, 2, 2});
  EXPECT_TRUE(same_trades(
      trades, test::read_trades(to_trades(read_float64(pos2), TradePrices{read_float64(bid2), read_float64(ask2)}, read_datetime_ns(t2)))));
  // With one price sequence both sides fill from it; the walk stops at the shortest column.
  const Column short_bid = floats({10, 11, 12, 13, 14});
  const std::vector<Trade> one = test::read_trades(to_trades(read_float64(pos2), TradePrices{read_float64(short_bid), std::nullopt},
                                                  read_datetime_ns(t2)));
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].price, 12.0);
  EXPECT_EQ(one[1].price, 14.0);
}

TEST(ToTrades, StructChunkLayout) {
  // The earliest instant is a time like any other: only has_time marks a missing one.
  constexpr int64_t earliest = std::numeric_limits<int64_t>::min();
  const std::vector<Trade> trades = {{5, 1.5, 2.0, Side::Buy, true},
                                     {0, std::nan(""), 1.0, Side::Sell, false},
                                     {earliest, 3.0, std::nan(""), Side::Buy, true}};
  const Column c = test::trade_list_column(trades);
  EXPECT_EQ(c.name, "trade");
  EXPECT_EQ(c.type, trade_struct_type());
  ASSERT_EQ(c.chunks.size(), 1u);
  const ArrowArray& a = c.chunks[0]->get();
  validate_array(a, c.type);
  ASSERT_EQ(a.n_children, 4);
  EXPECT_EQ(a.length, 3);
  EXPECT_EQ(a.null_count, 0);

  const ArrowArray& time = *a.children[0];
  EXPECT_EQ(time.null_count, 1);
  EXPECT_EQ(static_cast<const int64_t*>(time.buffers[1])[2], earliest);

  const ArrowArray& side = *a.children[1];
  // Inline string views: a 4-byte length, then the bytes.
  std::vector<std::string> sides;
  for (int64_t i = 0; i < side.length; ++i) {
    const auto* view = static_cast<const char*>(side.buffers[1]) + 16 * i;
    int32_t length;
    std::memcpy(&length, view, sizeof(length));
    sides.emplace_back(view + 4, static_cast<std::size_t>(length));
  }
  EXPECT_EQ(sides, (std::vector<std::string>{"buy", "sell", "buy"}));
  EXPECT_EQ(side.n_buffers, 3);  // validity, views, and the sizes of no data buffers
  EXPECT_EQ(side.null_count, 0);

  EXPECT_EQ(a.children[2]->null_count, 1);
  EXPECT_EQ(a.children[3]->null_count, 1);

  const Column empty = test::trade_list_column({});
  EXPECT_EQ(empty.chunks[0]->get().length, 0);
  validate_array(empty.chunks[0]->get(), empty.type);
}

// The row-level content of two struct chunks of trades: lengths, null counts, validity and
// every valid value (and the 16-byte side views) of each field.
void expect_same_trade_chunks(const Column& got, const Column& want) {
  const ArrowArray& g = got.chunks.at(0)->get();
  const ArrowArray& w = want.chunks.at(0)->get();
  validate_array(g, got.type);
  ASSERT_EQ(g.length, w.length);
  ASSERT_EQ(g.n_children, 4);
  for (int f = 0; f < 4; ++f) {
    const ArrowArray& gc = *g.children[f];
    const ArrowArray& wc = *w.children[f];
    EXPECT_EQ(gc.null_count, wc.null_count) << "field " << f;
    const std::size_t width = f == 1 ? 16 : 8;
    for (int64_t i = 0; i < g.length; ++i) {
      const bool valid = gc.null_count == 0 || get_bit(static_cast<const uint8_t*>(gc.buffers[0]), i);
      ASSERT_EQ(valid, wc.null_count == 0 || get_bit(static_cast<const uint8_t*>(wc.buffers[0]), i)) << f << "/" << i;
      if (!valid) continue;
      EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(gc.buffers[1]) + width * static_cast<std::size_t>(i),
                            static_cast<const uint8_t*>(wc.buffers[1]) + width * static_cast<std::size_t>(i), width),
                0)
          << "field " << f << " row " << i;
    }
  }
}

// Two struct chunks of trades alike byte for byte: every buffer of every field, the stored
// values of null rows and the unused validity bits included.
void expect_same_bytes(const Column& got, const Column& want) {
  const ArrowArray& g = got.chunks.at(0)->get();
  const ArrowArray& w = want.chunks.at(0)->get();
  ASSERT_EQ(got.chunks.size(), want.chunks.size());
  ASSERT_EQ(g.length, w.length);
  const auto rows = static_cast<std::size_t>(g.length);
  for (int f = 0; f < 4; ++f) {
    const ArrowArray& gc = *g.children[f];
    const ArrowArray& wc = *w.children[f];
    EXPECT_EQ(gc.null_count, wc.null_count) << "field " << f;
    ASSERT_EQ(gc.n_buffers, wc.n_buffers);
    const std::size_t value_bytes = rows * (f == 1 ? 16 : 8);
    const std::size_t bytes[2] = {(rows + 63) / 64 * 8, value_bytes};
    for (int b = 0; b < 2; ++b) {
      ASSERT_EQ(gc.buffers[b] == nullptr, wc.buffers[b] == nullptr) << "field " << f << " buffer " << b;
      if (gc.buffers[b] == nullptr || (f == 1 && b == 0)) continue;  // the sides have no validity
      EXPECT_EQ(std::memcmp(gc.buffers[b], wc.buffers[b], bytes[b]), 0) << "field " << f << " buffer " << b;
    }
  }
}

TEST(ToTrades, SameAsTheTradeListAtEveryLayout) {
  // The column is built from a list of the rows that trade, found in one pass that checks 16
  // rows at once where the position has no nulls, then read back across the chunks of every
  // input: it must hold the trades a plain row loop finds, whatever the chunking, nulls and NaNs.
  const double nan = std::nan("");
  const std::vector<Opt> mixed = {2.0, 2.0, 3.0, std::nullopt, 1.0, nan, 0.0, 1.0, 1.0, -1.0, std::nullopt, 0.5};
  std::vector<Opt> steps(300);
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<double>((i * 7) % 5 == 0 ? i % 3 : i % 2);
  // Rare changes on and next to the edges of 16-row blocks (and a NaN that resets the baseline).
  std::vector<Opt> sparse(300, 1.0);
  for (std::size_t change : {1, 15, 16, 17, 31, 32, 47, 48, 65, 120, 144, 200, 299}) {
    for (std::size_t i = change; i < sparse.size(); ++i) sparse[i] = *sparse[i] + (change % 2 == 0 ? 1.0 : -2.0);
  }
  sparse[150] = nan;
  // More trades than one block of the list of changing rows holds, kept 16 rows at a time in
  // varying numbers, so that some batches run past a block's end.
  std::vector<Opt> busy(static_cast<std::size_t>(kChangeBlock) * 2 + 9000);
  for (std::size_t i = 0; i < busy.size(); ++i) busy[i] = static_cast<double>((i * i) % 7 < 5 ? i % 2 : i % 3);
  struct Case {
    const char* name;
    std::vector<Opt> pos;
    std::vector<std::size_t> pos_cuts, price_cuts;
    bool two_sides;
  };
  const std::vector<Case> cases = {
      {"nulls and NaN, one chunk", mixed, {}, {}, false},
      {"nulls and NaN, chunks differ", mixed, {3, 0, 2, 4}, {5}, true},
      {"no nulls, many trades, chunked", steps, {64, 1, 100}, {7, 200}, true},
      {"no nulls, one chunk", steps, {}, {}, false},
      {"no nulls, rare trades, one chunk", sparse, {}, {}, true},
      {"no nulls, rare trades, chunked", sparse, {5, 40, 100}, {33}, false},
      {"no nulls, trades past a block of the change list", busy, {}, {}, true},
      {"no nulls, trades past a block of the change list, chunked", busy, {70'000, 3}, {4100}, false},
      {"no trade at all", std::vector<Opt>(70, 1.0), {10}, {}, false},
      // In halves, the second half's first row trades against the last position of the first:
      // here that position lies behind a run of nulls and a chunk boundary, at the halfway row.
      {"nulls before the halfway row", {1.0, 2.0, std::nullopt, std::nullopt, std::nullopt, 3.0, 3.0, 1.0}, {3},
       {}, false},
      {"a NaN before the halfway row", {1.0, 2.0, 2.0, nan, 5.0, 3.0}, {2}, {}, false},
      {"nothing but nulls before the halfway row", {std::nullopt, std::nullopt, std::nullopt, 2.0, 3.0}, {}, {}, true},
      {"only nulls", std::vector<Opt>(5, std::nullopt), {}, {}, false},
      {"empty", {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.pos.size();
    std::vector<std::optional<int64_t>> t(n);
    std::vector<Opt> bid(n), ask(n);
    for (std::size_t i = 0; i < n; ++i) {
      t[i] = i % 11 == 4 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(i) * 1000);
      bid[i] = i % 9 == 2 ? std::nullopt : Opt(100.0 + static_cast<double>(i));
      ask[i] = 200.0 + static_cast<double>(i);
    }
    const Column pos = floats(c.pos, c.pos_cuts);
    const Column time = times(t, c.price_cuts);
    const Column sell = floats(bid, c.price_cuts);
    const Column buy = floats(ask);
    const TradePrices prices{read_float64(sell), c.two_sides ? std::optional(read_float64(buy)) : std::nullopt};
    std::vector<Trade> want;
    double last = nan;
    for (std::size_t i = 0; i < n; ++i) {
      if (!c.pos[i]) continue;
      const double v = *c.pos[i];
      if (v > last || v < last) {
        const bool buy = v > last;
        const Opt price = buy && c.two_sides ? ask[i] : bid[i];
        want.push_back(Trade{t[i].value_or(0), price.value_or(nan), buy ? v - last : last - v,
                             buy ? Side::Buy : Side::Sell, t[i].has_value()});
      }
      last = v;
    }
    // In one walk, and in two halves (the halves of a long column, run here on any column)
    // meeting at rows on and off the edges of blocks and of validity words: each half writes its
    // own range of the result, the two sharing a word of validity bits.
    const auto n_rows = static_cast<int64_t>(n);
    const Column got = to_trades(read_float64(pos), prices, read_datetime_ns(time), n_rows);
    expect_same_trade_chunks(got, test::trade_list_column(want));
    EXPECT_EQ(got.name, "trade");
    EXPECT_EQ(got.type, trade_struct_type());
    for (int64_t mid : {int64_t{1}, n_rows / 2, n_rows / 3, n_rows - 1, int64_t{17}, int64_t{129}}) {
      if (mid <= 0 || mid >= n_rows) continue;
      SCOPED_TRACE("halves from row " + std::to_string(mid));
      expect_same_bytes(to_trades(read_float64(pos), prices, read_datetime_ns(time), mid), got);
    }
  }
}

}  // namespace
}  // namespace kestrel
