#include "src/sweep_columns.h"

#include <array>
#include <cmath>
#include <optional>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "src/adapters.h"
#include "src/align.h"
#include "src/cast.h"
#include "src/strategy_inputs.h"

namespace kestrel::expressions {
namespace {

// One statistic of every summary as an array: a double's NaN kept as a value, as the host's
// statistics keep it.
template <class T>
OwnedArray statistic_array(const std::vector<Summary>& rows, Stat<T> Summary::*statistic) {
  using Builder = std::conditional_t<std::is_same_v<T, double>, ResultBuilder<double, NanPolicy::Keep>,
                                     ResultBuilder<T>>;
  Builder out(static_cast<int64_t>(rows.size()));
  for (const Summary& s : rows) out.push((s.*statistic).valid, (s.*statistic).value);
  return out.finish_array();
}

Column summary_column(const std::vector<Summary>& rows) {
  std::vector<OwnedArray> children;
#define KESTREL_SUMMARY_CHILD(name, type) children.push_back(statistic_array(rows, &Summary::name));
  KESTREL_SUMMARY_STATISTICS(KESTREL_SUMMARY_CHILD)
#undef KESTREL_SUMMARY_CHILD
  std::vector<Buffer> validity;
  validity.emplace_back();  // no struct-level nulls
  return single_chunk_column("summary", summary_struct_type(),
                             make_array(static_cast<int64_t>(rows.size()), 0, std::move(validity),
                                        std::move(children)));
}

}  // namespace

void require_one_each(const char* name, std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (const std::size_t size : sizes) {
    if (size != n) {
      throw Error(std::string(name) + ": every per-combination keyword needs one entry per combination (" +
                  std::to_string(n) + " params), got " + std::to_string(size));
    }
  }
}

SummaryTerms sweep_summary_terms(const char* name, std::optional<double> periods_per_year, double risk_free,
                                 std::optional<double> initial) {
  const auto positive = [](const std::optional<double>& x) { return !x || (std::isfinite(*x) && *x > 0.0); };
  const std::string prefix = std::string(name) + ": ";
  if (!positive(periods_per_year)) throw Error(prefix + "periods_per_year must be above 0 and finite");
  if (!positive(initial)) throw Error(prefix + "initial must be above 0 and finite");
  if (!std::isfinite(risk_free)) throw Error(prefix + "risk_free must be finite");
  return SummaryTerms{periods_per_year, risk_free, initial};
}

void require_sweep_inputs(Inputs inputs, const char* name) {
  require_inputs(inputs, name, {"price", "open", "close"});
  const std::size_t n = inputs.size();
  if (n != 3 && n != 4 && n != 7 && n != 8) {
    throw Error(std::string(name) +
                " takes 3, 4, 7 or 8 inputs (price, open, close[, time][, long_open, long_stop, short_open, "
                "short_stop]), got " + std::to_string(n));
  }
}

Column sweep_column(Inputs inputs, const char* name, const SweepRun& run) {
  require_sweep_inputs(inputs, name);
  const bool timed = inputs.size() == 4 || inputs.size() == 8;
  const bool filtered = inputs.size() >= 7;
  const std::size_t first_filter = timed ? 4 : 3;
  const std::array<std::size_t, 4> filter_at = {first_filter, first_filter + 1, first_filter + 2, first_filter + 3};
  // The filters' types are checked before any column is cast or aligned, as a strategy checks them.
  if (filtered) from_inputs(inputs, filter_at);
  std::vector<Column> columns = {input_at(inputs, 0), cast_column(input_at(inputs, 1), float64_type()),
                                 cast_column(input_at(inputs, 2), float64_type())};
  if (timed) {
    // A Duration counts from an origin of its own as a Datetime counts from the epoch: the
    // statistics read only differences of times, so its values are taken as instants of its unit.
    Column time = input_at(inputs, 3);
    if (time.type.id == TypeId::Duration) time.type.id = TypeId::Datetime;
    columns.push_back(cast_column(time, datetime_ns_type()));
  }
  if (filtered) {
    for (const std::size_t k : filter_at) columns.push_back(input_at(inputs, k));
  }
  columns = align_rows(std::move(columns), name);
  std::optional<StrategyFilter> filter;
  if (filtered) filter = from_inputs(Inputs(columns), filter_at);
  const Float64View price = read_as_float64(columns[0], name, DispatchMessage::Bare);
  // The time as one run of nanoseconds and validity bits, whatever its chunks.
  std::vector<int64_t> time_values;
  std::vector<uint8_t> time_validity;
  SweepTime time;
  if (timed) {
    const NumericView<int64_t> view(columns[3]);
    time_values.reserve(static_cast<std::size_t>(view.length));
    time_validity.assign(static_cast<std::size_t>((view.length + 7) / 8), 0);
    int64_t i = 0;
    for (const PrimitiveChunk<int64_t>& c : view.chunks) {
      for (int64_t j = 0; j < c.length; ++j, ++i) {
        time_values.push_back(c.values[j]);
        if (c.valid(j)) set_bit(time_validity.data(), i);
      }
    }
    time = SweepTime{time_values.data(), time_validity.data()};
  }
  Column out = summary_column(run(price.view(), read_float64(columns[1]), read_float64(columns[2]), time,
                                   filter ? &*filter : nullptr));
  out.name = input_at(inputs, 0).name;
  return out;
}

}  // namespace kestrel::expressions
