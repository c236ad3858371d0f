// The pattern vote and the pieces under it (the integer power, the weighted distance), bit for
// bit against straightforward row-by-row versions of their rules.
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
// Integer powers

TEST(IntPower, SameBitsAsTheCompilerBuiltin) {
  // The bases include signed zeros, an infinity, NaN, values just off 1 and one large enough to
  // overflow under big exponents.
  const double bases[] = {0.9, 1.0000001, 0.1, 2.5, -1.7, 0.2679491924311227, 3.0e-5, 1e10, 0.0, -0.0,
                          std::numeric_limits<double>::infinity(), kNaN};
  // The exponents run from 0 through large and negative values to both ends of int.
  const int exponents[] = {0, 1, 2, 3, 7, 10, 31, 250, 1023, 4097, -1, -2, -13, -250,
                           std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
  for (double x : bases) {
    for (int m : exponents) {
      // builtin_powi is the reference; powi must give the same bits for every pair.
      const double want = builtin_powi(x, m);
      const double got = powi(x, m);
      // NaN results are compared with isnan because two NaNs need not share their bits; every
      // other result, signed zeros and infinities included, must match exactly.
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
  // One word per 64 positions, rounded up: 70 positions take 2 words, the second holding positions
  // 64 to 69 in its low bits.
  std::vector<uint64_t> words((a.size() + 63) / 64);
  for (std::size_t q = 0; q < words.size(); ++q) {
    uint64_t va = 0, ta = 0, vb = 0, tb = 0;
    for (std::size_t k = 64 * q; k < std::min(a.size(), 64 * q + 64); ++k) {
      // Position k lands at bit k - 64q of word q.
      const uint64_t bit = uint64_t{1} << (k - 64 * q);
      // A null sets neither bit, a value sets its valid bit, and a true value also sets its true
      // bit; the comma keeps both writes under the one if.
      if (a[k]) va |= bit, ta |= *a[k] ? bit : 0;
      if (b[k]) vb |= bit, tb |= *b[k] ? bit : 0;
    }
    // mismatch_bits folds the two pairs into the word of positions where the stretches differ.
    words[q] = mismatch_bits(va, ta, vb, tb);
  }
  return words;
}

// The cases show position k of an n-long stretch weighing alpha^(n-k): with alpha 0.5 over three
// positions the first weighs 0.125, the last 0.5 and all three 0.875.
TEST(BinaryDistance, NullIsAThirdValueAndRecentPositionsWeighMore) {
  struct Case {
    const char* what;
    Bools candidate, target;
    double alpha;
    double want;
  };
  Bools long_a(70, T), long_b(70, T);
  long_b[0] = F;   // weighs alpha^70
  long_b[69] = null;  // weighs alpha^1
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
    // The distance is built from alpha and the stretch length, which together fix each position's
    // weight.
    const BinaryDistance distance(c.alpha, c.candidate.size());
    const std::vector<uint64_t> words = mismatch_words(c.candidate, c.target);
    EXPECT_EQ(distance(std::span<const uint64_t>(words)), c.want);
    // The single-word overload is checked only when the stretch fits in one word.
    if (words.size() == 1) {
      EXPECT_EQ(distance(words[0]), c.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pattern vote

// The vote exactly as defined: slices, per-position comparison, e^(-lambda d), sums in order.
Values reference_vote(const Bools& x, const PatternVoteParams& p) {
  const uint64_t P = p.pattern_len, Q = p.predict_n;
  Values out;
  for (uint64_t i = 0; i < x.size(); ++i) {
    // n counts the rows of the window ending at row i, capped at lookup_len, and s is its first
    // row; with n below P + Q there is no room for one candidate and its outcome, so the row is
    // null.
    const uint64_t n = std::min<uint64_t>(i + 1, p.lookup_len);
    const uint64_t s = i + 1 - n;
    if (n < P + Q) {
      out.push_back(null);
      continue;
    }
    double total = 0.0, weighted = 0.0;
    // Candidate j starts at row s + j and the target is always the window's last P rows; the last
    // candidate, j = n - P - Q, has its outcome end at the window's last row.
    for (uint64_t j = 0; j + P + Q <= n; ++j) {
      double d = 0.0;
      for (uint64_t k = 0; k < P; ++k) {
        // Comparing optionals makes a null equal only to a null, and the weight alpha^(P - k)
        // gives the newest position exponent 1.
        if (x[s + j + k] != x[s + n - P + k]) d += builtin_powi(p.alpha, static_cast<int>(P - k));
      }
      double sum = 0.0, count = 0.0;
      for (uint64_t k = 0; k < Q; ++k) {
        if (const auto v = x[s + j + P + k]) {
          sum += *v ? 1.0 : 0.0;
          count += 1.0;
        }
      }
      // An outcome is the share of true among the non-null rows after the candidate, 0.5 when all
      // are null or Q is 0.
      const double o = count == 0.0 ? 0.5 : sum / count;
      // Weights are e^(-lambda d) through std::pow with e as a literal, so lambda 0 gives every
      // candidate weight 1.
      const double w = std::pow(2.718281828459045, -p.lambda * d);
      total += w;
      weighted += o * w;
    }
    // A weight total of zero, as when every weight underflows, or a NaN ratio, as infinity over
    // infinity, makes the row null.
    if (total == 0.0 || std::isnan(weighted / total)) out.push_back(null);
    else out.push_back(weighted / total);
  }
  return out;
}

Values vote(const Bools& x, const PatternVoteParams& p, std::vector<std::size_t> sizes = {}) {
  const Column column = bools(x, std::move(sizes));
  const Column result = binary_pattern_vote(bool_view(column), p, "up");
  // The result column keeps the name passed in.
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
  // Traced at row 4: the window holds all five rows, the target is rows 3 and 4 (F T), and
  // candidates j = 0, 1, 2 are T F, F T, T F with outcomes T, F, T, giving (w + 0 + w) / (w + 1 +
  // w); row 2 is the first with n = 3 = P + Q.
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
  // The helper returns the thrown Error's text, or an empty string when the call succeeds.
  auto message = [&](PatternVoteParams p) -> std::string {
    try {
      binary_pattern_vote(bool_view(x), p, "x");
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message({4, 2, 0.9, 1.0, 2}), "") << "lookup_len equal to pattern_len + predict_n passes";
  EXPECT_EQ(message({3, 2, 0.9, 1.0, 2}), "lookup length: 3 must be greater than pattern length + predict_n: 4");
  // Checked before any row: an empty column fails too. A sum past 64 bits is shown as it is.
  const Column empty = bools({});
  EXPECT_THROW(binary_pattern_vote(bool_view(empty), {3, 2, 0.9, 1.0, 2}, "x"), Error);
  // Here lookup and pattern lengths are 2^64 - 1 and predict_n 2: the reported sum 2^64 + 1 is
  // exact, where a 64-bit addition would wrap to 1.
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
  // The later cases push edges: a window of a million rows, pattern length 0 (every distance 0),
  // predict_n 0 (every outcome 0.5), negative alpha and lambda, and lambda 400 with alpha 2, where
  // weights can underflow to 0.
  const Case cases[] = {
      {30, 3, 0.9, 1.0, 1, 0.0},    {30, 3, 0.9, 1.0, 1, 0.2},   {50, 10, 0.8, 2.5, 1, 0.1},
      {40, 12, 1.3, 0.7, 2, 0.1},   {60, 13, 0.95, 1.0, 1, 0.05}, {120, 40, 0.9, 0.3, 3, 0.1},
      {150, 64, 0.99, 0.5, 1, 0.1}, {200, 70, 0.99, 0.5, 1, 0.1}, {300, 130, 1.01, 0.05, 2, 0.1},
      {1000000, 5, 0.7, 1.0, 1, 0.1}, {25, 0, 0.9, 1.0, 1, 0.1},  {25, 4, 0.9, 1.0, 0, 0.1},
      {25, 4, -0.8, 1.0, 1, 0.1},   {25, 4, 0.9, -3.0, 1, 0.1},  {25, 4, 2.0, 400.0, 1, 0.3},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    // The field order is lookup_len, pattern_len, alpha, lambda, predict_n, the order the brace
    // lists use in the other tests.
    const PatternVoteParams p{k.lookup_len, k.pattern_len, k.alpha, k.lambda, k.predict_n};
    // Each case draws its own 400 rows from seed c + 1.
    const Bools x = random_bools(400, static_cast<uint32_t>(c + 1), k.null_share, 0.6);
    SCOPED_TRACE("case " + std::to_string(c));
    const Values want = reference_vote(x, p);
    expect_rows(want, vote(x, p));
    // The cut sizes 0, 37, 1, 100, 262 sum to 400 and must give the same rows as one chunk.
    expect_rows(want, vote(x, p, {0, 37, 1, 100, 262}));
  }
}

}  // namespace
}  // namespace kestrel
