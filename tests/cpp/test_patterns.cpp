// The pattern vote, the consecutive proportion and the up-tick probability, bit for bit against
// straightforward row-by-row versions of their rules.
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

namespace kestrel {
namespace {

// Shorthands for the case tables: kNaN, null, and T and F for true and false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto null = std::nullopt;
constexpr bool T = true, F = false;

using Bools = std::vector<std::optional<bool>>;
using Values = std::vector<std::optional<double>>;

// A column of T from values given as doubles, cut into chunks of the leading sizes `cuts`
// (every other chunk a slice behind an offset).
template <class T>
Column make_column(DataType type, const Values& values, std::vector<std::size_t> cuts = {}) {
  test::Values<T> typed;
  // For an integer T, static_cast truncates, so callers pass whole numbers. EveryPairOfInputTypes
  // floors its bids before building integer columns.
  for (const auto& v : values) typed.push_back(v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt);
  return test::column_of<T>("x", std::move(type), typed, std::move(cuts), 1);
}

Column bools(const Bools& values, std::vector<std::size_t> cuts = {}) { return test::booleans(values, std::move(cuts), 1); }

BoolView bool_view(const Column& column) { return BoolView(column); }

// A result column's rows; checks that it is one Float64 chunk whose nulls store 0.0.
Values rows_of(const Column& result, std::size_t length) {
  // These are EXPECTs, not ASSERTs, so the rows are still returned and compared after a wrong
  // type, chunk count or length is reported.
  EXPECT_EQ(result.type, float64_type());
  EXPECT_EQ(result.chunks.size(), 1u);
  const Values rows = test::values_of<double>(result);
  EXPECT_EQ(rows.size(), length);
  return rows;
}

// Same rows, bit for bit (a NaN matches a NaN of the same bits).
void expect_rows(const Values& want, const Values& got) {
  // Sizes must match before any row is read. Each row must agree on being null before its bits are
  // compared.
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].has_value(), got[i].has_value()) << "row " << i;
    if (want[i]) {
      // Comparing bits tells 0.0 from -0.0, which the signed-zero up-tick cases rely on.
      EXPECT_EQ(std::bit_cast<uint64_t>(*want[i]), std::bit_cast<uint64_t>(*got[i]))
          << "row " << i << ": want " << *want[i] << " got " << *got[i];
    }
  }
}

// Each row draws once to decide null. Only a non-null row draws a second time, for true, so the
// same seed gives a different sequence for a different null_share.
Bools random_bools(std::size_t n, uint32_t seed, double null_share, double true_share = 0.5) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Bools out;
  for (std::size_t i = 0; i < n; ++i) {
    if (u(gen) < null_share) out.push_back(null);
    else out.push_back(u(gen) < true_share);
  }
  return out;
}

// The compiler's integer power as it runs (libgcc). Through volatiles, so that constant
// arguments are not folded at compile time, which rounds differently.
double builtin_powi(double x, int m) {
  // Without these volatiles, the constant arguments could be folded at compile time into a
  // differently rounded value.
  volatile double vx = x;
  volatile int vm = m;
  return __builtin_powi(vx, vm);
}

// ---------------------------------------------------------------------------------------------
// Integer powers

TEST(IntPower, SameBitsAsTheCompilerBuiltin) {
  // The bases include signed zeros, infinity and NaN, beside values near 1 whose high powers
  // stress rounding.
  const double bases[] = {0.9, 1.0000001, 0.1, 2.5, -1.7, 0.2679491924311227, 3.0e-5, 1e10, 0.0, -0.0,
                          std::numeric_limits<double>::infinity(), kNaN};
  // The exponents reach both ends of int, including INT_MIN, whose negation does not fit in an
  // int.
  const int exponents[] = {0, 1, 2, 3, 7, 10, 31, 250, 1023, 4097, -1, -2, -13, -250,
                           std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  for (double x : bases) {
    for (int m : exponents) {
      const double want = builtin_powi(x, m);
      const double got = powi(x, m);
      // A NaN result is matched only as NaN, not by its bits.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << x << "^" << m;
      } else {
        EXPECT_EQ(std::bit_cast<uint64_t>(want), std::bit_cast<uint64_t>(got)) << x << "^" << m;
      }
    }
  }
  // Where repeated squaring and a correctly rounded power part ways, the squaring wins.
  EXPECT_NE(std::bit_cast<uint64_t>(powi(0.9, 250)), std::bit_cast<uint64_t>(std::pow(0.9, 250.0)));
}

// ---------------------------------------------------------------------------------------------
// Distance

// Packs a stretch into (valid, true) words and returns the mismatch words against another.
std::vector<uint64_t> mismatch_words(const Bools& a, const Bools& b) {
  // One word per 64 positions, rounded up: the 70-position case needs 2 words.
  std::vector<uint64_t> words((a.size() + 63) / 64);
  for (std::size_t q = 0; q < words.size(); ++q) {
    uint64_t va = 0, ta = 0, vb = 0, tb = 0;
    for (std::size_t k = 64 * q; k < std::min(a.size(), 64 * q + 64); ++k) {
      // Position k goes to bit k - 64q of word q, so position 65 is bit 1 of word 1.
      const uint64_t bit = uint64_t{1} << (k - 64 * q);
      // A non-null row sets its valid bit, and its true bit only when it is true. A null leaves
      // both bits clear, making null a third value.
      if (a[k]) va |= bit, ta |= *a[k] ? bit : 0;
      if (b[k]) vb |= bit, tb |= *b[k] ? bit : 0;
    }
    words[q] = mismatch_bits(va, ta, vb, tb);
  }
  return words;
}

TEST(BinaryDistance, NullIsAThirdValueAndRecentPositionsWeighMore) {
  struct Case {
    const char* what;
    Bools candidate, target;
    double alpha;
    double want;
  };
  // long_a and long_b differ at position 0, in the first word, and at position 69, in the second,
  // so a distance over several words is checked.
  Bools long_a(70, T), long_b(70, T);
  long_b[0] = F;   // weighs alpha^70
  long_b[69] = null;  // weighs alpha^1
  // A mismatch at position k of a pattern of length P weighs alpha^(P - k), so the last position
  // weighs alpha. With P 3 and alpha 0.5, the first position gives 0.125 and all three give 0.125
  // + 0.25 + 0.5 = 0.875.
  const Case cases[] = {
      {"identical", {T, F, null}, {T, F, null}, 0.5, 0.0},
      {"first position", {F, T, T}, {T, T, T}, 0.5, 0.125},
      {"last position", {T, T, F}, {T, T, T}, 0.5, 0.5},
      {"every position, in order", {F, F, F}, {T, T, T}, 0.5, 0.875},
      {"null against false", {null, T}, {F, T}, 0.5, 0.25},
      {"null against true", {T, null}, {T, T}, 0.5, 0.5},
      {"two nulls are equal", {null, null, F}, {null, null, F}, 0.5, 0.0},
      {"false against true", {T, F}, {T, T}, 3.0, 3.0},
      {"alpha above 1: older positions weigh more", {F, T}, {T, T}, 3.0, 9.0},
      {"integer powers, not std::pow", {F, T, T, T, T, T, T, T, T, T}, {T, T, T, T, T, T, T, T, T, T}, 0.9,
       builtin_powi(0.9, 10)},
      {"several words", long_a, long_b, 1.1, builtin_powi(1.1, 70) + 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance is set up from alpha and the pattern length, then applied to mismatch words.
    const BinaryDistance distance(c.alpha, c.candidate.size());
    const std::vector<uint64_t> words = mismatch_words(c.candidate, c.target);
    EXPECT_EQ(distance(std::span<const uint64_t>(words)), c.want);
    if (words.size() == 1) {
      // A pattern that fits one word is also checked through the single-word call, which must
      // agree with the span call.
      EXPECT_EQ(distance(words[0]), c.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pattern vote

// The vote exactly as defined: slices, per-position comparison, e^(-lambda d), sums in order.
Values reference_vote(const Bools& x, const PatternVoteParams& p) {
  // P is the pattern length and Q the number of outcome rows after each candidate.
  const uint64_t P = p.pattern_len, Q = p.predict_n;
  Values out;
  for (uint64_t i = 0; i < x.size(); ++i) {
    // The window ends at row i and holds n rows from s. For example, with lookup_len 5 at row 4, n
    // = 5 and s = 0; at row 1, n = 2 and s = 0.
    const uint64_t n = std::min<uint64_t>(i + 1, p.lookup_len);
    const uint64_t s = i + 1 - n;
    // A window too short for one pattern plus its Q outcomes gives null.
    if (n < P + Q) {
      out.push_back(null);
      continue;
    }
    double total = 0.0, weighted = 0.0;
    // Candidate j is the P rows from s + j, followed by its Q outcome rows, all inside the window.
    // The target is the window's last P rows, from s + n - P.
    for (uint64_t j = 0; j + P + Q <= n; ++j) {
      double d = 0.0;
      for (uint64_t k = 0; k < P; ++k) {
        // Comparing optionals makes two nulls equal and a null unequal to either value. A mismatch
        // adds alpha^(P - k).
        if (x[s + j + k] != x[s + n - P + k]) d += builtin_powi(p.alpha, static_cast<int>(P - k));
      }
      double sum = 0.0, count = 0.0;
      for (uint64_t k = 0; k < Q; ++k) {
        // The outcome is the share of true among the non-null outcome rows, or 0.5 when all Q are
        // null.
        if (const auto v = x[s + j + P + k]) {
          sum += *v ? 1.0 : 0.0;
          count += 1.0;
        }
      }
      const double o = count == 0.0 ? 0.5 : sum / count;
      const double w = std::pow(2.718281828459045, -p.lambda * d);
      total += w;
      weighted += o * w;
    }
    // When every weight has underflowed to 0, or the ratio is NaN, the row is null.
    if (total == 0.0 || std::isnan(weighted / total)) out.push_back(null);
    else out.push_back(weighted / total);
  }
  return out;
}

// Builds the boolean column, with optional chunk sizes, runs the vote, and checks that the result
// is named "up".
Values vote(const Bools& x, const PatternVoteParams& p, std::vector<std::size_t> sizes = {}) {
  const Column column = bools(x, std::move(sizes));
  const Column result = binary_pattern_vote(bool_view(column), p, "up");
  EXPECT_EQ(result.name, "up");
  return rows_of(result, x.size());
}

TEST(BinaryPatternVote, WorkedExamples) {
  struct Case {
    const char* what;
    Bools x;
    PatternVoteParams params;
    Values want;
  };
  // T F T F T with P 2: a candidate either equals the target (d = 0, w = 1) or differs at both
  // positions (d = 0.9^2 + 0.9).
  const double w = std::pow(2.718281828459045, -1.0 * (builtin_powi(0.9, 2) + 0.9));
  // For T F T F T with P 2 and Q 1, row 2 has one candidate, T F, against the target F T. It
  // differs at both positions (weight w) and its outcome is T, so the vote is w / w. At row 3,
  // candidate T F equals the target T F (weight 1, outcome T), and F T differs (weight w, outcome
  // F), giving 1 / (1 + w).
  const Case cases[] = {
      {"first vote at row P + Q - 1, one candidate", {T, F, T, F, T}, {5, 2, 0.9, 1.0, 1},
       {null, null, w / w, (1.0 * 1.0 + 0.0 * w) / (1.0 + w), (1.0 * w + 0.0 * 1.0 + 1.0 * w) / (w + 1.0 + w)}},
      {"lambda 0 is the plain mean of the outcomes", {T, F, T, F, T}, {5, 2, 0.9, 0.0, 1}, {null, null, 1.0, 0.5, 2.0 / 3.0}},
      {"outcome of a candidate followed only by nulls is 0.5", {T, null, T}, {3, 1, 0.5, 0.0, 1}, {null, 0.5, 0.75}},
      {"the mean of Q outcomes leaves nulls out", {F, T, null, T}, {4, 1, 0.5, 0.0, 3}, {null, null, null, 1.0}},
      // At row 3 every candidate differs from the target and e^(-1e308 d) underflows to 0.
      {"weights summing to 0 give null", {F, F, F, T}, {4, 1, 0.5, 1e308, 1}, {null, 0.0, 0.0, null}},
      {"a window longer than the column uses every earlier row", {T, T, F}, {1000, 1, 0.5, 0.0, 1}, {null, 1.0, 0.5}},
      {"empty column", {}, {5, 2, 0.9, 1.0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_rows(c.want, vote(c.x, c.params));
  }
}

TEST(BinaryPatternVote, WindowMustHoldPatternAndOutcome) {
  const Column x = bools({T, F, T, F, T});
  auto message = [&](PatternVoteParams p) -> std::string {
    try {
      binary_pattern_vote(bool_view(x), p, "x");
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  // lookup_len 4 passes with pattern length 2 and predict_n 2, since 4 = 2 + 2. At 3 it fails.
  EXPECT_EQ(message({4, 2, 0.9, 1.0, 2}), "") << "lookup_len equal to pattern_len + predict_n passes";
  EXPECT_EQ(message({3, 2, 0.9, 1.0, 2}), "lookup length: 3 must be greater than pattern length + predict_n: 4");
  // Checked before any row: an empty column fails too. A sum past 64 bits is shown as it is.
  const Column empty = bools({});
  EXPECT_THROW(binary_pattern_vote(bool_view(empty), {3, 2, 0.9, 1.0, 2}, "x"), Error);
  // pattern_len + predict_n is (2^64 - 1) + 2, reported as 18446744073709551617 rather than
  // wrapped to 1.
  EXPECT_EQ(message({UINT64_MAX, UINT64_MAX, 0.9, 1.0, 2}),
            "lookup length: 18446744073709551615 must be greater than pattern length + predict_n: 18446744073709551617");
}

TEST(BinaryPatternVote, SameBitsAsTheDefinitionOnRandomColumns) {
  // Pattern lengths cover the direct weight table (<= 12), the hashed cache (13..64) and
  // stretches longer than a word; windows shorter and longer than the column.
  struct Case {
    uint64_t lookup_len, pattern_len;
    double alpha, lambda;
    uint64_t predict_n;
    double null_share;
  };
  // Beside the weight tables, these cases cover pattern length 0, predict_n 0, a negative alpha, a
  // negative lambda, and lambda 400 with alpha 2, where weights underflow.
  const Case cases[] = {
      {30, 3, 0.9, 1.0, 1, 0.0},    {30, 3, 0.9, 1.0, 1, 0.2},   {50, 10, 0.8, 2.5, 1, 0.1},
      {40, 12, 1.3, 0.7, 2, 0.1},   {60, 13, 0.95, 1.0, 1, 0.05}, {120, 40, 0.9, 0.3, 3, 0.1},
      {150, 64, 0.99, 0.5, 1, 0.1}, {200, 70, 0.99, 0.5, 1, 0.1}, {300, 130, 1.01, 0.05, 2, 0.1},
      {1000000, 5, 0.7, 1.0, 1, 0.1}, {25, 0, 0.9, 1.0, 1, 0.1},  {25, 4, 0.9, 1.0, 0, 0.1},
      {25, 4, -0.8, 1.0, 1, 0.1},   {25, 4, 0.9, -3.0, 1, 0.1},  {25, 4, 2.0, 400.0, 1, 0.3},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    const PatternVoteParams p{k.lookup_len, k.pattern_len, k.alpha, k.lambda, k.predict_n};
    // Each case has its own seed, and 60% of its non-null rows are true.
    const Bools x = random_bools(400, static_cast<uint32_t>(c + 1), k.null_share, 0.6);
    SCOPED_TRACE("case " + std::to_string(c));
    const Values want = reference_vote(x, p);
    expect_rows(want, vote(x, p));
    // The chunk sizes 0 + 37 + 1 + 100 + 262 sum to the 400 rows, including an empty chunk and a
    // one-row chunk.
    expect_rows(want, vote(x, p, {0, 37, 1, 100, 262}));
  }
}

// ---------------------------------------------------------------------------------------------
// Consecutive proportion

Values consecutive(const Bools& x, uint64_t window, std::optional<uint64_t> min_periods,
                   std::vector<std::size_t> sizes = {}) {
  const Column column = bools(x, std::move(sizes));
  return rows_of(binary_consecutive_prop(bool_view(column), window, min_periods, "x"), x.size());
}

// A lone value reads 0.5. When min_periods is not given it is window / 2, so window 4 needs 2
// values and row 0 is null. A min_periods of 10 on window 3 acts as 3, leaving rows 0 and 1 null.
TEST(BinaryConsecutiveProp, CountsOfTheRowsOwnValue) {
  struct Case {
    const char* what;
    Bools x;
    uint64_t window;
    std::optional<uint64_t> min_periods;
    Values want;
  };
  const Case cases[] = {
      {"worked example", {T, T, F, T}, 3, 1, {0.5, 1.0, 0.0, 0.5}},
      {"min_periods defaults to window / 2", {T, T, F, T}, 4, null, {null, 1.0, 0.0, 2.0 / 3.0}},
      {"min_periods capped at the window", {T, T, F, T}, 3, 10, {null, null, 0.0, 0.5}},
      {"the leaving row is removed after the result", {F, T, T, T, F}, 2, 1, {0.5, 0.0, 1.0, 1.0, 0.0}},
      {"a null row beside one value gives 0.5", {T, null, null, F}, 3, 1, {0.5, 0.5, 0.5, 0.5}},
      {"a null row beside two values gives null", {T, F, null}, 3, 1, {0.5, 0.0, null}},
      {"a null row below min_periods gives null", {null, T, null}, 3, 2, {null, null, null}},
      {"window 1: values 0.5, nulls null", {T, null, F, T}, 1, null, {0.5, null, 0.5, 0.5}},
      {"min_periods 0 with no value in the window", {null, null}, 1, 0, {null, null}},
      {"nulls leave the window without touching the counters", {T, null, F, F, null, F, T}, 3, 1,
       {0.5, 0.5, 0.0, 1.0, null, 1.0, 0.0}},
      {"a long run", {F, F, F, F, F, T}, 6, null, {null, null, 1.0, 1.0, 1.0, 0.0}},
      {"empty", {}, 3, null, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_rows(c.want, consecutive(c.x, c.window, c.min_periods));
  }
}

TEST(BinaryConsecutiveProp, ChunkBoundariesDoNotShowAndWindowZeroIsAFault) {
  const Bools x = random_bools(300, 7, 0.15);
  for (uint64_t window : {1, 2, 5, 64, 299, 1000}) {
    SCOPED_TRACE("window " + std::to_string(window));
    // The sizes 3 + 0 + 120 + 1 + 176 sum to the 300 rows. Windows range from 1 to longer than the
    // column.
    expect_rows(consecutive(x, window, 1), consecutive(x, window, 1, {3, 0, 120, 1, 176}));
  }
  const Column column = bools({T});
  // A window of 0 throws Fault, even on a one-row column.
  EXPECT_THROW(binary_consecutive_prop(bool_view(column), 0, null, "x"), Fault);
}

// ---------------------------------------------------------------------------------------------
// Up-tick probability

// The rule for one pair, term by term.
double reference_p(int32_t a, double b, uint64_t n) {
  // A midpoint sum over n equal steps of (0, pi). Step k is taken at theta = (k + 0.5) * v.
  const double v = 3.141592653589793 / static_cast<double>(n);
  // The sum starts at -0.0, because -0.0 + -0.0 stays -0.0 while 0.0 + -0.0 gives 0.0. The b =
  // -0.0 case expects a -0.0 result.
  double sum = -0.0;
  for (uint64_t k = 0; k < n; ++k) {
    const double theta = v * (static_cast<double>(k) + 0.5);
    const double c = std::cos(theta);
    const double g = 2.0 - c - std::sqrt((2.0 - c) * (2.0 - c) - 1.0);
    // The compiler's integer power, so that g^a rounds the way the kernel's does.
    const double G = builtin_powi(g, a);
    const double s = std::sin(b * theta);
    // cos(theta/2) / sin(theta/2) is cot(theta/2). It is applied as a multiply, then a divide, in
    // this order, so the bits match.
    sum += std::cos(theta / 2.0) * (s * G) / std::sin(theta / 2.0);
  }
  return (v * sum) * 0.3183098861837907;
}

TEST(TickUpProb, ExponentIsTruncatedAndSaturated) {
  // The exponent truncates toward zero (2.9 gives 2, -2.9 gives -2). NaN gives 0, and anything
  // beyond int32 saturates at INT32_MAX or INT32_MIN.
  const std::pair<double, int32_t> cases[] = {
      {2.9, 2},           {-2.9, -2},          {0.0, 0},           {-0.0, 0},
      {kNaN, 0},          {1e10, INT32_MAX},   {-1e10, INT32_MIN}, {2147483647.9, INT32_MAX},
      {-2147483648.9, INT32_MIN},              {std::numeric_limits<double>::infinity(), INT32_MAX},
      {-std::numeric_limits<double>::infinity(), INT32_MIN},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(up_tick_exponent(x), want) << x;
}

TEST(TickUpProb, LimitValuesOfTheModel) {
  // 200000 steps make the midpoint sum close enough for the tolerances below.
  const UpTickRule rule(200000);
  struct Case {
    int32_t a;
    double b;
    double want, tolerance;
  };
  // The case (3, 0.0) is exact: every sine term is 0, so the tolerance is 0.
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
  // A rule with 0 steps throws Fault.
  EXPECT_THROW(UpTickRule(0), Fault);
}

// Columns of random order-book pairs with nulls, NaN, signed zeros, negative and huge quantities.
struct BookColumns {
  Values ask, bid;
};

BookColumns random_book(std::size_t n, uint32_t seed, int distinct) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, distinct - 1), special(0, 40);
  BookColumns book;
  for (std::size_t i = 0; i < n; ++i) {
    // pick is drawn separately for each side. The ask is pick % 13, in 0..12, and the bid is (pick
    // / 13) * 0.5, a multiple of 0.5.
    std::optional<double> a = static_cast<double>(pick(gen) % 13);
    std::optional<double> b = static_cast<double>(pick(gen) / 13) * 0.5;
    // Each special value, from case 0 to case 6, takes 1 in 41 rows: nulls on either side, a NaN
    // bid, signed zero bids, a negative ask, and an ask of 3e9, past int32.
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
    // Asks above INT32_MAX saturate, as the 3e9 rows do; smaller whole values convert exactly.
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
    const BookColumns book = random_book(c.rows, static_cast<uint32_t>(c.distinct), c.distinct);
    const Values want = reference_column(book, c.degree);
    // Ask and bid are cut differently, so their chunk edges do not line up.
    const Column ask = make_column<double>(float64_type(), book.ask, {c.rows / 3, 0, c.rows / 2});
    const Column bid = make_column<double>(float64_type(), book.bid, {c.rows / 5});
    expect_rows(want, rows_of(tick_up_prob(NumericView<double>(ask), NumericView<double>(bid), UpTickRule(c.degree), "ask"),
                              c.rows));
  }
}

TEST(TickUpProb, EveryPairOfInputTypes) {
  BookColumns book = random_book(200, 3, 40);
  for (auto& a : book.ask) {
    // 3e9 would not fit an int32 ask, so it becomes 9.
    if (a && *a > 1e9) a = 9.0;  // within every type's range
  }
  for (auto& b : book.bid) {
    if (b && std::isnan(*b)) b = 2.0;
    // floor turns half-steps into whole numbers. Adding 0.0 turns -0.0 into +0.0, since -0.0 + 0.0
    // is +0.0. The expected rows are computed after this change.
    if (b) b = std::floor(*b) + 0.0;  // integer columns hold no -0.0
  }
  const Values want = reference_column(book, 16);
  const Column ask32 = make_column<int32_t>(int32_type(), book.ask), ask64 = make_column<int64_t>(int64_type(), book.ask);
  const Column bidf = make_column<float>(float32_type(), book.bid, {50, 150});
  const Column bid64 = make_column<int64_t>(int64_type(), book.bid);
  // Whole-number bids are exact in float, so an Int32 ask with a chunked Float32 bid must match
  // the same expected rows as Int64 with Int64.
  expect_rows(want, rows_of(tick_up_prob(NumericView<int32_t>(ask32), NumericView<float>(bidf), UpTickRule(16), "a"), 200));
  expect_rows(want, rows_of(tick_up_prob(NumericView<int64_t>(ask64), NumericView<int64_t>(bid64), UpTickRule(16), "a"), 200));
}

}  // namespace
}  // namespace kestrel
