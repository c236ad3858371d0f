/*
 * Builds and checks what the sweep expressions take and return. The checks cover input counts,
 * segment cuts, per-combination list lengths and summary terms, each failing with an Error that
 * names the expression. sweep_column casts and aligns price, open, close, the optional time and
 * the optional four filters, then flattens the time into one buffer of nanoseconds and validity
 * bits. It then calls the sweep and turns its output into a struct column: one child per summary
 * statistic, then a segments struct of Float64 list columns.
 */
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
  // A double statistic uses NanPolicy::Keep so a NaN stays a value; other types use the builder's
  // default policy.
  Builder out(static_cast<int64_t>(rows.size()));
  for (const Summary& s : rows) out.push((s.*statistic).valid, (s.*statistic).value);
  return out.finish_array();
}

// A struct array of `rows` rows without nulls.
OwnedArray struct_array(int64_t rows, std::vector<OwnedArray> children) {
  std::vector<Buffer> validity;
  // The empty first buffer stands in the validity bitmap's place; the array has no nulls.
  validity.emplace_back();
  return make_array(rows, 0, std::move(validity), std::move(children));
}

// Field `f` of every record as a list per combination (`count` records each): a large list of
// Float64 without nulls.
OwnedArray segment_field_array(const SweepOutput& out, int f) {
  const auto rows = static_cast<int64_t>(out.summaries.size());
  const auto count = static_cast<int64_t>(out.segment_count);
  Buffer offsets = Buffer::uninitialized(static_cast<std::size_t>(rows + 1) * sizeof(int64_t));
  // Every combination holds count segments, so offsets step by count: 2 rows with a count of 3
  // give 0, 3, 6.
  for (int64_t k = 0; k <= rows; ++k) offsets.as<int64_t>()[k] = k * count;
  Buffer values = Buffer::uninitialized(static_cast<std::size_t>(rows * count) * sizeof(double));
  for (int64_t k = 0; k < rows * count; ++k) {
    // records holds kSegmentFields values per segment, segment after segment, so value k of this
    // list column takes field f of segment k, at k * kSegmentFields + f.
    values.as<double>()[k] = out.records[static_cast<std::size_t>(k * kSegmentFields + f)];
  }
  std::vector<Buffer> child_buffers;
  child_buffers.emplace_back();
  child_buffers.push_back(std::move(values));
  std::vector<OwnedArray> child;
  child.push_back(make_array(rows * count, 0, std::move(child_buffers)));
  std::vector<Buffer> buffers;
  buffers.emplace_back();
  buffers.push_back(std::move(offsets));
  return make_array(rows, 0, std::move(buffers), std::move(child));
}

DataType segment_list_type() {
  DataType t = float64_type();
  DataType list;
  list.id = TypeId::List;
  // 64-bit offsets make this a large list, matching the int64 offsets segment_field_array writes.
  list.layout = Layout::ListOffsets64;
  list.children.push_back(Field{"item", std::move(t)});
  return list;
}

DataType segments_struct_type() {
  std::vector<Field> fields;
#define KESTREL_SEGMENT_LIST_FIELD(name) fields.push_back(Field{#name, segment_list_type()});
  KESTREL_SEGMENT_FIELDS(KESTREL_SEGMENT_LIST_FIELD)
#undef KESTREL_SEGMENT_LIST_FIELD
  return struct_type(std::move(fields));
}

Column sweep_output_column(const SweepOutput& out) {
  const std::vector<Summary>& rows = out.summaries;
  const auto length = static_cast<int64_t>(rows.size());
  std::vector<OwnedArray> children;
#define KESTREL_SUMMARY_CHILD(name, type) children.push_back(statistic_array(rows, &Summary::name));
  // The children follow the statistics' order, with segments pushed last to match
  // sweep_struct_type.
  KESTREL_SUMMARY_STATISTICS(KESTREL_SUMMARY_CHILD)
#undef KESTREL_SUMMARY_CHILD
  std::vector<OwnedArray> segment_children;
  // The segments struct is always built; without segments, segment_count is 0 and every list is
  // empty.
  for (int f = 0; f < kSegmentFields; ++f) segment_children.push_back(segment_field_array(out, f));
  children.push_back(struct_array(length, std::move(segment_children)));
  return single_chunk_column("summary", sweep_struct_type(), struct_array(length, std::move(children)));
}

}  // namespace

DataType sweep_struct_type() {
  DataType t = summary_struct_type();
  t.children.push_back(Field{"segments", segments_struct_type()});
  return t;
}

SweepSegments sweep_segments(const char* name, const std::optional<std::vector<uint64_t>>& cuts) {
  SweepSegments out;
  if (!cuts) return out;
  out.on = true;
  for (std::size_t k = 0; k < cuts->size(); ++k) {
    const uint64_t cut = (*cuts)[k];
    // Equal neighbours pass and only a decrease fails: {0, 10, 10, 5} fails with cut 5 at position
    // 3. Cuts above INT64_MAX also fail, since they are stored as int64_t.
    if (cut > static_cast<uint64_t>(INT64_MAX) || (k > 0 && cut < (*cuts)[k - 1])) {
      throw Error(std::string(name) + ": segments must be ascending row numbers, got " + std::to_string(cut) +
                  " at position " + std::to_string(k));
    }
    out.cuts.push_back(static_cast<int64_t>(cut));
  }
  return out;
}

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
  // An absent value passes, while a given one must be finite and above 0; risk_free may be zero or
  // negative but must be finite.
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
  // The count is checked only after require_inputs has run on the names price, open and close.
  if (n != 3 && n != 4 && n != 7 && n != 8) {
    throw Error(std::string(name) +
                " takes 3, 4, 7 or 8 inputs (price, open, close[, time][, long_open, long_stop, short_open, "
                "short_stop]), got " + std::to_string(n));
  }
}

Column sweep_column(Inputs inputs, const char* name, const SweepRun& run) {
  require_sweep_inputs(inputs, name);
  // Layouts: 3 inputs are price, open, close; 4 add time at 3; 7 add the filters at 3 to 6; 8 have
  // time at 3 and filters at 4 to 7.
  const bool timed = inputs.size() == 4 || inputs.size() == 8;
  const bool filtered = inputs.size() >= 7;
  const std::size_t first_filter = timed ? 4 : 3;
  const std::array<std::size_t, 4> filter_at = {first_filter, first_filter + 1, first_filter + 2, first_filter + 3};
  // The filters' types are checked before any column is cast or aligned, as a strategy checks them.
  if (filtered) from_inputs(inputs, filter_at);
  // Open and close are cast to Float64 here, while price keeps its type and is widened by
  // read_as_float64 after alignment.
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
  // Alignment keeps the columns' order: price, open and close stay at 0 to 2, time at 3, and the
  // filters at filter_at, as in inputs.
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
    // One validity bit per row, all cleared at first: 10 rows take 2 bytes.
    time_validity.assign(static_cast<std::size_t>((view.length + 7) / 8), 0);
    int64_t i = 0;
    for (const PrimitiveChunk<int64_t>& c : view.chunks) {
      // i counts rows across chunks, so each chunk's values land after the previous chunk's.
      for (int64_t j = 0; j < c.length; ++j, ++i) {
        time_values.push_back(c.values[j]);
        if (c.valid(j)) set_bit(time_validity.data(), i);
      }
    }
    // SweepTime holds raw pointers into these local vectors, which outlive the run call below.
    time = SweepTime{time_values.data(), time_validity.data()};
  }
  Column out = sweep_output_column(run(price.view(), read_float64(columns[1]), read_float64(columns[2]), time,
                                   filter ? &*filter : nullptr));
  // The output takes the name of the price input as it was given.
  out.name = input_at(inputs, 0).name;
  return out;
}

}  // namespace kestrel::expressions
