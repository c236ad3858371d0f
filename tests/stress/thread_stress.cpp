// Thread stress: eight threads call the exports at once, as a host evaluating several queries in
// parallel does: evaluations of rolling_zscore, boll, calc_future_ret, to_trades and round_trips
// (both also in halves on the library's pool), the whole-column z-score on the pool, field
// exports, the version and last-error exports, with failures mixed in (keyword values of the
// wrong kind, unknown names, a zero window, inputs of the wrong type). Each thread has its own
// columns and its own wrong keyword values, so its results and messages differ from every other
// thread's; after every call it checks its result (or message) against a serial run made before
// the threads start, and its last error against the last failure it caused itself.
//
// Built and run under ThreadSanitizer by scripts/test.sh:
//   cmake -S . -B build/tsan -DKESTREL_TSAN=ON && cmake --build build/tsan --target kestrel_thread_stress
//   build/tsan/kestrel_thread_stress [ROUNDS]
// Exits non-zero on the first mismatch (and ThreadSanitizer on the first race).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/adapters.h"
#include "src/exchange.h"
#include "src/expressions.h"
#include "src/schema.h"
#include "kernels/zscore.h"
#include "strategy/round_trips.h"
#include "strategy/to_trades.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/pickle_writer.h"
#include "tests/cpp/plugin_exports.h"  // only the exports the cases call are linked (see CMakeLists.txt)


namespace {

using namespace kestrel;
using test::PickleWriter;
using test::Values;

constexpr int kThreads = 8;
constexpr int64_t kRows = 600;

// What a call gave: a result (its rows, written out byte for byte) or a message.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// Every row of a result chunk that a reader can see: validity, then the value bytes (a string
// view's text rather than its buffer position).
void append_rows(const ArrowSchema& schema, const ArrowArray& a, std::string& out) {
  const std::string format = schema.format;
  out += format + ":" + std::to_string(a.length) + ":" + std::to_string(a.null_count) + ";";
  const auto* validity = static_cast<const uint8_t*>(a.buffers[0]);
  for (int64_t i = 0; i < a.length; ++i) {
    const int64_t row = a.offset + i;
    const bool valid = validity == nullptr || get_bit(validity, row);
    out += valid ? '1' : '0';
    if (!valid || format == "+s") continue;
    if (format == "vu") {
      const auto* view = static_cast<const uint8_t*>(a.buffers[1]) + 16 * row;
      int32_t length, index, start;
      std::memcpy(&length, view, 4);
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&start, view + 12, 4);
      const auto* text = length <= 12 ? view + 4 : static_cast<const uint8_t*>(a.buffers[2 + index]) + start;
      out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    } else if (format == "b") {
      out += get_bit(static_cast<const uint8_t*>(a.buffers[1]), row) ? 't' : 'f';
    } else {
      out.append(static_cast<const char*>(a.buffers[1]) + 8 * row, 8);  // f64, i64 and datetime[ns]
    }
  }
  for (int64_t k = 0; k < a.n_children; ++k) append_rows(*schema.children[k], *a.children[k], out);
}

// Takes the result as the host does: the chunks moved out, the record released, then each chunk
// read and released.
std::string take_result(ExportedSeries& result) {
  std::string out = std::string(result.schema->name) + "|";
  std::vector<ArrowArray> chunks;
  for (uint64_t i = 0; i < result.array_count; ++i) {
    chunks.push_back(*result.arrays[i]);
    result.arrays[i]->release = nullptr;
  }
  const OwnedSchema schema(*result.schema);  // the schema outlives the record: read it first
  result.release(&result);
  for (ArrowArray& chunk : chunks) {
    append_rows(schema.get(), chunk, out);
    chunk.release(&chunk);
  }
  return out;
}

Outcome evaluate(EvaluationExport fn, const std::vector<const Column*>& inputs, const std::vector<uint8_t>& kwargs) {
  std::vector<ExportedSeries> records;
  for (const Column* c : inputs) records.push_back(export_series(*c));
  ExportedSeries slot{};
  fn(records.data(), records.size(), kwargs.data(), kwargs.size(), &slot);
  if (slot.release == nullptr) return {false, _polars_plugin_get_last_error_message()};
  return {true, take_result(slot)};
}

Outcome field(FieldExport fn, const std::vector<Field>& inputs) {
  std::vector<ArrowSchema> fields;
  for (const Field& f : inputs) fields.push_back(export_field(f).take());
  ArrowSchema slot{};
  fn(fields.data(), fields.size(), &slot);
  for (ArrowSchema& f : fields) f.release(&f);
  if (slot.release == nullptr) return {false, _polars_plugin_get_last_error_message()};
  const Outcome out{true, std::string(slot.format) + "|" + slot.name};
  slot.release(&slot);
  return out;
}

// One thread's columns: its own values (a walk with nulls and NaNs), cut into chunks at its own
// rows, one chunk a slice.
struct Columns {
  Column x, flag, pos, open, close, time;
  std::string name;
};

Columns make_columns(int t) {
  std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
  std::normal_distribution<double> step(0.0, 1.0);
  Values<double> x, pos, open, close;
  Values<bool> flag;
  Values<int64_t> time;
  double level = 100.0 + 10.0 * t;
  for (int64_t i = 0; i < kRows; ++i) {
    level += step(rng);
    x.push_back(i % 97 == 5 ? std::nullopt : std::optional<double>(i % 211 == 7 ? std::nan("") : level));
    pos.push_back(std::optional<double>(std::floor(std::sin(static_cast<double>(i + t) / 9.0) * 2.0)));
    open.push_back(level);
    close.push_back(level + 0.25);
    flag.push_back((i + 3 * t) % 11 != 0);
    time.push_back(1'700'000'000'000'000'000 + i * 60'000'000'000 + t);
  }
  const std::vector<std::size_t> cuts{static_cast<std::size_t>(100 + 13 * t), 57};
  Columns c;
  c.name = "x" + std::to_string(t);
  c.x = test::column_of<double>(c.name, float64_type(), x, cuts, 3);
  c.pos = test::column_of<double>("pos", float64_type(), pos, cuts);
  c.open = test::column_of<double>("open", float64_type(), open);
  c.close = test::column_of<double>("close", float64_type(), close, {200});
  c.flag = test::booleans(flag, cuts, 5);
  c.time = test::times_ns(time, {300});
  return c;
}

struct Case {
  const char* label;
  std::function<Outcome()> run;
};

// The calls thread `t` makes, successes and failures, each with values of its own.
std::vector<Case> make_cases(int t, const Columns& c, const Columns& shared) {
  const uint64_t window = 3 + static_cast<uint64_t>(t);
  std::vector<Case> cases;
  cases.push_back({"rolling_zscore", [&c, window] {
    return evaluate(_polars_plugin_rolling_zscore, {&c.x},
                    PickleWriter().key("window").integer(window).key("min_periods").none().finish());
  }});
  // Every thread reads the first thread's column too: its chunks are shared by the records in flight.
  cases.push_back({"rolling_zscore of a shared column", [&shared, window] {
    return evaluate(_polars_plugin_rolling_zscore, {&shared.x},
                    PickleWriter().key("window").integer(window).key("min_periods").integer(2).finish());
  }});
  cases.push_back({"rolling_zscore, window 0", [&c] {
    return evaluate(_polars_plugin_rolling_zscore, {&c.x},
                    PickleWriter().key("window").integer(0).key("min_periods").none().finish());
  }});
  cases.push_back({"rolling_zscore, negative window", [&c, t] {
    return evaluate(_polars_plugin_rolling_zscore, {&c.x},
                    PickleWriter().key("window").integer(-1 - t).key("min_periods").none().finish());
  }});
  cases.push_back({"rolling_zscore, Boolean input", [&c, window] {
    return evaluate(_polars_plugin_rolling_zscore, {&c.flag},
                    PickleWriter().key("window").integer(window).key("min_periods").none().finish());
  }});
  auto boll_kwargs = [window](std::optional<uint64_t> min_periods) {
    PickleWriter p;
    p.key("params").mark().integer(window + 2).real(1.0).real(2.5).none().tuple();
    p.key("min_periods");
    if (min_periods) p.integer(*min_periods);
    else p.none();
    p.key("delay_open").boolean(true).key("zscore").boolean(true);
    p.key("long_signal").real(1.0).key("short_signal").real(-1.0).key("close_signal").real(0.0);
    return p.finish();
  };
  cases.push_back({"boll", [&c, boll_kwargs] { return evaluate(_polars_plugin_boll, {&c.x}, boll_kwargs(std::nullopt)); }});
  cases.push_back({"boll, filters", [&c, boll_kwargs] {
    return evaluate(_polars_plugin_boll, {&c.x, &c.flag, &c.flag, &c.flag, &c.flag}, boll_kwargs(2));
  }});
  cases.push_back({"boll, two inputs", [&c, boll_kwargs] {
    return evaluate(_polars_plugin_boll, {&c.x, &c.flag}, boll_kwargs(std::nullopt));
  }});
  auto future_kwargs = [t](std::string_view commission, __int128 init_cash) {
    return PickleWriter()
        .key("init_cash").integer(init_cash).key("multiplier").real(10.0 + t).key("leverage").real(1.0)
        .key("slippage").real(0.1).key("c_rate").real(0.0003).key("blowup").boolean(t % 2 == 0)
        .key("commission_type").text(commission).finish();
  };
  cases.push_back({"calc_future_ret", [&c, future_kwargs, t] {
    return evaluate(_polars_plugin_calc_future_ret, {&c.pos, &c.open, &c.close},
                    future_kwargs("pct", 1'000'000 + t));
  }});
  cases.push_back({"calc_future_ret, unknown commission", [&c, future_kwargs, t] {
    return evaluate(_polars_plugin_calc_future_ret, {&c.pos, &c.open, &c.close},
                    future_kwargs("per-lot-" + std::to_string(t), 1'000'000));
  }});
  cases.push_back({"calc_future_ret, negative cash", [&c, future_kwargs, t] {
    return evaluate(_polars_plugin_calc_future_ret, {&c.pos, &c.open, &c.close}, future_kwargs("pct", -100 - t));
  }});
  cases.push_back({"to_trades", [&c] {
    return evaluate(_polars_plugin_to_trades, {&c.pos, &c.time, &c.close, &c.open}, {});
  }});
  // The same trades in two halves on the library's pool (which a column this short would not
  // use), while other threads use the pool too, meeting at a row of the thread's own: the halves
  // may write neighbouring bits of one validity word.
  cases.push_back({"to_trades in halves", [&c, t] {
    Column trades = to_trades(read_float64(c.pos), TradePrices{read_float64(c.close), read_float64(c.open)},
                              read_datetime_ns(c.time), kRows / 2 + 7 * t);
    trades.name = c.pos.name;
    ExportedSeries record = export_series(trades);
    return Outcome{true, take_result(record)};
  }});
  cases.push_back({"round_trips", [&c, t] {
    return evaluate(_polars_plugin_round_trips, {&c.pos, &c.time, &c.close},
                    PickleWriter().key("multiplier").real(2.0 + t).finish());
  }});
  // The same trips in halves meeting at a row of the thread's own: the second half's trips start
  // at any row of the result, so the halves may write neighbouring bits of one validity word.
  cases.push_back({"round_trips in halves", [&c, t] {
    Column trips = round_trips(read_float64(c.pos), read_float64(c.close), read_datetime_ns(c.time), 2.0 + t,
                               kRows / 2 + 7 * t);
    trips.name = c.pos.name;
    ExportedSeries record = export_series(trips);
    return Outcome{true, take_result(record)};
  }});
  // The whole-column z-score with its statistics and its final pass each on the library's pool.
  cases.push_back({"zscore on the pool", [&c] {
    Column z = zscore(NumericView<double>(c.x), 2, c.name, 0, 0);
    ExportedSeries record = export_series(z);
    return Outcome{true, take_result(record)};
  }});
  cases.push_back({"to_trades, two inputs", [&c] { return evaluate(_polars_plugin_to_trades, {&c.pos, &c.time}, {}); }});
  cases.push_back({"field rolling_zscore", [&c] {
    return field(_polars_plugin_field_rolling_zscore, {Field{c.name, c.x.type}});
  }});
  cases.push_back({"field to_trades", [&c] {
    return field(_polars_plugin_field_to_trades, {Field{c.name, c.pos.type}, Field{"t", c.time.type}});
  }});
  cases.push_back({"field rolling_zscore, no input", [] { return field(_polars_plugin_field_rolling_zscore, {}); }});
  return cases;
}

// Which cases succeed: the serial run must agree before the threads start.
bool expected_ok(const std::string& label) {
  return label.find(',') == std::string::npos || label == "boll, filters";
}

std::atomic<bool> g_failed{false};

void fail(int t, int round, const std::string& label, const std::string& what, const std::string& expected,
          const std::string& got) {
  if (g_failed.exchange(true)) return;
  std::fprintf(stderr, "thread %d, round %d, %s: %s\n  expected: %.200s\n  got:      %.200s\n", t, round,
               label.c_str(), what.c_str(), expected.c_str(), got.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  if (_polars_plugin_get_version() != 1) return 1;  // as the host does first: arms the quiet fault reporter

  std::vector<Columns> columns;
  for (int t = 0; t < kThreads; ++t) columns.push_back(make_columns(t));
  std::vector<std::vector<Case>> cases;
  std::vector<std::vector<Outcome>> reference;
  for (int t = 0; t < kThreads; ++t) {
    cases.push_back(make_cases(t, columns[static_cast<std::size_t>(t)], columns[0]));
    std::vector<Outcome> outcomes;
    for (const Case& c : cases.back()) {
      outcomes.push_back(c.run());
      if (outcomes.back().ok != expected_ok(c.label)) {
        std::fprintf(stderr, "serial run, thread %d, %s: unexpected %s: %.200s\n", t, c.label,
                     outcomes.back().ok ? "success" : "failure", outcomes.back().text.c_str());
        return 1;
      }
    }
    reference.push_back(std::move(outcomes));
  }
  // The halves give the trades the export gives in one walk.
  for (int t = 0; t < kThreads; ++t) {
    const auto at = [&](std::string_view label) {
      const auto& mine = cases[static_cast<std::size_t>(t)];
      for (std::size_t k = 0; k < mine.size(); ++k) {
        if (mine[k].label == label) return reference[static_cast<std::size_t>(t)][k];
      }
      return Outcome{};
    };
    for (const char* name : {"to_trades", "round_trips"}) {
      if (!(at(std::string(name) + " in halves") == at(name))) {
        std::fprintf(stderr, "thread %d: %s in halves differs from %s\n", t, name, name);
        return 1;
      }
    }
  }
  // What a thread gets must be its own, or an outcome crossing threads could go unseen.
  for (std::size_t k = 0; k < reference[0].size(); ++k) {
    const std::string label = cases[0][k].label;
    if (label.find("negative") != std::string::npos || expected_ok(label)) {
      if (reference[0][k] == reference[1][k]) {
        std::fprintf(stderr, "%s: threads 0 and 1 give the same outcome\n", label.c_str());
        return 1;
      }
    }
  }

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& mine = cases[static_cast<std::size_t>(t)];
      const auto& expected = reference[static_cast<std::size_t>(t)];
      std::mt19937 rng(static_cast<unsigned>(t));
      std::string last_error = _polars_plugin_get_last_error_message();  // what the serial run left here: nothing
      start.arrive_and_wait();
      for (int round = 0; round < rounds && !g_failed; ++round) {
        std::vector<std::size_t> order(mine.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::shuffle(order.begin(), order.end(), rng);
        for (const std::size_t k : order) {
          if (_polars_plugin_get_version() != 1) fail(t, round, "version", "wrong version", "1", "other");
          const Outcome got = mine[k].run();
          if (!(got == expected[k])) fail(t, round, mine[k].label, "outcome", expected[k].text, got.text);
          if (!got.ok) last_error = got.text;
          // A success leaves the thread's last error as its own previous failure left it.
          const std::string now = _polars_plugin_get_last_error_message();
          if (now != last_error) fail(t, round, mine[k].label, "last error", last_error, now);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  if (g_failed) return 1;
  std::printf("thread stress: %d threads x %d rounds x %zu calls, every outcome as in the serial run\n", kThreads,
              rounds, cases[0].size());
  return 0;
}
