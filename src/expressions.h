// The expressions this library exports, one row each. Everything else that lists expressions
// reads this table: the export macros (src/frame.h) check each keyword record against its row at
// compile time, the Python module publishes it (src/module.cpp), and the fuzz targets, the thread
// stress test, the Python tests and the benchmark runner take their lists from it.
//
//   X(name, family, output, "keyword names")
//
// name     the expression: its exports are _polars_plugin_<name> and _polars_plugin_field_<name>,
//          its Python function and its wrapper (src/funcs/<name>.cpp) carry the same name
// family   the Python module that holds its function (python/kestrel/<family>.py)
// output   the column it returns: float64, int32, trade_struct (time, side, price, num),
//          round_trip_struct (entry_time, exit_time, direction, max_size, entry_price, exit_price,
//          pnl, return, rows_held, open), profit_struct (unrealized_profit, realized_profit,
//          open_price), sweep_struct (total_return, cagr, volatility, sharpe, sortino,
//          max_drawdown, max_drawdown_duration, calmar, exposure, turnover, then segments: a struct
//          of lists), or same_as_then (the type of its second input)
// keywords the fields of its keyword record, in the record's order, separated by single spaces;
//          "" for an expression without keywords
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The strategies, each with its keywords: each is an expression of family strategies, and
// sweep_<name> sweeps it, taking its keywords (each as a list), then the account and year terms.
#define KESTREL_STRATEGIES_(X, ROW)                                                                           \
  ROW(X, boll, "params min_periods delay_open zscore long_signal short_signal close_signal")                 \
  ROW(X, auto_boll, "params min_periods pos_map delay_open long_signal short_signal close_signal")           \
  ROW(X, delay_boll, "params min_periods long_signal short_signal close_signal")                             \
  ROW(X, auto_tangqian, "params min_periods pos_map long_signal short_signal close_signal")                  \
  ROW(X, martingale, "n step init_pos win_p_addup pos_mul take_profit b stop_loss_m")                        \
  ROW(X, fix_time, "n pos_map extend_time")                                                                  \
  ROW(X, prob_threshold, "thresholds per_hand max_hand")

// calc_future_ret's keywords: the bar account that every sweep replays its positions through.
#define KESTREL_BAR_ACCOUNT_ "init_cash multiplier leverage slippage c_rate blowup commission_type"
#define KESTREL_STRATEGY_ROW_(X, name, keywords) X(name, strategies, float64, keywords)
#define KESTREL_SWEEP_ROW_(X, name, keywords)                             \
  X(sweep_##name, sweeps, sweep_struct,                                   \
    keywords " " KESTREL_BAR_ACCOUNT_ " periods_per_year risk_free initial segments")

#define KESTREL_EXPRESSIONS(X)                                                                                  \
  X(rolling_zscore, rolling, float64, "window min_periods")                                                   \
  X(rolling_skew, rolling, float64, "window min_periods")                                                     \
  X(rolling_kurt, rolling, float64, "window min_periods")                                                     \
  X(rolling_rank, rolling, float64, "window min_periods pct rev")                                             \
  X(rolling_ewm, rolling, float64, "window min_periods")                                                      \
  X(fdiff, rolling, float64, "d window ignore_na min_periods")                                                \
  X(half_life, mean_reversion, int32, "min_periods")                                                          \
  KESTREL_STRATEGIES_(X, KESTREL_STRATEGY_ROW_)                                                               \
  X(calc_future_ret, accounts, float64, KESTREL_BAR_ACCOUNT_)                                                 \
  X(calc_future_ret_with_spread, accounts, float64, "init_cash multiplier leverage c_rate blowup commission_type") \
  X(calc_tick_future_ret, accounts, float64, "init_cash multiplier c_rate blowup commission_type signal_type")  \
  X(calc_tick_future_ret_full, accounts, profit_struct,                                                       \
    "init_cash multiplier c_rate blowup commission_type signal_type open_price_method")                       \
  X(to_trades, trades, trade_struct, "")                                                                      \
  X(round_trips, trades, round_trip_struct, "multiplier")                                                     \
  X(binary_pattern_vote, boolean_patterns, float64, "lookup_len pattern_len alpha lambda predict_n")          \
  X(binary_consecutive_prop, boolean_patterns, float64, "window min_periods")                                 \
  X(tick_up_prob, order_book, float64, "degree")                                                              \
  X(zscore, utils, float64, "min_periods")                                                                    \
  X(cut, utils, float64, "right add_bounds")                                                                  \
  X(if_then, utils, same_as_then, "")                                                                         \
  X(compose_by, utils, int32, "")                                                                             \
  X(linspace, utils, float64, "")                                                                             \
  KESTREL_STRATEGIES_(X, KESTREL_SWEEP_ROW_)

// Declares an expression's two exports (for code outside the library that calls them: the tests,
// the fuzz targets); `KESTREL_EXPRESSIONS(KESTREL_DECLARE_EXPORTS)` declares every one. Needs
// ExportedSeries (src/exchange.h) and ArrowSchema (core/arrow_abi.h).
#define KESTREL_DECLARE_EXPORTS(name, family, output, keywords)                                            \
  extern "C" void _polars_plugin_##name(ExportedSeries*, std::size_t, const uint8_t*, std::size_t,       \
                                        ExportedSeries*);                                                \
  extern "C" void _polars_plugin_field_##name(const ArrowSchema*, std::size_t, ArrowSchema*);

namespace kestrel::expression_table {

struct Row {
  std::string_view name;
  std::string_view family;
  std::string_view output;
  std::string_view keywords;  // space-separated, in the record's order
};

#define KESTREL_EXPRESSION_ROW_(name, family, output, keywords) Row{#name, #family, #output, keywords},
inline constexpr std::array rows{KESTREL_EXPRESSIONS(KESTREL_EXPRESSION_ROW_)};
#undef KESTREL_EXPRESSION_ROW_

// The position of expression `name`'s row, or rows.size() when it has none. Compile-time checks
// use positions, not row pointers: a sanitizer build does not fold a comparison of an array
// element's address with null into a constant.
constexpr std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i;
  }
  return rows.size();
}

constexpr bool has_row(std::string_view name) { return index_of(name) < rows.size(); }

// The row of expression `name`, or null.
constexpr const Row* find(std::string_view name) { return has_row(name) ? &rows[index_of(name)] : nullptr; }

// Calls fn(keyword) for each name of a row's keyword list, in order.
template <class Fn>
constexpr void for_each_keyword(std::string_view keywords, Fn&& fn) {
  while (!keywords.empty()) {
    const std::size_t end = keywords.find(' ');
    fn(keywords.substr(0, end));
    if (end == std::string_view::npos) break;
    keywords.remove_prefix(end + 1);
  }
}

// Whether a row's keyword list is well formed: names separated by single spaces, none empty.
constexpr bool well_formed(std::string_view keywords) {
  bool ok = keywords.empty() || (keywords.front() != ' ' && keywords.back() != ' ');
  for_each_keyword(keywords, [&](std::string_view k) { ok = ok && !k.empty(); });
  return ok;
}

// Whether `names` (a keyword record's fields, in order) are exactly the keywords of `name`'s row.
template <std::size_t N>
constexpr bool keywords_match(std::string_view name, const std::array<std::string_view, N>& names) {
  if (!has_row(name)) return false;
  std::size_t k = 0;
  bool same = true;
  for_each_keyword(rows[index_of(name)].keywords, [&](std::string_view keyword) {
    same = same && k < N && names[k] == keyword;
    ++k;
  });
  return same && k == N;
}

constexpr bool rows_sound() {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!well_formed(rows[i].keywords)) return false;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[i].name == rows[j].name) return false;
    }
  }
  return true;
}
static_assert(rows_sound(), "src/expressions.h: a row is listed twice or has a malformed keyword list");

}  // namespace kestrel::expression_table
