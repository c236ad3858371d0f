// The bar-data account replay: a position column traded at each bar's open, marked from the
// previous close to the open (the gap) and from the open to the close (the bar).
#pragma once

#include <cmath>
#include <optional>

#include "core/column.h"
#include "core/result.h"
#include "core/views.h"
#include "strategy/equity/account.h"

namespace kestrel::equity {

struct BarAccountTerms {
  double init_cash = 0.0;
  double leverage = 1.0;
  bool blowup = false;
  CostTerms cost;
};

// The account state of a bar replay: equity E, lots held H (a count; the direction is the sign
// of the position P0 they were sized from) and the previous complete bar's close C0. The marks
// read H times the direction, kept as one signed count: the direction is +1, -1 or NaN, and
// rounding is symmetric in sign, so (H*d)*x*m is the same double as H*x*m*d, one product fewer.
// `kBlowup` is the blow-up rule, fixed for a whole replay.
template <bool kBlowup>
class BarAccount {
 public:
  explicit BarAccount(const BarAccountTerms& terms)
      : equity_(terms.init_cash), leverage_(terms.leverage), multiplier_(terms.cost.multiplier) {}

  double equity() const { return equity_; }

  // Whether the blow-up rule stops this account: complete bars then output 0.0.
  bool halted() const { return blown_up(kBlowup, equity_); }

  // One complete bar (position v, open o, close c all present) of an account that is not
  // halted; returns the equity after it. `flag` marks a contract roll. cost(q, o) prices q lots
  // traded at the open.
  template <class Cost>
  double complete_bar(double v, double o, double c, bool flag, Cost&& cost) {
    if (!has_close_) {
      close_ = o;  // the first complete bar has no gap
      has_close_ = true;
    }
    // Across a roll the previous close belongs to the old contract: no gap.
    if (lots_ != 0.0 && !flag) equity_ += signed_lots_ * (o - close_) * multiplier_;
    // Exact comparison: -0.0 == 0.0 trades nothing, a NaN position trades every bar.
    if (v != position_ || flag) {
      const double lots = lots_from_fraction(v, equity_, o, multiplier_, leverage_);
      const double direction = sign_of(v);
      // A roll closes the old contract and reopens the same size in the new one.
      const double traded = flag ? 2.0 * std::fabs(lots) : std::fabs(direction * lots - signed_lots_);
      equity_ -= cost(traded, o);
      lots_ = lots;
      signed_lots_ = direction * lots;
      position_ = v;
    }
    if (lots_ != 0.0) equity_ += (c - o) * signed_lots_ * multiplier_;
    close_ = c;
    return equity_;
  }

 private:
  double equity_;
  double lots_ = 0.0;         // tested for a holding: a zero count holds nothing whatever its direction
  double signed_lots_ = 0.0;  // lots_ times sign_of(position_)
  double position_ = 0.0;
  double close_ = 0.0;
  bool has_close_ = false;
  double leverage_;
  double multiplier_;
};

struct CalcFutureRetTerms {
  BarAccountTerms account;
  double slippage = 0.0;  // price units per unit of the underlying, paid on every lot traded
};

// Equity after every row, in one chunk with an empty name; NaN equity is written as null. The
// pass stops at the shortest column. `flag` is the optional contract-change column; a null flag
// on a complete row of a running account is a fault.
Column calc_future_ret(const NumericView<double>& position, const NumericView<double>& open,
                  const NumericView<double>& close, const BoolView* flag, const CalcFutureRetTerms& terms);

}  // namespace kestrel::equity
