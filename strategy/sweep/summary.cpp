#include "strategy/sweep/summary.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

constexpr double kNsPerYear = 365.25 * 86'400 * 1'000'000'000;

// The compensated sum of term(k) for k in [0, n), over four independent sums so that their
// chains of additions overlap.
template <class Term>
double sum_of(int64_t n, Term&& term) {
  Sum lanes[4];
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int j = 0; j < 4; ++j) lanes[j].add(term(k + j));
  }
  for (; k < n; ++k) lanes[0].add(term(k));
  for (int j = 1; j < 4; ++j) lanes[0].add(lanes[j]);
  return lanes[0].value();
}

// A value above zero as it is, else null.
Stat<double> positive(double x) { return x > 0.0 ? Stat<double>{true, x} : Stat<double>{}; }

// x / d, null where d is null or 0 (or x null).
Stat<double> over(Stat<double> x, Stat<double> d) {
  if (!x.valid || !d.valid || d.value == 0.0) return {};
  return {true, x.value / d.value};
}

// The years from row `first` to row `last`: null without a time column, when a time at either
// end is null, or when the span is no time.
Stat<double> span_years(int64_t first, int64_t last, const int64_t* time, const uint8_t* time_valid) {
  if (time == nullptr) return {};
  const auto valid = [&](int64_t i) { return time_valid == nullptr || ((time_valid[i >> 3] >> (i & 7)) & 1); };
  if (!valid(first) || !valid(last)) return {};
  return positive(static_cast<double>(time[last] - time[first]) / kNsPerYear);
}

}  // namespace

DataType summary_struct_type() {
  std::vector<Field> fields;
  for (const char* name : {"total_return", "cagr", "volatility", "sharpe", "sortino", "max_drawdown"}) {
    fields.push_back(Field{name, float64_type()});
  }
  fields.push_back(Field{"max_drawdown_duration", int64_type()});
  for (const char* name : {"calmar", "exposure", "turnover"}) fields.push_back(Field{name, float64_type()});
  return struct_type(std::move(fields));
}

void SummaryPass::stretch(int64_t to_k, int64_t to_row) {
  Stat<int64_t> d;
  if (time_ == nullptr) {
    d = {true, to_k - peak_k_};
  } else {
    const Stat<int64_t> a = time_at(peak_row_), b = time_at(to_row);
    if (a.valid && b.valid) d = {true, b.value - a.value};
  }
  if (d.valid && (!longest_.valid || d.value > longest_.value)) longest_ = d;
}

Summary summarize(const SummaryColumn& equity, const SummaryColumn& position, const int64_t* time,
                  const uint8_t* time_valid, const SummaryTerms& terms, std::vector<double>& scratch) {
  SummaryPass pass(time, time_valid, scratch, equity.rows);
  for (int64_t i = 0; i < equity.rows; ++i) {
    if (equity.at(i)) pass.equity(i, equity.values[i]);
  }
  for (int64_t i = 0; i < position.rows; ++i) {
    if (position.at(i)) pass.position(i, position.values[i]);
  }
  return pass.finish(terms);
}

Summary SummaryPass::finish(const SummaryTerms& terms) {
  Summary out;
  const auto given = terms.periods_per_year;
  const int64_t m = m_, n = n_;
  const double* returns = returns_;
  const double first = first_, previous = previous_, low = low_;
  if (m > 0) {
    // The stand-in peak after the last row: a stretch still open runs to the last row.
    if (below_) worst_ = std::min(worst_, stretch_low_ / peak_);
    stretch(m - 1, last_row_);
    out.max_drawdown_duration = longest_;
    if (first > 0.0) out.max_drawdown = {true, worst_ - 1.0};
  }

  const double total = sum_of(n, [&](int64_t k) { return returns[k]; });
  const Stat<double> mean = n > 0 ? Stat<double>{true, total / static_cast<double>(n)} : Stat<double>{};
  Stat<double> std_dev;
  if (n >= 2) {
    const double squares = sum_of(n, [&](int64_t k) { return (returns[k] - mean.value) * (returns[k] - mean.value); });
    std_dev = {true, std::sqrt(squares / static_cast<double>(n - 1))};
  }

  // The year of the returns and of the growth rate.
  const Stat<double> span = given || m == 0 ? Stat<double>{} : span_years(first_row_, last_row_, time_, time_valid_);
  const Stat<double> years = given ? positive(static_cast<double>(n) / *given) : span;
  Stat<double> per_year, root;
  if (given) {
    per_year = {true, *given};
    root = {true, std::sqrt(*given)};
  } else if (years.valid) {
    per_year = {true, static_cast<double>(n) / years.value};
    root = {true, std::sqrt(per_year.value)};
  }
  const Stat<double> growth_years = given ? positive(static_cast<double>(m - 1) / *given) : span;

  // Growth, total return, the compound rate.
  Stat<double> growth;
  if (m > 0) {
    if (terms.initial) {
      growth = {true, previous / *terms.initial};
    } else if (first > 0.0) {
      growth = {true, previous / first};
    }
  }
  if (growth.valid) out.total_return = {true, growth.value - 1.0};
  if (growth.valid) {
    if (low <= 0.0) {
      out.cagr = {true, -1.0};
    } else if (growth_years.valid) {
      out.cagr = {true, std::pow(growth.value, 1.0 / growth_years.value) - 1.0};
    }
  }

  // Volatility, Sharpe and Sortino.
  if (std_dev.valid && root.valid) out.volatility = {true, std_dev.value * root.value};
  Stat<double> rf;
  if (terms.risk_free == 0.0) {
    rf = {true, 0.0};
  } else if (given) {
    rf = {true, terms.risk_free / *given};
  } else if (per_year.valid) {
    rf = {true, terms.risk_free / per_year.value};
  }
  if (mean.valid && rf.valid && root.valid) {
    const Stat<double> excess{true, mean.value - rf.value};
    const Stat<double> sharpe = over(excess, std_dev);
    if (sharpe.valid) out.sharpe = {true, sharpe.value * root.value};
    Sum below;
    const double shortfall = sum_of(n, [&](int64_t k) {
      const double e = std::min(returns[k] - rf.value, 0.0);
      return e * e;
    });
    const Stat<double> downside{true, std::sqrt(shortfall / static_cast<double>(n))};
    const Stat<double> sortino = over(excess, downside);
    if (sortino.valid) out.sortino = {true, sortino.value * root.value};
  }

  if (out.cagr.valid && out.max_drawdown.valid) {
    out.calmar = over(out.cagr, Stat<double>{true, -out.max_drawdown.value});
  }

  // Exposure and turnover of the positions, over their valid rows.
  const int64_t count = held_count_;
  if (count > 0) out.exposure = {true, static_cast<double>(exposed_) / static_cast<double>(count)};
  const Stat<double> held_years = given ? positive(static_cast<double>(count - 1) / *given)
                                  : count > 0 ? span_years(first_held_, last_held_, time_, time_valid_)
                                              : Stat<double>{};
  if (held_years.valid) out.turnover = {true, traded_.value() / held_years.value};
  return out;
}

}  // namespace kestrel
