// Calls a user can get wrong, through the exports as the host makes them: too few inputs, if_then
// branches of different types, a tick_up_prob degree past its limit, a result the memory will not
// hold. Each is an ordinary error with its message: the result slot stays untouched and every
// input record is released.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/column.h"
#include "src/adapters.h"
#include "src/exchange.h"
#include "src/frame.h"
#include "src/schema.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/failing_allocator.h"
#include "tests/cpp/pickle_writer.h"

using Evaluate = void (*)(ExportedSeries*, std::size_t, const uint8_t*, std::size_t, ExportedSeries*);
using FieldOf = void (*)(const ArrowSchema*, std::size_t, ArrowSchema*);

extern "C" {
uint32_t _polars_plugin_get_version();
#define KESTREL_DECLARE(name)                                                                          \
  void _polars_plugin_##name(ExportedSeries*, std::size_t, const uint8_t*, std::size_t, ExportedSeries*); \
  void _polars_plugin_field_##name(const ArrowSchema*, std::size_t, ArrowSchema*);
KESTREL_DECLARE(zscore)
KESTREL_DECLARE(rolling_ewm)
KESTREL_DECLARE(cut)
KESTREL_DECLARE(compose_by)
KESTREL_DECLARE(linspace)
KESTREL_DECLARE(if_then)
KESTREL_DECLARE(to_trades)
KESTREL_DECLARE(round_trips)
KESTREL_DECLARE(calc_future_ret)
KESTREL_DECLARE(calc_future_ret_with_spread)
KESTREL_DECLARE(calc_tick_future_ret)
KESTREL_DECLARE(calc_tick_future_ret_full)
KESTREL_DECLARE(tick_up_prob)
KESTREL_DECLARE(rolling_zscore)
KESTREL_DECLARE(rolling_skew)
KESTREL_DECLARE(rolling_kurt)
KESTREL_DECLARE(rolling_rank)
KESTREL_DECLARE(fdiff)
KESTREL_DECLARE(half_life)
KESTREL_DECLARE(boll)
KESTREL_DECLARE(auto_boll)
KESTREL_DECLARE(delay_boll)
KESTREL_DECLARE(auto_tangqian)
KESTREL_DECLARE(martingale)
KESTREL_DECLARE(fix_time)
KESTREL_DECLARE(prob_threshold)
KESTREL_DECLARE(binary_pattern_vote)
KESTREL_DECLARE(binary_consecutive_prop)
#undef KESTREL_DECLARE
}

namespace kestrel {
namespace {

using test::PickleWriter;

std::vector<uint8_t> account_kwargs(bool bar, bool full = false) {
  PickleWriter w;
  w.key("init_cash").integer(1000).key("multiplier").real(1.0).key("c_rate").real(0.0);
  w.key("blowup").boolean(false).key("commission_type").text("pct");
  if (bar) w.key("leverage").real(1.0).key("slippage").real(0.0);
  if (!bar) w.key("signal_type").text("fix");
  if (full) w.key("open_price_method").text("average");
  return w.finish();
}

// Calls `evaluate` with the given columns and keyword bytes; returns the last error, checking
// that the slot was left alone and that every input was released.
std::string failure_of(Evaluate evaluate, const std::vector<Column>& columns, const std::vector<uint8_t>& kwargs) {
  std::vector<long> held;
  std::vector<ExportedSeries> inputs;
  for (const Column& c : columns) {
    held.push_back(c.chunks.front().use_count());
    inputs.push_back(export_series(c));
  }
  ExportedSeries result{};
  evaluate(inputs.data(), inputs.size(), kwargs.data(), kwargs.size(), &result);
  EXPECT_EQ(result.release, nullptr) << "a failed call wrote its slot";
  for (std::size_t k = 0; k < columns.size(); ++k) {
    EXPECT_EQ(columns[k].chunks.front().use_count(), held[k]) << "input " << k << " was kept";
  }
  return last_error();
}

TEST(CallErrors, TooFewInputsNameWhatTheExpressionNeeds) {
  _polars_plugin_get_version();  // arms the reporter, as the host does
  struct Case {
    Evaluate evaluate;
    std::vector<uint8_t> kwargs;
    std::size_t given;
    const char* message;
  };
  const std::vector<uint8_t> none;
  const Case cases[] = {
      {_polars_plugin_zscore, PickleWriter().key("min_periods").none().finish(), 0,
       "zscore needs 1 input (expr), got 0"},
      {_polars_plugin_rolling_ewm, PickleWriter().key("window").integer(3).key("min_periods").none().finish(), 0,
       "rolling_ewm needs 1 input (expr), got 0"},
      {_polars_plugin_cut, PickleWriter().key("right").none().key("add_bounds").none().finish(), 2,
       "cut needs 3 inputs (expr, edges, labels), got 2"},
      {_polars_plugin_compose_by, none, 1, "compose_by needs 2 inputs (expr, by), got 1"},
      {_polars_plugin_linspace, none, 2, "linspace needs 3 inputs (start, end, num), got 2"},
      {_polars_plugin_if_then, none, 2, "if_then needs 3 inputs (condition, then, otherwise), got 2"},
      {_polars_plugin_to_trades, none, 1, "to_trades needs 3 inputs (position, time, price), got 1"},
      {_polars_plugin_round_trips, PickleWriter().key("multiplier").real(1.0).finish(), 2,
       "round_trips needs 3 inputs (position, time, price), got 2"},
      {_polars_plugin_calc_future_ret, account_kwargs(true), 2,
       "calc_future_ret needs 3 inputs (position, open_price, close_price), got 2"},
      {_polars_plugin_calc_future_ret_with_spread,
       PickleWriter().key("init_cash").integer(1000).key("multiplier").real(1.0).key("leverage").real(1.0)
           .key("c_rate").real(0.0).key("blowup").boolean(false).key("commission_type").text("pct").finish(),
       3, "calc_future_ret_with_spread needs 4 inputs (position, open_price, close_price, spread), got 3"},
      {_polars_plugin_calc_tick_future_ret, account_kwargs(false), 0,
       "calc_tick_future_ret needs 3 inputs (position, bid, ask), got 0"},
      {_polars_plugin_calc_tick_future_ret_full, account_kwargs(false, true), 2,
       "calc_tick_future_ret_full needs 3 inputs (position, bid, ask), got 2"},
      {_polars_plugin_tick_up_prob, PickleWriter().key("degree").integer(10).finish(), 1,
       "tick_up_prob needs 2 inputs (ask, bid), got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A Boolean first column: the condition of if_then, castable wherever a number is read.
    std::vector<Column> columns;
    for (std::size_t k = 0; k < c.given; ++k) columns.push_back(k == 0 ? test::booleans({true}) : test::f64({1.0}));
    EXPECT_EQ(failure_of(c.evaluate, columns, c.kwargs), c.message);
  }
}

// to_trades reads a position, a time, a price and an optional second price: without the first two
// the call says what it needs; any other count keeps the host's message.
TEST(CallErrors, ToTradesTakesThreeOrFourInputs) {
  const std::vector<uint8_t> none;
  const std::string few = "to_trades needs 3 inputs (position, time, price), got ";
  const std::string wrong = "invalid number of arguments, arguments must be 3 or 4";
  const std::string expected[] = {few + "0", few + "1", wrong, "", "", wrong, wrong};
  for (std::size_t count = 0; count < std::size(expected); ++count) {
    SCOPED_TRACE(std::to_string(count) + " inputs");
    std::vector<Column> columns;
    for (std::size_t k = 0; k < count; ++k) columns.push_back(test::f64({1.0}));
    if (!expected[count].empty()) {
      EXPECT_EQ(failure_of(_polars_plugin_to_trades, columns, none), expected[count]);
      continue;
    }
    std::vector<ExportedSeries> inputs;
    for (const Column& c : columns) inputs.push_back(export_series(c));
    ExportedSeries result{};
    _polars_plugin_to_trades(inputs.data(), inputs.size(), none.data(), 0, &result);
    ASSERT_NE(result.release, nullptr) << last_error();
    EXPECT_EQ(import_series(result).length(), 0);  // one row: the baseline, no trade
  }
}

// A column the numeric dispatch refuses: the host's message, then the column's name and, where one
// cast makes it readable, that cast, written so that it can be pasted (the name quoted as Python
// quotes it). Text is cast leniently: a cell such as "n/a" becomes null instead of failing.
TEST(CallErrors, ARefusedColumnIsNamedWithTheCastThatReadsIt) {
  struct Case {
    const char* format;  // the column's Arrow format
    std::string name;
    DispatchMessage form;
    std::string message;
  };
  const std::string expected = ", expected Int32, Int64, Float32, Float64.";
  const std::string cast = "; cast it to a number first: pl.col('Close').cast(pl.Float64";
  const std::string text = " (column 'Close')" + cast + ", strict=False)";
  const Case cases[] = {
      {"u", "Close", DispatchMessage::Bare, "dtype str not supported for f" + text},
      {"U", "Close", DispatchMessage::WithExpected, "dtype str not supported for f" + expected + text},
      {"vu", "Close", DispatchMessage::Bare, "dtype str not supported for f" + text},
      {"c", "Close", DispatchMessage::WithExpected,
       "dtype i8 not supported for f" + expected + " (column 'Close')" + cast + ")"},
      {"L", "Close", DispatchMessage::Bare, "dtype u64 not supported for f (column 'Close')" + cast + ")"},
      {"n", "Close", DispatchMessage::Bare, "dtype null not supported for f (column 'Close')" + cast + ")"},
      // No cast turns these into the number meant.
      {"b", "Close", DispatchMessage::Bare, "dtype bool not supported for f (column 'Close')"},
      {"tdD", "Close", DispatchMessage::WithExpected, "dtype date not supported for f" + expected + " (column 'Close')"},
      {"z", "Close", DispatchMessage::Bare, "dtype binary not supported for f (column 'Close')"},
      {"tsn:", "Close", DispatchMessage::Bare, "dtype datetime[ns] not supported for f (column 'Close')"},
      // Quotes, backslashes and control characters in a name are escaped.
      {"u", std::string("it's\\\n\0", 7), DispatchMessage::Bare,
       "dtype str not supported for f (column 'it\\'s\\\\\\x0a\\x00'); cast it to a number first: "
       "pl.col('it\\'s\\\\\\x0a\\x00').cast(pl.Float64, strict=False)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Column column = test::f64({1.0});
    column.name = c.name;
    column.type = type_from_arrow_format(c.format);
    EXPECT_EQ(test::error_of([&] { dispatch_numeric(column, "f", c.form, [](const auto&) { return 0; }); }), c.message);
    EXPECT_EQ(test::error_of([&] { read_as_float64(column, "f", c.form); }), c.message);
  }
}

// A keyword record's decoding messages name it as they always have, whatever the record is called
// in the code: an empty positional sequence is reported against the record's name and size.
TEST(CallErrors, KeywordRecordsKeepTheirMessageNames) {
  struct Case {
    Evaluate evaluate;
    const char* record;
    int fields;
  };
  const Case cases[] = {
      {_polars_plugin_rolling_zscore, "TsZscoreKwargs", 2},
      {_polars_plugin_rolling_skew, "TsSkewKwargs", 2},
      {_polars_plugin_rolling_kurt, "TsKurtKwargs", 2},
      {_polars_plugin_rolling_rank, "TsRankKwargs", 4},
      {_polars_plugin_rolling_ewm, "TsEwmKwargs", 2},
      {_polars_plugin_fdiff, "FdiffKwargs", 4},
      {_polars_plugin_half_life, "HalfLifeKwargs", 1},
      {_polars_plugin_zscore, "ZscoreKwargs", 1},
      {_polars_plugin_cut, "CutKwargs", 2},
      {_polars_plugin_boll, "BollKwargs", 7},
      {_polars_plugin_auto_boll, "AutoBollKwargs", 7},
      {_polars_plugin_delay_boll, "DelayBollKwargs", 5},
      {_polars_plugin_auto_tangqian, "AutoTangQiAnKwargs", 6},
      {_polars_plugin_martingale, "MartingaleKwargs", 8},
      {_polars_plugin_fix_time, "FixTimeKwargs", 3},
      {_polars_plugin_prob_threshold, "ProbThresholdKwargs", 3},
      {_polars_plugin_calc_future_ret, "FutureRetKwargs", 7},
      {_polars_plugin_calc_future_ret_with_spread, "FutureRetSpreadKwargs", 6},
      {_polars_plugin_calc_tick_future_ret, "TickFutureRetKwargs", 6},
      {_polars_plugin_calc_tick_future_ret_full, "TickFutureRetFullKwargs", 7},
      {_polars_plugin_binary_pattern_vote, "BinaryPatternVoteKwargs", 5},
      {_polars_plugin_binary_consecutive_prop, "BinaryConsecutivePropKwargs", 2},
      {_polars_plugin_tick_up_prob, "TickUpProbKwargs", 1},
  };
  const std::vector<uint8_t> empty_list = {0x80, 0x05, 0x5d, 0x94, 0x2e};  // protocol 5: []
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const std::string expected =
        std::string("could not parse kwargs: 'decoding error: invalid length 0, expected struct ") + c.record +
        " with " + std::to_string(c.fields) + (c.fields == 1 ? " element" : " elements") +
        "'\n\nCheck: registration of kwargs in the plugin.";
    EXPECT_EQ(failure_of(c.evaluate, {test::f64({1.0})}, empty_list), expected);
  }
}

TEST(CallErrors, IfThenBranchesMustShareTheirType) {
  const Column flag = test::booleans({false});
  const Column ints = test::column_of<int64_t>("a", int64_type(), {1, 2, 3});
  const Column floats = test::column_of<double>("b", float64_type(), {1.5, 2.5});
  const std::string message = "if_then: then (i64) and otherwise (f64) must have the same type; cast one of them";
  EXPECT_EQ(failure_of(_polars_plugin_if_then, {flag, ints, floats}, {}), message);

  // Planning fails the same way: there is no field both branches would produce.
  OwnedSchema fields[3] = {export_field(Field{"c", boolean_type()}), export_field(Field{"a", int64_type()}),
                           export_field(Field{"b", float64_type()})};
  ArrowSchema records[3] = {fields[0].get(), fields[1].get(), fields[2].get()};
  ArrowSchema result{};
  _polars_plugin_field_if_then(records, 3, &result);
  EXPECT_EQ(result.release, nullptr);
  EXPECT_EQ(std::string(last_error()), message);
  _polars_plugin_field_if_then(records, 2, &result);
  EXPECT_EQ(result.release, nullptr);
  EXPECT_EQ(std::string(last_error()), "if_then needs 3 inputs (condition, then, otherwise), got 2");

  // With one type, the declared field is then's, and so is the result whichever branch is taken.
  const Column other = test::column_of<int64_t>("b", int64_type(), {7, 8});
  records[2] = export_field(Field{"b", int64_type()}).take();
  _polars_plugin_field_if_then(records, 3, &result);
  ASSERT_NE(result.release, nullptr);
  EXPECT_EQ(import_field(&result), (Field{"a", int64_type()}));
  result.release(&result);
  records[2].release(&records[2]);
  ExportedSeries inputs[3] = {export_series(flag), export_series(ints), export_series(other)};
  ExportedSeries out{};
  _polars_plugin_if_then(inputs, 3, nullptr, 0, &out);
  ASSERT_NE(out.release, nullptr);
  const Column chosen = import_series(out);
  EXPECT_EQ(chosen.name, "a");
  EXPECT_EQ(test::values_of<int64_t>(chosen), (test::Values<int64_t>{7, 8}));
}

TEST(CallErrors, TickUpProbDegreeHasALimit) {
  const std::vector<Column> columns = {test::f64({1.0}), test::f64({1.0})};
  EXPECT_EQ(failure_of(_polars_plugin_tick_up_prob, columns, PickleWriter().key("degree").integer(10000001).finish()),
            "tick_up_prob: degree must be at most 10000000, got 10000001");
  std::vector<ExportedSeries> inputs = {export_series(columns[0]), export_series(columns[1])};
  ExportedSeries result{};
  const std::vector<uint8_t> at_limit = PickleWriter().key("degree").integer(10000000).finish();
  _polars_plugin_tick_up_prob(inputs.data(), 2, at_limit.data(), at_limit.size(), &result);
  ASSERT_NE(result.release, nullptr) << last_error();
  EXPECT_NEAR(*test::values_of<double>(import_series(result))[0], 0.5, 1e-12);
}

// Every allocation of a call in turn fails: each failure reads as an error naming the expression,
// and nothing leaks.
TEST(CallErrors, MemoryThatRunsOutIsAnError) {
  // A thread's last-error message keeps its buffer from one failure to the next; the first long
  // message of a thread allocates it, and it stays for the thread's life. That buffer is made
  // before blocks are counted, so that it does not read as a leak of the first failure.
  set_last_error(std::string(256, '.'));
  const Column start = test::f64({0.0}), end = test::f64({1.0}), count = test::f64({1000.0});
  for (int64_t k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const int64_t live = test::live_allocations();
    {
      ExportedSeries inputs[3] = {export_series(start), export_series(end), export_series(count)};
      ExportedSeries result{};
      test::fail_allocation_after(k);
      _polars_plugin_linspace(inputs, 3, nullptr, 0, &result);
      const bool failed = test::allocation_failed();
      test::stop_failing();
      if (!failed) {
        ASSERT_NE(result.release, nullptr);
        EXPECT_EQ(import_series(result).length(), 1000);
        break;
      }
      EXPECT_EQ(result.release, nullptr);
      EXPECT_EQ(std::string(last_error()), "linspace: out of memory, the result could not be allocated");
    }
    EXPECT_EQ(test::live_allocations(), live) << "blocks leaked";
    ASSERT_LT(k, 1000) << "no end to the allocations";
  }
}

}  // namespace
}  // namespace kestrel
