// The binomial coefficient of real arguments, following the Cephes routines for binom, beta and
// log-beta (with the C library's gamma functions), and the fractional-differencing weights.
#include "kernels/binom.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace kestrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxGamma = 171.624376956302725;  // Gamma overflows above this
constexpr double kMaxLog = 7.09782712893383996843e2;  // log of the largest double
constexpr double kAsymptotic = 1e6;

// An integer small enough to convert to int without overflow.
bool is_small_int(double x) { return x == std::floor(x) && std::fabs(x) < 2147483648.0; }

// Gamma with Cephes' convention at the poles (0 and the negative integers): infinity.
double gamma_fn(double x) {
  if (x <= 0.0 && x == std::floor(x)) return kInf;
  return std::tgamma(x);
}

// log|Gamma(x)| and the sign of Gamma(x); lgamma_r keeps the sign out of global state.
double log_gamma(double x, int* sign) {
  int s = 1;
  const double r = ::lgamma_r(x, &s);
  *sign = s < 0 ? -1 : 1;
  return r;
}

// log|B(a, b)| for a much larger than b.
double log_beta_asymptotic(double a, double b, int* sign) {
  double r = log_gamma(b, sign);
  r -= b * std::log(a);
  r += b * (1 - b) / (2 * a);
  r += b * (1 - b) * (1 - 2 * b) / (12 * a * a);
  r += -b * b * (1 - b) * (1 - b) / (12 * a * a * a);
  return r;
}

double beta_fn(double a, double b);
double log_beta(double a, double b);

// B(a, b) for a non-positive integer a: finite only when b is an integer with a + b < 1.
double beta_negative_int(double a, double b) {
  if (is_small_int(b) && 1 - a - b > 0) {
    const double sign = static_cast<int64_t>(b) % 2 == 0 ? 1.0 : -1.0;
    return sign * beta_fn(1 - a - b, b);
  }
  return kInf;
}

double log_beta_negative_int(double a, double b) {
  if (is_small_int(b) && 1 - a - b > 0) return log_beta(1 - a - b, b);
  return kInf;
}

// ln|G(a)G(b)/G(a+b)| from the log-gammas, for arguments whose gammas overflow; the signs of the
// three gammas multiply *sign.
double log_gamma_ratio(double a, double b, int* sign) {
  int s = 1;
  double y = log_gamma(a + b, &s);
  *sign *= s;
  y = log_gamma(b, &s) - y;
  *sign *= s;
  y = log_gamma(a, &s) + y;
  *sign *= s;
  return y;
}

// G(a)G(b)/G(a+b) from the gammas themselves, dividing the one nearer G(a+b) in size first to
// keep the quotient in range; infinite where G(a+b) is zero.
double gamma_ratio(double a, double b) {
  double y = gamma_fn(a + b);
  a = gamma_fn(a);
  b = gamma_fn(b);
  if (y == 0.0) return kInf;
  if (std::fabs(std::fabs(a) - std::fabs(y)) > std::fabs(std::fabs(b) - std::fabs(y))) {
    y = b / y;
    y *= a;
  } else {
    y = a / y;
    y *= b;
  }
  return y;
}

bool gammas_overflow(double a, double b) {
  return std::fabs(a + b) > kMaxGamma || std::fabs(a) > kMaxGamma || std::fabs(b) > kMaxGamma;
}

double beta_fn(double a, double b) {
  int sign = 1;
  if (a <= 0.0 && a == std::floor(a)) return is_small_int(a) ? beta_negative_int(a, b) : sign * kInf;
  if (b <= 0.0 && b == std::floor(b)) return is_small_int(b) ? beta_negative_int(b, a) : sign * kInf;
  if (std::fabs(a) < std::fabs(b)) std::swap(a, b);
  if (std::fabs(a) > kAsymptotic * std::fabs(b) && a > kAsymptotic) {
    const double y = log_beta_asymptotic(a, b, &sign);
    return sign * std::exp(y);
  }
  if (gammas_overflow(a, b)) {
    const double y = log_gamma_ratio(a, b, &sign);
    if (y > kMaxLog) return sign * kInf;
    return sign * std::exp(y);
  }
  return gamma_ratio(a, b);
}

double log_beta(double a, double b) {
  int sign = 1;
  if (a <= 0.0 && a == std::floor(a)) return is_small_int(a) ? log_beta_negative_int(a, b) : kInf;
  if (b <= 0.0 && b == std::floor(b)) return is_small_int(b) ? log_beta_negative_int(b, a) : kInf;
  if (std::fabs(a) < std::fabs(b)) std::swap(a, b);
  if (std::fabs(a) > kAsymptotic * std::fabs(b) && a > kAsymptotic) return log_beta_asymptotic(a, b, &sign);
  if (gammas_overflow(a, b)) return log_gamma_ratio(a, b, &sign);
  return std::log(std::fabs(gamma_ratio(a, b)));
}

}  // namespace

double binom(double d, double k) {
  if (d < 0 && d == std::floor(d)) return kNaN;

  double kx = std::floor(k);
  if (k == kx && (std::fabs(d) > 1e-8 || d == 0)) {
    // Integer k: a running product, exact where the result is an integer. Not for a tiny
    // non-zero d, where it loses precision.
    const double dx = std::floor(d);
    if (dx == d && kx > dx / 2 && dx > 0) kx = dx - kx;  // symmetry C(d, k) = C(d, d - k)
    if (kx >= 0 && kx < 20) {
      // C(d, k) = (d - k + 1)(d - k + 2) ... (d) / k!: the numerator and the denominator are
      // kept apart and divided once at the end. Should the numerator pass 1e50 in magnitude, the
      // quotient so far is folded into it (the denominator restarts at 1), so that it does not
      // overflow where the coefficient itself is finite. Each factor is (d - k) + j, in that
      // order: it gives C(0.4, 1) = 0.4 exactly, where (j + d) - k would give 0.3999999999999999.
      double numerator = 1.0;
      double denominator = 1.0;
      for (int j = 1; j < 1 + static_cast<int>(kx); ++j) {
        numerator *= d - kx + j;
        denominator *= j;
        if (std::fabs(numerator) > 1e50) {
          numerator /= denominator;
          denominator = 1.0;
        }
      }
      return numerator / denominator;
    }
  }

  if (d >= 1e10 * k && k > 0) {
    // Keeps the intermediate results from under- or overflowing.
    return std::exp(-log_beta(1 + d - k, 1 + k) - std::log(d + 1));
  }
  if (k > 1e8 * std::fabs(d)) {
    // Leading terms of the asymptotic expansion, where the beta function would lose precision.
    double num = gamma_fn(1 + d) / std::fabs(k) + gamma_fn(1 + d) * d / (2 * k * k);
    num /= std::numbers::pi * std::pow(std::fabs(k), d);
    // sin((k - d) pi) with k reduced to its fractional part while its integer part fits an int.
    kx = std::floor(k);
    const bool reducible = is_small_int(kx);
    if (k > 0) {
      double dk = k;
      double sign = 1.0;
      if (reducible) {
        dk = k - kx;
        sign = static_cast<int64_t>(kx) % 2 == 0 ? 1.0 : -1.0;
      }
      return num * std::sin((dk - d) * std::numbers::pi) * sign;
    }
    if (reducible) return 0.0;
    return num * std::sin(k * std::numbers::pi);
  }
  return 1 / (d + 1) / beta_fn(1 + d - k, 1 + k);
}

std::vector<double> fdiff_coef(uint64_t m, double d) {
  std::vector<double> w(static_cast<std::size_t>(m));
  for (uint64_t i = 0; i < m; ++i) {
    const uint64_t k = m - 1 - i;
    const double sign = ((m % 2) + i) % 2 == 0 ? 1.0 : -1.0;
    w[static_cast<std::size_t>(i)] = -(sign * binom(d, static_cast<double>(k)));
  }
  return w;
}

}  // namespace kestrel
