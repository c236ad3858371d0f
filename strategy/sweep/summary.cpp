#include "strategy/sweep/summary.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

constexpr double kNsPerYear = 365.25 * 86'400 * 1'000'000'000;

// A compensated running sum (Neumaier): the host sums in pairs, and a plain running sum of a few
// hundred thousand returns of both signs would drift from it far more than the last bits.
class Sum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) {
      carry_ += (sum_ - t) + x;
    } else {
      carry_ += (x - t) + sum_;
    }
    sum_ = t;
  }
  double value() const { return sum_ + carry_; }

 private:
  double sum_ = 0.0;
  double carry_ = 0.0;
};

// A value above zero as it is, else null.
Stat<double> positive(double x) { return x > 0.0 ? Stat<double>{true, x} : Stat<double>{}; }

// x / d, null where d is null or 0 (or x null).
Stat<double> over(Stat<double> x, Stat<double> d) {
  if (!x.valid || !d.valid || d.value == 0.0) return {};
  return {true, x.value / d.value};
}

// The years from the first to the last of `rows` (row numbers in ascending order): null when a
// time at either end is null or the span is no time.
Stat<double> span_years(const std::vector<int64_t>& rows, const int64_t* time, const uint8_t* time_valid) {
  if (rows.empty()) return {};
  const auto valid = [&](int64_t i) { return time_valid == nullptr || ((time_valid[i >> 3] >> (i & 7)) & 1); };
  const int64_t first = rows.front(), last = rows.back();
  if (time == nullptr) return {};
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

Summary summarize(const SummaryColumn& equity, const SummaryColumn& position, const int64_t* time,
                  const uint8_t* time_valid, const SummaryTerms& terms) {
  Summary out;
  // The valid equity values and their rows.
  std::vector<double> v;
  std::vector<int64_t> at;
  v.reserve(static_cast<std::size_t>(equity.rows));
  at.reserve(static_cast<std::size_t>(equity.rows));
  for (int64_t i = 0; i < equity.rows; ++i) {
    if (equity.at(i)) {
      v.push_back(equity.values[i]);
      at.push_back(i);
    }
  }
  const auto m = static_cast<int64_t>(v.size());
  const auto given = terms.periods_per_year;
  const auto time_at = [&](int64_t i) -> Stat<int64_t> {
    if (time_valid != nullptr && !((time_valid[i >> 3] >> (i & 7)) & 1)) return {};
    return {true, time[i]};
  };

  // Returns between consecutive valid values whose earlier one is above zero.
  Sum sum;
  int64_t n = 0;
  for (int64_t k = 1; k < m; ++k) {
    if (v[k - 1] > 0.0) {
      sum.add(v[k] / v[k - 1] - 1.0);
      ++n;
    }
  }
  const auto returns = [&](auto&& fn) {
    for (int64_t k = 1; k < m; ++k) {
      if (v[k - 1] > 0.0) fn(v[k] / v[k - 1] - 1.0);
    }
  };
  const Stat<double> mean = n > 0 ? Stat<double>{true, sum.value() / static_cast<double>(n)} : Stat<double>{};
  Stat<double> std_dev;
  if (n >= 2) {
    Sum squares;
    returns([&](double r) { squares.add((r - mean.value) * (r - mean.value)); });
    std_dev = {true, std::sqrt(squares.value() / static_cast<double>(n - 1))};
  }

  // The year of the returns and of the growth rate.
  const Stat<double> span = given ? Stat<double>{} : span_years(at, time, time_valid);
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
      growth = {true, v.back() / *terms.initial};
    } else if (v.front() > 0.0) {
      growth = {true, v.back() / v.front()};
    }
  }
  if (growth.valid) out.total_return = {true, growth.value - 1.0};
  if (growth.valid) {
    const double low = *std::min_element(v.begin(), v.end());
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
    returns([&](double r) {
      const double e = std::min(r - rf.value, 0.0);
      below.add(e * e);
    });
    const Stat<double> downside{true, std::sqrt(below.value() / static_cast<double>(n))};
    const Stat<double> sortino = over(excess, downside);
    if (sortino.valid) out.sortino = {true, sortino.value * root.value};
  }

  // Drawdown and its longest stretch: from a row at its running peak to the next one, when rows
  // lie between them; one still open runs to the last row.
  if (m > 0) {
    double peak = v.front();
    double worst = 1.0;
    int64_t last_peak = 0;
    Stat<int64_t> longest;
    const auto stretch = [&](int64_t from, int64_t to, int64_t to_row_or_end) {
      if (to_row_or_end - from <= 1) return;
      Stat<int64_t> d;
      if (time == nullptr) {
        d = {true, to - from};
      } else {
        const Stat<int64_t> a = time_at(at[from]), b = time_at(at[to]);
        if (a.valid && b.valid) d = {true, b.value - a.value};
      }
      if (d.valid && (!longest.valid || d.value > longest.value)) longest = d;
    };
    for (int64_t k = 0; k < m; ++k) {
      peak = std::max(peak, v[k]);
      worst = std::min(worst, v[k] / peak);
      if (v[k] >= peak) {
        stretch(last_peak, k, k);
        last_peak = k;
      }
    }
    stretch(last_peak, m - 1, m + 1);
    out.max_drawdown_duration = longest;
    if (v.front() > 0.0) out.max_drawdown = {true, worst - 1.0};
  }
  if (out.cagr.valid && out.max_drawdown.valid) {
    out.calmar = over(out.cagr, Stat<double>{true, -out.max_drawdown.value});
  }

  // Exposure and turnover of the positions, over their valid rows.
  Sum traded;
  int64_t count = 0, exposed = 0, first_row = 0, last_row = 0;
  double previous = 0.0;
  for (int64_t i = 0; i < position.rows; ++i) {
    if (!position.at(i)) continue;
    const double p = position.values[i];
    if (count == 0) {
      first_row = i;
    } else {
      traded.add(std::fabs(p - previous));
    }
    exposed += p != 0.0;
    previous = p;
    last_row = i;
    ++count;
  }
  if (count > 0) out.exposure = {true, static_cast<double>(exposed) / static_cast<double>(count)};
  const Stat<double> held_years = given ? positive(static_cast<double>(count - 1) / *given)
                                  : count > 0 ? span_years({first_row, last_row}, time, time_valid)
                                              : Stat<double>{};
  if (held_years.valid) out.turnover = {true, traded.value() / held_years.value};
  return out;
}

}  // namespace kestrel
