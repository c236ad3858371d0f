// The up-tick probability, bit for bit against the rule written term by term.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/binary_distance.h"
#include "kernels/binary_consecutive_prop.h"
#include "kernels/int_power.h"
#include "kernels/binary_pattern_vote.h"
#include "kernels/tick_up_prob.h"
#include "kernels/up_tick_rule.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/boolean_columns.h"

namespace kestrel {
namespace {

// ---------------------------------------------------------------------------------------------
// Up-tick probability

// The rule for one pair, term by term.
double reference_p(int32_t a, double b, uint64_t n) {
  const double v = 3.141592653589793 / static_cast<double>(n);
  // The sum starts at -0.0 so that a run of zero terms keeps their sign: -0.0 + -0.0 stays -0.0,
  // while adding one +0.0 gives +0.0. The signed-zero checks below depend on this.
  double sum = -0.0;
  for (uint64_t k = 0; k < n; ++k) {
    // This is a midpoint rule with n subintervals of width v on (0, pi). No theta is ever 0, so
    // sin(theta / 2) in the divisor is never zero.
    const double theta = v * (static_cast<double>(k) + 0.5);
    const double c = std::cos(theta);
    // g is the smaller root of g + 1/g = 2(2 - c). Since 2 - c >= 1, g lies in (0, 1]. For
    // example, at c = 0, g = 2 - sqrt(3).
    const double g = 2.0 - c - std::sqrt((2.0 - c) * (2.0 - c) - 1.0);
    const double G = builtin_powi(g, a);
    const double s = std::sin(b * theta);
    sum += std::cos(theta / 2.0) * (s * G) / std::sin(theta / 2.0);
  }
  return (v * sum) * 0.3183098861837907;
}

// Exponents are truncated toward zero, NaN gives 0, and anything beyond the Int32 range,
// infinities included, clamps to INT32_MAX or INT32_MIN.
TEST(TickUpProb, ExponentIsTruncatedAndSaturated) {
  const std::pair<double, int32_t> cases[] = {
      {2.9, 2},           {-2.9, -2},          {0.0, 0},           {-0.0, 0},
      {kNaN, 0},          {1e10, INT32_MAX},   {-1e10, INT32_MIN}, {2147483647.9, INT32_MAX},
      {-2147483648.9, INT32_MIN},              {std::numeric_limits<double>::infinity(), INT32_MAX},
      {-std::numeric_limits<double>::infinity(), INT32_MIN},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(up_tick_exponent(x), want) << x;
}

TEST(TickUpProb, LimitValuesOfTheModel) {
  // With 200000 subintervals the midpoint sum comes close enough to the limit values for the
  // tolerances below.
  const UpTickRule rule(200000);
  struct Case {
    int32_t a;
    double b;
    double want, tolerance;
  };
  const Case cases[] = {
      {1, 1.0, 0.5, 1e-9},     {2, 1.0, 0.3023, 1e-4}, {1, 2.0, 0.6977, 1e-4}, {5, 1.0, 0.1271, 1e-4},
      {0, 1.0, 1.0, 1e-9},     {0, 7.0, 1.0, 1e-9},    {0, 1.5, 1.061, 1e-3},  {3, 0.0, 0.0, 0.0},
  };
  std::vector<UpTickPair> pairs;
  for (const Case& c : cases) pairs.push_back({c.a, c.b});
  std::vector<double> got(pairs.size());
  rule.evaluate(pairs, got);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_NEAR(got[i], cases[i].want, cases[i].tolerance) << "p(" << cases[i].a << ", " << cases[i].b << ")";
  }
  // a = -1: 1/g = 2 - cos + sqrt(..) and sin(theta) cot(theta/2) = 1 + cos, so p > 1.5.
  std::vector<double> reciprocal(1);
  const std::vector<UpTickPair> negative = {{-1, 1.0}};
  rule.evaluate(negative, reciprocal);
  EXPECT_GT(reciprocal[0], 1.5);
  // b = 0 and b = -0.0: every sine term is a zero of that sign, so is the sum.
  std::vector<double> zeros(2);
  const std::vector<UpTickPair> signed_zero = {{3, 0.0}, {3, -0.0}};
  rule.evaluate(signed_zero, zeros);
  EXPECT_EQ(std::bit_cast<uint64_t>(zeros[0]), std::bit_cast<uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<uint64_t>(zeros[1]), std::bit_cast<uint64_t>(-0.0));
  // One subinterval: the integrand once, at pi / 2.
  const UpTickRule one(1);
  std::vector<double> single(1);
  const std::vector<UpTickPair> pair = {{2, 1.0}};
  one.evaluate(pair, single);
  const double g = 2.0 - std::sqrt(3.0);
  EXPECT_NEAR(single[0], g * g, 1e-15);  // (pi * g^2 * sin(pi/2) * cot(pi/4)) / pi
  // A rule with no subintervals is refused.
  EXPECT_THROW(UpTickRule(0), Fault);
}

// Columns of random order-book pairs with nulls, NaN, signed zeros, negative and huge quantities.
struct BookColumns {
  Values ask, bid;
};

// Each row draws a value from 0 to 40, and draws 0 to 6 each make one special edit, so about one
// row in six carries a null, NaN, signed zero, negative or huge quantity.
BookColumns random_book(std::size_t n, uint32_t seed, int distinct) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, distinct - 1), special(0, 40);
  BookColumns book;
  for (std::size_t i = 0; i < n; ++i) {
    // Ask and bid come from separate draws. A draw of 30 gives ask 30 % 13 = 4, or bid (30 / 13) *
    // 0.5 = 1.0, so `distinct` bounds how many pairs can occur.
    std::optional<double> a = static_cast<double>(pick(gen) % 13);
    std::optional<double> b = static_cast<double>(pick(gen) / 13) * 0.5;
    switch (special(gen)) {
      case 0: a = null; break;
      case 1: b = null; break;
      case 2: b = kNaN; break;
      case 3: b = -0.0; break;
      case 4: b = 0.0; break;
      case 5: a = -2.0; break;
      case 6: a = 3e9; break;
      default: break;
    }
    book.ask.push_back(a);
    book.bid.push_back(b);
  }
  return book;
}

Values reference_column(const BookColumns& book, uint64_t degree) {
  Values out;
  for (std::size_t i = 0; i < book.ask.size(); ++i) {
    // A null on either side gives a null row.
    if (!book.ask[i] || !book.bid[i]) {
      out.push_back(null);
      continue;
    }
    const double x = *book.ask[i];
    // 3e9 clamps to INT32_MAX and -2.0 casts to -2, matching up_tick_exponent on whole numbers.
    const int32_t a = x > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(x);  // the column holds whole numbers
    out.push_back(reference_p(a, *book.bid[i], degree));
  }
  return out;
}

TEST(TickUpProb, CachedPairsGiveTheRowByRowBits) {
  struct Case {
    std::size_t rows;
    int distinct;
    uint64_t degree;
  };
  // Few distinct pairs (one group), some thousands (several groups of pairs), and more than the
  // table of pairs holds (it is emptied and refilled on the way).
  const Case cases[] = {{3000, 20, 1}, {3000, 20, 7}, {3000, 20, 64}, {3000, 5000, 7}, {3000, 5000, 64},
                        {150000, 1000000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("distinct " + std::to_string(c.distinct) + ", degree " + std::to_string(c.degree));
    // Seeding with the distinct count keeps each case the same from run to run.
    const BookColumns book = random_book(c.rows, static_cast<uint32_t>(c.distinct), c.distinct);
    const Values want = reference_column(book, c.degree);
    // Ask and bid are cut at different rows, and ask also gets an empty chunk, so the two inputs'
    // chunk boundaries never line up.
    const Column ask = make_column<double>(float64_type(), book.ask, {c.rows / 3, 0, c.rows / 2});
    const Column bid = make_column<double>(float64_type(), book.bid, {c.rows / 5});
    expect_rows(want, rows_of(tick_up_prob(NumericView<double>(ask), NumericView<double>(bid), UpTickRule(c.degree), "ask"),
                              c.rows));
  }
}

TEST(TickUpProb, EveryPairOfInputTypes) {
  BookColumns book = random_book(200, 3, 40);
  for (auto& a : book.ask) {
    // Replacing 3e9 with 9 lets the quantity fit Int32.
    if (a && *a > 1e9) a = 9.0;  // within every type's range
  }
  for (auto& b : book.bid) {
    if (b && std::isnan(*b)) b = 2.0;
    // Bids are multiples of 0.5, so floor makes them whole numbers that Int64 and Float32 hold
    // exactly. Adding 0.0 turns -0.0 into +0.0.
    if (b) b = std::floor(*b) + 0.0;  // integer columns hold no -0.0
  }
  // The reference is computed from the edited book, so every pair of input types must reproduce
  // the same values.
  const Values want = reference_column(book, 16);
  const Column ask32 = make_column<int32_t>(int32_type(), book.ask), ask64 = make_column<int64_t>(int64_type(), book.ask);
  const Column bidf = make_column<float>(float32_type(), book.bid, {50, 150});
  const Column bid64 = make_column<int64_t>(int64_type(), book.bid);
  expect_rows(want, rows_of(tick_up_prob(NumericView<int32_t>(ask32), NumericView<float>(bidf), UpTickRule(16), "a"), 200));
  expect_rows(want, rows_of(tick_up_prob(NumericView<int64_t>(ask64), NumericView<int64_t>(bid64), UpTickRule(16), "a"), 200));
}

}  // namespace
}  // namespace kestrel
