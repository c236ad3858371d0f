// The strategy model shared by every strategy: filter columns read row by row, the input wiring,
// the interval lookups, the trade-result memory and adaptive sizing, and the band engines read
// through any chunk boundaries.
#include <gtest/gtest.h>

#include <array>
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
#include "strategy/strategies/auto_boll.h"
#include "strategy/strategies/auto_tangqian.h"
#include "strategy/strategies/boll.h"
#include "strategy/strategies/delay_boll.h"

namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using OptBool = std::optional<bool>;

// A Boolean column of chunks, each stored behind `offset` leading rows so that it is a slice
// (offset > 0) like those the host hands over.
Column bool_column(std::string name, const std::vector<std::vector<OptBool>>& chunks, int64_t offset = 0) {
  std::vector<OwnedArray> arrays;
  for (const auto& values : chunks) arrays.push_back(test::array_of<bool>(values, offset));
  return test::column_of(std::move(name), boolean_type(), std::move(arrays));
}

Column float_column(std::string name, const std::vector<double>& values) {
  return test::column_of<double>(std::move(name), float64_type(), test::Values<double>(values.begin(), values.end()));
}

Column int64_column(std::string name) {
  Column c = float_column(std::move(name), {1.0, 2.0});
  c.type = int64_type();
  return c;
}

using test::error_of;

char reading(FilterValue v) { return v.valid ? (v.value ? 'T' : 'F') : 'N'; }

// ---------------------------------------------------------------------------------------------
// Filters

TEST(StrategyFilter, ReadingsOfTrueFalseNull) {
  struct Case {
    FilterValue v;
    bool permits, forces;
  };
  for (const Case& c : {Case{{true, true}, true, true}, Case{{true, false}, false, false},
                        Case{{false, false}, true, false}, Case{{false, true}, true, false}}) {
    EXPECT_EQ(c.v.permits(), c.permits);
    EXPECT_EQ(c.v.forces(), c.forces);
  }
  const FilterRow none = NoFilterRows{}.next();
  EXPECT_TRUE(none.long_open.permits() && none.short_open.permits());
  EXPECT_FALSE(none.long_stop.forces() || none.short_stop.forces());
}

// Each column has its own chunk boundaries and slice offsets; rows must still yield the rows of
// all four in step, in the order long_open, long_stop, short_open, short_stop.
TEST(StrategyFilter, TiterWalksColumnsWithDifferentChunks) {
  const OptBool T = true, F = false, N = std::nullopt;
  const std::vector<Column> inputs = {
      float_column("price", {1, 2, 3, 4, 5, 6, 7}),
      bool_column("lo", {{T, F, N, T, F, N, T}}),
      bool_column("ls", {{F}, {T, T}, {N, F, F, T}}, 3),
      bool_column("so", {{N, N, T}, {F, T, F, F}}, 9),
      bool_column("ss", {{T, F}, {}, {F, N, T}, {T, N}}),
  };
  const StrategyFilter filter = from_inputs(Inputs(inputs), {1, 2, 3, 4});
  EXPECT_EQ(filter.length(), 7);
  const std::vector<std::string> expected = {"TFNT", "FTNF", "NTTF", "TNFN", "FFTT", "NFFT", "TTFN"};
  FilterRows rows = filter.rows();
  for (const std::string& e : expected) {
    const FilterRow r = rows.next();
    EXPECT_EQ(std::string({reading(r.long_open), reading(r.long_stop), reading(r.short_open), reading(r.short_stop)}),
              e);
  }
}

TEST(StrategyFilter, InputCountAndFilterTypes) {
  const Column price = float_column("price", {1, 2});
  const Column flag = bool_column("flag", {{true, false}});
  struct Case {
    std::vector<Column> inputs;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{}, "wrong length of inputs in function boll"},
      {{price}, ""},
      {{price, flag}, "wrong length of inputs in function boll"},
      {{price, flag, flag}, "wrong length of inputs in function boll"},
      {{price, flag, flag, flag}, "wrong length of inputs in function boll"},
      {{price, flag, flag, flag, flag}, ""},
      {{price, flag, flag, flag, flag, flag}, "wrong length of inputs in function boll"},
      // The first non-Boolean filter in input order is the one reported.
      {{price, flag, flag, int64_column("third"), price},
       "invalid series dtype: expected `Boolean`, got `i64` for series with name `third`"},
      {{price, float_column("second", {1, 2}), flag, int64_column("third"), flag},
       "invalid series dtype: expected `Boolean`, got `f64` for series with name `second`"},
  };
  for (const Case& c : cases) {
    std::optional<StrategyFilter> filter;
    const std::string error = c.error.empty() ? "(no error)" : c.error;
    EXPECT_EQ(error_of([&] { filter = strategy_filter(Inputs(c.inputs), "boll"); }), error) << c.inputs.size();
    if (c.error.empty()) {
      EXPECT_EQ(filter.has_value(), c.inputs.size() == 5);
    }
  }
}

// The checks run in order: count, filter types, then the driving column's type.
TEST(StrategyFilter, RunStrategyChecksCountBeforeTypes) {
  Column text = float_column("s", {1, 2});
  text.type = string_type();
  const Column flag = bool_column("flag", {{true, false}});
  const Column bad_flag = int64_column("bad");
  const auto run = [](const std::vector<Column>& inputs) {
    return error_of([&] {
      run_strategy("boll", Inputs(inputs), [](const auto&, const StrategyFilter*) { return Column{}; });
    });
  };
  EXPECT_EQ(run({text, flag}), "wrong length of inputs in function boll");
  EXPECT_EQ(run({text, flag, flag, bad_flag, flag}),
            "invalid series dtype: expected `Boolean`, got `i64` for series with name `bad`");
  EXPECT_EQ(run({text}), "dtype str not supported for boll (column 's'); cast it to a number first: "
                        "pl.col('s').cast(pl.Float64, strict=False)");
  EXPECT_EQ(run({float_column("x", {1.0})}), "(no error)");
}

// The result builder across bitmap word boundaries: NaN rows and rows pushed as nulls (every way
// of pushing one) are nulls with value 0.0.
TEST(ResultBuilder, NullsForNaNAcrossWords) {
  for (int64_t rows : {0, 1, 2, 63, 64, 65, 127, 130, 300, 2000}) {
    Float64Result out(rows);
    int64_t nulls = 0;
    for (int64_t i = 0; i < rows;) {
      const auto nan = [](int64_t row) { return row % 29 == 3 || row == 63; };
      const auto value = [](int64_t row) { return static_cast<double>(row) - 0.5; };
      if (i % 5 == 4) {
        // A block written in place, 1 to 70 rows long, so that blocks start, end and span words
        // anywhere, between rows pushed one at a time.
        const int64_t count = std::min<int64_t>(1 + (i * 37) % 70, rows - i);
        double* slots = out.slots(count);
        bool any_nan = false;
        for (int64_t j = 0; j < count; ++j) {
          slots[j] = nan(i + j) ? kNaN : value(i + j);
          any_nan = any_nan || nan(i + j);
        }
        // A block without a NaN says so: the words it completes are taken as all present, which
        // must not lose a NaN pushed earlier into the same word.
        out.commit(count, any_nan);
        for (int64_t j = 0; j < count; ++j) nulls += nan(i + j);
        i += count;
        continue;
      }
      nulls += nan(i);
      switch (i % 5) {
        case 0: out.push(nan(i) ? kNaN : value(i)); break;
        case 1: out.push(!nan(i), nan(i) ? 1.0 : value(i)); break;
        case 2: out.push(true, nan(i) ? -kNaN : value(i)); break;
        default: nan(i) ? out.push_null() : out.push(value(i));
      }
      ++i;
    }
    const Column c = out.finish(std::string());
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(c.type.id, TypeId::Float64);
    ASSERT_EQ(c.chunks.size(), 1u);
    const ArrowArray& a = c.chunks[0]->get();
    ASSERT_EQ(a.length, rows);
    EXPECT_EQ(a.null_count, nulls);
    const PrimitiveChunk<double> chunk(a);
    for (int64_t i = 0; i < rows; ++i) {
      const bool nan = i % 29 == 3 || i == 63;
      EXPECT_EQ(chunk.valid(i), !nan) << rows << " " << i;
      EXPECT_EQ(chunk.values[i], nan ? 0.0 : static_cast<double>(i) - 0.5);
    }
  }
}

// A block committed as holding no NaN lets the builder take the words it completes as all
// present: a NaN that reached the same word earlier, pushed or in a block, must still be a null.
TEST(ResultBuilder, CleanBlocksKeepEarlierNullsOfTheirWord) {
  struct Segment {
    bool block;     // written through slots() and committed, or pushed row by row
    int64_t rows;
    int64_t nan_at;  // row within the segment holding a NaN, or -1
  };
  const std::vector<std::vector<Segment>> layouts = {
      {{false, 6, 5}, {true, 58, -1}},                    // pushed NaN, clean block ends the word
      {{true, 10, 3}, {true, 54, -1}},                    // NaN block, clean block ends the word
      {{false, 64, 63}, {true, 64, -1}},                  // the push seals its own word
      {{false, 3, 0}, {true, 200, -1}},                   // a clean block across three words
      {{true, 70, 66}, {true, 100, -1}, {false, 30, 29}},  // NaN in the open word after a block
      {{true, 1, -1}, {false, 1, 0}, {true, 62, -1}, {true, 1, -1}},
  };
  for (std::size_t l = 0; l < layouts.size(); ++l) {
    int64_t rows = 0;
    for (const Segment& seg : layouts[l]) rows += seg.rows;
    Float64Result out(rows);
    std::vector<bool> null(static_cast<std::size_t>(rows), false);
    int64_t row = 0;
    for (const Segment& seg : layouts[l]) {
      double* slots = seg.block ? out.slots(seg.rows) : nullptr;
      for (int64_t j = 0; j < seg.rows; ++j, ++row) {
        const bool nan = j == seg.nan_at;
        null[static_cast<std::size_t>(row)] = nan;
        const double value = nan ? kNaN : static_cast<double>(row);
        if (seg.block) {
          slots[j] = value;
        } else {
          out.push(value);
        }
      }
      if (seg.block) out.commit(seg.rows, seg.nan_at >= 0);
    }
    const Column c = out.finish(std::string());
    const ArrowArray& a = c.chunks[0]->get();
    const PrimitiveChunk<double> chunk(a);
    int64_t nulls = 0;
    for (int64_t i = 0; i < rows; ++i) {
      nulls += null[static_cast<std::size_t>(i)];
      EXPECT_EQ(chunk.valid(i), !null[static_cast<std::size_t>(i)]) << "layout " << l << " row " << i;
    }
    EXPECT_EQ(a.null_count, nulls) << "layout " << l;
  }
}

// ---------------------------------------------------------------------------------------------
// Interval lookups

TEST(PositionMap, IntegerLookupWithDefaultMap) {
  const PositionMap<int32_t> map = size_map(std::nullopt).map;
  struct Case {
    int32_t key;
    double expected;
  };
  const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  for (const Case& c : {Case{lo + 1, 1.0}, Case{-5, 1.0}, Case{-4, 1.0}, Case{-3, 0.75}, Case{-2, 0.75},
                        Case{-1, 0.5}, Case{0, 0.5}, Case{1, 0.5}, Case{2, 0.25}, Case{hi - 1, 0.25}}) {
    EXPECT_EQ(get_adjust_param(c.key, map), c.expected) << c.key;
  }
  // The extreme keys sit on the open ends of the outer intervals.
  EXPECT_TRUE(std::isnan(get_adjust_param(hi, map)));
  EXPECT_TRUE(std::isnan(get_adjust_param(lo, map)));
}

TEST(PositionMap, FloatLookupBoundsAndNonNumbers) {
  const PositionMap<double> map = extend_float_bounds({-1.5, 1.5}, {-1.0, 0.0, 1.0});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double key, expected;
  };
  for (const Case& c : {Case{-1.5, -1.0}, Case{-1.4, 0.0}, Case{-0.0, 0.0}, Case{1.4, 0.0}, Case{1.5, 1.0},
                        Case{-1e308, -1.0}, Case{std::numeric_limits<double>::max(), kNaN}, Case{inf, kNaN},
                        Case{-inf, kNaN}, Case{kNaN, kNaN}}) {
    const double got = get_pos(c.key, map);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.key;
    } else {
      EXPECT_EQ(got, c.expected) << c.key;
    }
  }
}

TEST(PositionMap, LaterMatchWinsAndSurplusIsIgnored) {
  // Unordered bounds make intervals overlap: the last matching one gives the position.
  const PositionMap<double> overlapping = extend_float_bounds({5.0, 0.0}, {10.0, 20.0, 30.0});
  EXPECT_EQ(get_pos(3.0, overlapping), 30.0);
  EXPECT_EQ(get_pos(-3.0, overlapping), 10.0);
  // Positions beyond the intervals are never used; intervals beyond the positions match nothing.
  EXPECT_EQ(get_pos(2.0, extend_float_bounds({1.0}, {1.0, 2.0, 3.0})), 2.0);
  EXPECT_TRUE(std::isnan(get_pos(2.0, extend_float_bounds({1.0}, {1.0}))));
  EXPECT_TRUE(std::isnan(get_pos(0.0, PositionMap<double>{})));
}

TEST(PositionMap, SizeMapChecksAndMemoryLength) {
  using Map = IntPosMap;
  struct Case {
    std::optional<Map> map;
    std::string error;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", 3},
      {Map{{0}, {1.0, 2.0}}, "", 0},
      {Map{{-5, 2}, {1.0, 2.0, 3.0}}, "", 5},
      {Map{{3, -7, 1}, {1.0, 2.0, 3.0, 4.0}}, "", 7},
      {Map{{-1, 1}, {}}, "pos vec should not be empty", 0},
      {Map{{-1, 1}, {1.0, 0.5}}, "trades num vec length should be pos vec length - 1", 0},
      {Map{{}, {1.0}}, "trades num vec should not be empty", 0},
      {Map{{std::numeric_limits<int32_t>::min()}, {1.0, 2.0}}, "trades num vec should not hold -2147483648", 0},
  };
  for (const Case& c : cases) {
    SizeMap got;
    EXPECT_EQ(error_of([&] { got = size_map(c.map); }), c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.memory_length, c.length);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Trade-result memory and adaptive sizing

TEST(TradeMemory, FirstInFirstOutWithBalance) {
  TradeMemory m(3);
  EXPECT_EQ(m.entries(), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(m.balance(), 0);
  m.record(0.1);
  m.record(-0.2);
  EXPECT_EQ(m.entries(), (std::vector<double>{0, 0.1, -0.2}));
  EXPECT_EQ(m.balance(), 0);
  m.record(0.3);
  m.record(0.4);  // drops 0.1
  EXPECT_EQ(m.entries(), (std::vector<double>{-0.2, 0.3, 0.4}));
  EXPECT_EQ(m.balance(), 1);
  m.record(kNaN);  // drops -0.2; NaN counts as neither
  EXPECT_EQ(m.balance(), 2);
  m.record(0.0);   // drops 0.3
  m.record(-1.0);  // drops 0.4
  EXPECT_EQ(m.balance(), -1);
}

TEST(TradeMemory, EmptyMemoryKeepsOnlyTheLatest) {
  TradeMemory m(0);
  EXPECT_TRUE(m.entries().empty());
  m.record(-0.5);
  EXPECT_EQ(m.entries(), std::vector<double>{-0.5});
  EXPECT_EQ(m.balance(), -1);
  m.record(0.5);
  EXPECT_EQ(m.entries(), std::vector<double>{0.5});
  EXPECT_EQ(m.balance(), 1);
}

// Default map, long 1.0: sizes 0.5 at balance 0 and 1, 0.25 after two wins, 0.75 after two losses.
TEST(AdaptiveSizing, SizesFromRecentTrades) {
  AdaptiveSizing sizing(size_map(std::nullopt));
  EXPECT_EQ(sizing.open(100.0, 1.0), 0.5);
  EXPECT_EQ(sizing.entry_price(), 100.0);
  sizing.close(0.5, 110.0);  // 0.5 * (110 / 100 - 1)
  EXPECT_EQ(sizing.memory().entries().back(), 0.5 * (110.0 / 100.0 - 1.0));
  EXPECT_TRUE(std::isnan(sizing.entry_price()));
  EXPECT_EQ(sizing.open(10.0, 1.0), 0.5);
  sizing.close(0.5, 12.0);
  EXPECT_EQ(sizing.open(10.0, 1.0), 0.25);
  // A short that loses: negative position, price up.
  EXPECT_EQ(sizing.open(10.0, -2.0), -0.5);
  // A reversal only replaces the entry price.
  EXPECT_EQ(sizing.open(20.0, -2.0), -0.5);
  EXPECT_EQ(sizing.entry_price(), 20.0);
  sizing.close(-0.5, 22.0);
  EXPECT_EQ(sizing.memory().balance(), 1);
  sizing.open(10.0, 1.0);
  sizing.close(0.5, 9.0);
  sizing.open(10.0, 1.0);
  sizing.close(0.5, 9.0);
  EXPECT_EQ(sizing.memory().balance(), -3);
  EXPECT_EQ(sizing.open(10.0, 1.0), 0.75);
  // A close at the entry price is a return of 0: neither a win nor a loss.
  sizing.close(0.75, 10.0);
  EXPECT_EQ(sizing.memory().entries().back(), 0.0);
  EXPECT_EQ(sizing.memory().balance(), -2);
}

TEST(AdaptiveSizing, SingleBoundMap) {
  AdaptiveSizing sizing(size_map(IntPosMap{{0}, {1.0, 2.0}}));
  EXPECT_EQ(sizing.open(10.0, 1.0), 2.0);
  sizing.close(2.0, 9.0);
  EXPECT_EQ(sizing.open(10.0, 1.0), 1.0);
  sizing.close(1.0, 11.0);  // replaces the loss
  EXPECT_EQ(sizing.open(10.0, 1.0), 2.0);
}

// ---------------------------------------------------------------------------------------------
// Sizing map at its extremes; band engines through chunk boundaries

// Equal bits, any NaN matching any NaN.
bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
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

// The strategies run on doubles: any other numeric driving column is widened once. The widened
// view keeps every chunk (lengths, nulls, slice offsets) and reads the same rows as the source
// read through its own cursor, Int64 to the nearest double; a Float64 column is read in place.
template <class T>
void expect_widened_like_source(DataType type, const test::Values<T>& values) {
  const Column column = test::column_of<T>("x", std::move(type), values, {3, 0, 2}, 5);
  const NumericView<T> source(column);
  const Float64View widened(source);
  const NumericView<double>& view = widened.view();
  ASSERT_EQ(view.chunks.size(), source.chunks.size());
  EXPECT_EQ(view.length, source.length);
  for (std::size_t k = 0; k < source.chunks.size(); ++k) EXPECT_EQ(view.chunks[k].length, source.chunks[k].length);
  auto want = source.cursor();
  auto got = view.cursor();
  for (int64_t i = 0; i < source.length; ++i) {
    const Element w = want.next(), g = got.next();
    EXPECT_EQ(g.valid, w.valid) << i;
    if (w.valid) {
      EXPECT_EQ(std::memcmp(&g.value, &w.value, sizeof(double)), 0) << i;
    }
  }
}

TEST(Float64View, WidensEveryTypeKeepingChunksAndNulls) {
  const auto null = std::nullopt;
  expect_widened_like_source<int32_t>(int32_type(), {7, null, -2'000'000'000, 2'147'483'647, 0, null, -1, 3});
  expect_widened_like_source<int64_t>(int64_type(), {(int64_t{1} << 53) + 1, null, -((int64_t{1} << 62) + 3), 5, null, 0, -9, 1});
  expect_widened_like_source<float>(float32_type(), {0.1f, null, 16777217.0f, -0.0f, 3.0e38f, null, 1e-45f, 2.0f});
  expect_widened_like_source<double>(float64_type(), {0.1, null, 1e308, -0.0, 5e-324, null, 2.0, 3.0});
  const Column column = test::f64({1.0, null, 2.0}, {1}, 3);
  const NumericView<double> source(column);
  const Float64View same(source);
  for (std::size_t k = 0; k < source.chunks.size(); ++k) EXPECT_EQ(same.view().chunks[k].values, source.chunks[k].values);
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
    // Signals 1, -1 and 0.
    const AutoBollParams ab{10, 1.0, 0.3, std::nullopt, std::nullopt, false, 1.0, -1.0, 0.0};
    const DelayBollParams db{10, 1.5, 0.2, 0.8, 2.0, std::nullopt, 1.0, -1.0, 0.0};
    const AutoTangqianParams tq{12, 0.1, 0.5, std::nullopt, IntPosMap{{-1, 0, 1}, {1.0, 0.5, 0.25, 0.125}},
                                1.0, -1.0, 0.0};
    same_column(auto_boll(vp, &fp, ab), auto_boll(vw, &fw, ab));
    same_column(delay_boll(vp, &fp, db), delay_boll(vw, &fw, db));
    same_column(auto_tangqian(vp, &fp, tq), auto_tangqian(vw, &fw, tq));
    same_column(auto_tangqian(vp, nullptr, tq), auto_tangqian(vw, nullptr, tq));
  }
}

}  // namespace
}  // namespace kestrel
