// What the native sweep expressions share: their inputs (price, open, close and an optional time
// column, aligned), the checks of the summary's terms, and their output (one struct row of
// statistics per combination, named after price).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/column.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "src/kwargs.h"
#include "strategy/filter.h"
#include "strategy/sweep/sweep.h"

namespace kestrel::expressions {

// The account and year terms of every sweep, once for all its combinations: the bar account of
// calc_future_ret and the terms of the summary.
struct SweepTerms {
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double leverage = 0.0;
  double slippage = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  equity::CommissionType commission_type = equity::CommissionType::Percent;
  std::optional<double> periods_per_year;
  double risk_free = 0.0;
  std::optional<double> initial;
  // The rows at which to cut each path into segments, whose records the output's "segments"
  // field then holds (absent: none are made; empty: one segment, the whole path).
  std::optional<std::vector<uint64_t>> segments;
};
KESTREL_KWARGS(SweepTerms, init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type,
               periods_per_year, risk_free, initial, segments);

// The keywords of a strategy's sweep: its combinations, each the strategy's own keyword record,
// and the terms they share. They are sent as the strategy's keywords, each a list with one entry
// per combination, then the terms.
template <class Kwargs>
struct SweepKwargs {
  std::vector<Kwargs> combinations;
  SweepTerms terms;
};

// The names of a sweep's keywords: the strategy's, then the terms'.
template <class Kwargs>
constexpr auto sweep_keyword_names() {
  constexpr auto own = kwargs::detail::field_names<Kwargs>();
  constexpr auto terms = kwargs::detail::field_names<SweepTerms>();
  std::array<std::string_view, own.size() + terms.size()> out{};
  std::copy(own.begin(), own.end(), out.begin());
  std::copy(terms.begin(), terms.end(), out.begin() + own.size());
  return out;
}

// Checks that every per-combination keyword of `name` has one entry per combination (`n` params).
void require_one_each(const char* name, std::size_t n, std::initializer_list<std::size_t> sizes);

namespace sweep_detail {

// A list per field of a keyword record (RecordInfo<R, T...>): std::tuple<std::vector<T>...>.
template <class R, class... T>
std::tuple<std::vector<T>...> lists_of(const kwargs::detail::RecordInfo<R, T...>&);
template <class Kwargs>
using Lists = decltype(lists_of(kwargs::detail::record_info<Kwargs>()));

// Fills `out` with combination k of every list, field by field.
template <class Kwargs, std::size_t... I>
void scatter(const Lists<Kwargs>& lists, std::vector<Kwargs>& out, std::index_sequence<I...>) {
  constexpr auto info = kwargs::detail::record_info<Kwargs>();
  for (std::size_t k = 0; k < out.size(); ++k) {
    ((out[k].*std::get<I>(info.fields).member = std::get<I>(lists)[k]), ...);
  }
}

}  // namespace sweep_detail

// Decodes a sweep's keywords (one pickled dict: the strategy's keywords as lists, then the terms)
// as a keyword record decodes: keys in the dict's order, unknown keys skipped, every keyword
// required but an optional term. Then checks the lists' lengths with `name`'s message.
template <class Kwargs>
SweepKwargs<Kwargs> decode_sweep_kwargs(const uint8_t* data, std::size_t len, const char* name) {
  namespace d = kwargs::detail;
  constexpr auto names = sweep_keyword_names<Kwargs>();
  constexpr std::size_t own = d::field_count<Kwargs>(), n = names.size();
  static_assert(d::names_unique<Kwargs>() && d::names_unique<SweepTerms>());
  sweep_detail::Lists<Kwargs> lists;
  SweepKwargs<Kwargs> out;
  const pickle::Document document = d::read_root(data, len);
  const pickle::View root = document.root();
  if (root.kind() != pickle::Kind::Dict) d::invalid_type(root, "struct " + std::string(name) + " keywords");
  std::array<bool, n> seen{};
  pickle::Items entries(root);
  for (pickle::View key, item; entries.next(key) && entries.next(item);) {
    const std::size_t i = d::field_index(key, names.data(), n);
    if (i == n) continue;
    if (seen[i]) d::fail("duplicate field `" + std::string(names[i]) + "`");
    seen[i] = true;
    if (i < own) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((i == I ? (d::decode_into(item, std::get<I>(lists)), true) : false) || ...);
      }(std::make_index_sequence<own>());
    } else {
      d::visit_field<SweepTerms>(
          i - own, [&](const auto& f) { d::decode_into(item, out.terms.*f.member); },
          std::make_index_sequence<n - own>());
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    bool optional = false;
    if (i >= own) {
      d::visit_field<SweepTerms>(
          i - own,
          [&](const auto& f) {
            using T = std::remove_reference_t<decltype(out.terms.*f.member)>;
            optional = d::kIsOptional<T>;
          },
          std::make_index_sequence<n - own>());
    }
    if (!optional) d::fail("missing field `" + std::string(names[i]) + "`");
  }
  const std::size_t count = std::get<0>(lists).size();
  std::apply([&](const auto&... list) { require_one_each(name, count, {list.size()...}); }, lists);
  try {
    out.combinations.resize(count);
  } catch (const std::bad_alloc&) {
    d::fail("out of memory while filling the keyword record");
  }
  sweep_detail::scatter<Kwargs>(lists, out.combinations, std::make_index_sequence<own>());
  return out;
}

// The terms of the summary, checked with the messages of `name`'s keywords.
SummaryTerms sweep_summary_terms(const char* name, std::optional<double> periods_per_year, double risk_free,
                                 std::optional<double> initial);

// The segments of a sweep's keyword `segments`, checked with `name`'s message.
SweepSegments sweep_segments(const char* name, const std::optional<std::vector<uint64_t>>& cuts);

// What a sweep returns: a summary per combination and, with segments, their records
// (`segment_count` per combination, kSegmentFields values each).
struct SweepOutput {
  std::vector<Summary> summaries;
  std::vector<double> records;
  std::size_t segment_count = 0;
};

// The struct of a sweep's rows: the summary's fields, then "segments", a struct of one list per
// segment field (one entry per segment; empty lists without segments).
DataType sweep_struct_type();

// Runs a sweep on the aligned price, open and close (Float64), the time, if given, and the
// strategy's four filter columns, if given (null otherwise).
using SweepRun = std::function<SweepOutput(const NumericView<double>& price, const NumericView<double>& open,
                                           const NumericView<double>& close, SweepTime time,
                                           const StrategyFilter* filter)>;

// Checks that `name` has 3, 4, 7 or 8 inputs (price, open, close[, time][, long_open, long_stop,
// short_open, short_stop]), before any keyword.
void require_sweep_inputs(Inputs inputs, const char* name);

// Reads the inputs of `name` (price, open, close[, time][, the four filters]), runs the sweep and
// returns its summaries as a struct column named after price.
Column sweep_column(Inputs inputs, const char* name, const SweepRun& run);

// The body of the sweep expression `name` of a strategy: its inputs checked, then its
// combinations (parameters(kw) of each keyword record, checked by the strategy's SweepTraits) and
// the summary's terms, then the sweep on the inputs, with the bar account of the terms.
template <class Kwargs, class Parameters>
Column sweep_expression(Inputs inputs, const SweepKwargs<Kwargs>& kw, const char* name, Parameters&& parameters) {
  using Params = std::decay_t<decltype(parameters(kw.combinations.front()))>;
  require_sweep_inputs(inputs, name);
  std::vector<Params> combos;
  combos.reserve(kw.combinations.size());
  for (const Kwargs& one : kw.combinations) {
    combos.push_back(parameters(one));
    SweepTraits<Params>::check(combos.back(), name);
  }
  const SweepTerms& t = kw.terms;
  const SummaryTerms terms = sweep_summary_terms(name, t.periods_per_year, t.risk_free, t.initial);
  const SweepSegments segments = sweep_segments(name, t.segments);
  equity::CalcFutureRetTerms account;
  account.account = equity::account_terms<equity::BarAccountTerms>(t);
  account.slippage = t.slippage;
  return sweep_column(inputs, name, [&](const NumericView<double>& price, const NumericView<double>& open,
                                        const NumericView<double>& close, SweepTime time,
                                        const StrategyFilter* filter) {
    SweepOutput out;
    out.summaries =
        sweep_combinations(price, open, close, time, filter, combos, account, terms, segments, &out.records);
    out.segment_count = segments.on ? segments.count() : 0;
    return out;
  });
}

// The evaluation frame of a sweep expression, as evaluate() (src/frame.h) is a keyword record's.
template <class Kwargs, class Parameters>
void evaluate_sweep(const char* name, ExportedSeries* inputs, std::size_t input_count, const uint8_t* kwargs,
                    std::size_t kwargs_len, ExportedSeries* result, Parameters parameters) noexcept {
  evaluate_decoded(
      name, inputs, input_count, kwargs, kwargs_len, result,
      [name](const uint8_t* data, std::size_t len) { return decode_sweep_kwargs<Kwargs>(data, len, name); },
      [&](Inputs columns, const SweepKwargs<Kwargs>& record) {
        return sweep_expression(columns, record, name, parameters);
      });
}

}  // namespace kestrel::expressions

// Declares the native sweep of the strategy `name` (the expression sweep_<name>, both
// exports), beside the strategy's KESTREL_STRATEGY: its combinations are lists of the strategy's
// keyword record Kwargs, each made into its parameters by `parameters`, and run by the sweep
// with the strategy's SweepTraits. Its row in src/expressions.h lists the strategy's keywords,
// then SweepTerms'.
#define KESTREL_SWEEP(name, Kwargs, parameters)                                                              \
  KESTREL_TABLE_ROW_CHECK_(sweep_##name, ::kestrel::expressions::sweep_keyword_names<Kwargs>())              \
  KESTREL_EXPORT void _polars_plugin_sweep_##name(ExportedSeries* inputs, std::size_t input_count,          \
                                                  const uint8_t* kwargs, std::size_t kwargs_len,            \
                                                  ExportedSeries* result) {                                 \
    ::kestrel::expressions::evaluate_sweep<Kwargs>("sweep_" #name, inputs, input_count, kwargs, kwargs_len, \
                                                   result, parameters);                                     \
  }                                                                                                         \
  KESTREL_FIELD(sweep_##name, (::kestrel::fixed_field<::kestrel::expressions::sweep_struct_type>))
