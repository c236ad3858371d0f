// The table of expressions against the library: every row has its two exports (the table below
// takes their addresses, so a row without them does not link), each field export answers with
// the output its row states, and each evaluation export turns a call it cannot serve into an
// error rather than a fault.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/dtype.h"
#include "src/exchange.h"
#include "src/expressions.h"
#include "src/frame.h"
#include "src/schema.h"
#include "strategy/equity/calc_tick_future_ret_full.h"
#include "strategy/round_trips.h"
#include "src/sweep_columns.h"
#include "strategy/to_trades.h"

KESTREL_EXPRESSIONS(KESTREL_DECLARE_EXPORTS)
extern "C" const char* _polars_plugin_get_last_error_message();

namespace kestrel {
namespace {

using Evaluate = void (*)(ExportedSeries*, std::size_t, const uint8_t*, std::size_t, ExportedSeries*);
using FieldOf = void (*)(const ArrowSchema*, std::size_t, ArrowSchema*);

struct Exports {
  std::string_view name;
  Evaluate evaluate;
  FieldOf field;
};

#define KESTREL_EXPORTS_OF_(name, family, output, keywords) \
  Exports{#name, &_polars_plugin_##name, &_polars_plugin_field_##name},
const Exports kExports[] = {KESTREL_EXPRESSIONS(KESTREL_EXPORTS_OF_)};
#undef KESTREL_EXPORTS_OF_

const expression_table::Row& row_of(std::string_view name) {
  const expression_table::Row* row = expression_table::find(name);
  if (row == nullptr) throw std::logic_error("no row");
  return *row;
}

std::string label(const ::testing::TestParamInfo<Exports>& info) { return std::string(info.param.name); }

class ExpressionTable : public ::testing::TestWithParam<Exports> {};

INSTANTIATE_TEST_SUITE_P(Rows, ExpressionTable, ::testing::ValuesIn(kExports), label);

// What the host plans with: the inputs' names and types in, the row's output out. The branches
// of if_then are Int64, so that an output taken from an input shows apart from Float64.
TEST_P(ExpressionTable, FieldExportGivesTheRowsOutput) {
  const Exports& e = GetParam();
  const std::string_view output = row_of(e.name).output;
  const std::vector<Field> inputs = {{"price", float64_type()}, {"then", int64_type()}, {"otherwise", int64_type()},
                                     {"d", float64_type()}, {"e", float64_type()}};
  std::vector<ArrowSchema> fields;
  for (const Field& f : inputs) fields.push_back(export_field(f).take());
  ArrowSchema slot{};
  e.field(fields.data(), fields.size(), &slot);
  for (ArrowSchema& f : fields) f.release(&f);
  ASSERT_NE(slot.release, nullptr) << _polars_plugin_get_last_error_message();
  const Field got = import_field(&slot);
  slot.release(&slot);

  Field expected{"price", float64_type()};
  if (output == "int32") expected.type = int32_type();
  else if (output == "trade_struct") expected.type = trade_struct_type();
  else if (output == "round_trip_struct") expected.type = round_trip_struct_type();
  else if (output == "profit_struct") expected.type = equity::profit_struct_type();
  else if (output == "sweep_struct") expected.type = expressions::sweep_struct_type();
  else if (output == "same_as_then") expected = inputs[1];
  else ASSERT_EQ(output, "float64") << "an output this test does not know";
  EXPECT_EQ(got.name, expected.name);
  EXPECT_TRUE(got.type == expected.type) << display_name(got.type) << " vs " << display_name(expected.type);
}

// No inputs and no keyword bytes: a message the user can act on, the slot untouched.
TEST_P(ExpressionTable, EvaluationWithoutInputsIsAnError) {
  const Exports& e = GetParam();
  ExportedSeries slot{};
  e.evaluate(nullptr, 0, nullptr, 0, &slot);
  EXPECT_EQ(slot.release, nullptr);
  const std::string message = _polars_plugin_get_last_error_message();
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message, "PANIC");
}

TEST(ExpressionTableRows, KeywordListsSplitAndCompareInOrder) {
  using expression_table::keywords_match;
  using Names = std::array<std::string_view, 2>;
  EXPECT_TRUE(keywords_match("rolling_zscore", Names{"window", "min_periods"}));
  EXPECT_FALSE(keywords_match("rolling_zscore", Names{"min_periods", "window"}));
  EXPECT_FALSE(keywords_match("rolling_zscore", std::array<std::string_view, 1>{"window"}));
  EXPECT_FALSE(keywords_match("rolling_zscore", std::array<std::string_view, 3>{"window", "min_periods", "x"}));
  EXPECT_TRUE(keywords_match("to_trades", std::array<std::string_view, 0>{}));
  EXPECT_FALSE(keywords_match("no_such_expression", std::array<std::string_view, 0>{}));
  EXPECT_FALSE(expression_table::well_formed("window  min_periods"));
  EXPECT_FALSE(expression_table::well_formed(" window"));
  EXPECT_TRUE(expression_table::well_formed(""));
}

}  // namespace
}  // namespace kestrel
