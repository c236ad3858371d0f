// Records this library builds are owned from the first allocation on: a failure at any step of
// building a result, exporting it or viewing a host chunk releases everything built so far and
// keeps no host chunk alive. Each test walks one failing allocation through every allocation of
// the code under test, then runs it once without failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/column.h"
#include "src/exchange.h"
#include "src/frame.h"
#include "src/schema.h"
#include "strategy/equity/calc_tick_future_ret_full.h"
#include "strategy/to_trades.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/trade_list.h"
#include "tests/cpp/failing_allocator.h"

extern "C" {
uint32_t _polars_plugin_get_version();
void _polars_plugin_to_trades(ExportedSeries*, std::size_t, const uint8_t*, std::size_t, ExportedSeries*);
}

namespace kestrel {
namespace {

// Runs `body` with the k-th allocation failing, for k = 0, 1, ... until a run completes; after
// every run `check` must hold. Returns how many runs failed.
int64_t fail_at_every_step(const std::function<void()>& body, const std::function<void()>& check) {
  for (int64_t k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const int64_t live = test::live_allocations();
    test::fail_allocation_after(k);
    bool threw = false;
    try {
      body();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = test::allocation_failed();
    test::stop_failing();
    EXPECT_EQ(threw, failed);
    EXPECT_EQ(test::live_allocations(), live) << "blocks leaked";
    check();
    if (!failed) return k;
    if (k > 10000) {
      ADD_FAILURE() << "no end to the allocations";
      return k;
    }
  }
}

std::vector<Trade> some_trades() {
  return {Trade{1, 10.0, 1.0, Side::Buy, true}, Trade{0, std::numeric_limits<double>::quiet_NaN(), 2.0, Side::Sell, false},
          Trade{3, 11.5, 0.5, Side::Buy, true}};
}

TEST(OwnedRecords, StructResultBuiltAndExported) {
  const std::vector<Trade> trades = some_trades();
  const int64_t steps = fail_at_every_step(
      [&] {
        const Column column = test::trade_list_column(trades);
        ExportedSeries record = export_series(column);
        record.arrays[0]->release(record.arrays[0]);
        record.release(&record);
      },
      [] {});
  EXPECT_GT(steps, 10);
}

TEST(OwnedRecords, ProfitBreakdownBuiltAndExported) {
  const Column pos = test::f64({2.0, 3.0, std::nullopt, 1.0}, {1});
  const Column bid = test::f64({99.0, 101.0, 102.0, 104.0});
  const Column ask = test::f64({101.0, 103.0, 104.0, 106.0}, {2});
  const equity::CalcTickFutureRetFullTerms terms{{1000.0, false, {equity::CommissionType::Absolute, 10.0, 1.0}},
                                             equity::SignalType::Absolute, equity::OpenPriceMethod::Average};
  const int64_t steps = fail_at_every_step(
      [&] {
        const Column column = equity::calc_tick_future_ret_full(NumericView<double>(pos), NumericView<double>(bid),
                                                           NumericView<double>(ask), nullptr, terms);
        ExportedSeries record = export_series(column);
        record.arrays[0]->release(record.arrays[0]);
        record.release(&record);
      },
      [] {});
  EXPECT_GT(steps, 10);
}

TEST(OwnedRecords, NestedSchemaExport) {
  const DataType type = struct_type({Field{"a", float64_type()}, Field{"s", trade_struct_type()}});
  fail_at_every_step([&] { OwnedSchema schema = export_field(Field{"x", type}); }, [] {});
}

TEST(OwnedRecords, ViewsOfAHostChunkLetItGo) {
  // A struct chunk with two children, as the host would hand it over.
  std::vector<OwnedArray> children;
  children.push_back(test::array_of<double>({1.5, std::nullopt}));
  children.push_back(test::array_of<bool>({true, false}));
  std::vector<Buffer> buffers;
  buffers.emplace_back();
  const Column host = test::column_of("s", struct_type({Field{"p", float64_type()}, Field{"ok", boolean_type()}}),
                                      [&] {
                                        std::vector<OwnedArray> chunks;
                                        chunks.push_back(make_array(2, 0, std::move(buffers), std::move(children)));
                                        return chunks;
                                      }());
  const Chunk& chunk = host.chunks.front();
  fail_at_every_step(
      [&] {
        ExportedSeries record = export_series(host);
        EXPECT_GT(chunk.use_count(), 1);
        record.arrays[0]->release(record.arrays[0]);
        record.release(&record);
      },
      [&] { EXPECT_EQ(chunk.use_count(), 1) << "a failed export keeps the host chunk alive"; });
}

// Through the export itself: the host's input records are released exactly once on every path,
// and a failure reads as an error naming the expression, never as a crash or a half-written slot.
TEST(OwnedRecords, ExpressionCallReleasesInputsOnEveryPath) {
  _polars_plugin_get_version();  // arms the reporter: faults are no longer printed
  // A thread's last-error message keeps its buffer from one failure to the next; the first long
  // message of a thread allocates it, and it stays for the thread's life. That buffer is made
  // before blocks are counted, so that it does not read as a leak of the first failure.
  set_last_error(std::string(256, '.'));
  const Column pos = test::f64({0.0, 1.0, 1.0, -1.0, 0.0});
  const Column time = test::times_ns({1, 2, 3, 4, 5});
  const Column price = test::f64({10.0, 11.0, 12.0, 13.0, 14.0});
  const std::vector<const Column*> columns = {&pos, &time, &price};
  ExportedSeries inputs[3];
  ExportedSeries result{};
  for (int64_t k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    const int64_t live = test::live_allocations();
    for (std::size_t i = 0; i < 3; ++i) inputs[i] = export_series(*columns[i]);
    test::fail_allocation_after(k);
    _polars_plugin_to_trades(inputs, 3, nullptr, 0, &result);
    const bool failed = test::allocation_failed();
    test::stop_failing();
    for (const Column* c : columns) EXPECT_EQ(c->chunks.front().use_count(), 1) << "an input record was kept";
    if (failed) {
      EXPECT_EQ(result.release, nullptr) << "a failed call wrote its slot";
      EXPECT_STREQ(last_error(), "to_trades: out of memory, the result could not be allocated");
      EXPECT_EQ(test::live_allocations(), live) << "blocks leaked";
      continue;
    }
    ASSERT_NE(result.release, nullptr);
    EXPECT_EQ(result.array_count, 1u);
    result.arrays[0]->release(result.arrays[0]);
    result.release(&result);
    EXPECT_EQ(test::live_allocations(), live) << "blocks leaked";
    EXPECT_GT(k, 10);
    break;
  }
}

}  // namespace
}  // namespace kestrel
