// Sums in row order, several rows per step: the same doubles as one addition after another, on
// data made to hit every way a block can go wrong.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "kernels/row_order_sums.h"

namespace kestrel {
namespace {

RowOrderSums one_by_one(const std::vector<double>& v) {
  RowOrderSums s;
  for (const double x : v) {
    s.s1 += x;
    s.s2 += x * x;
  }
  return s;
}

// Bit for bit, except that any NaN equals any NaN: which NaN an addition of two passes on is
// the compiler's choice of operand order, and no caller looks further than isnan.
void expect_same_bits(const RowOrderSums& want, const RowOrderSums& got) {
  const auto bits = [](double x) { return std::isnan(x) ? uint64_t{0x7FF8} << 48 : std::bit_cast<uint64_t>(x); };
  EXPECT_EQ(bits(want.s1), bits(got.s1)) << want.s1 << " vs " << got.s1;
  EXPECT_EQ(bits(want.s2), bits(got.s2)) << want.s2 << " vs " << got.s2;
}

using Source = std::function<std::vector<double>(std::mt19937_64&, int64_t)>;

struct Kind {
  const char* what;
  Source make;
};

const Kind kKinds[] = {
    {"a price walking about 100",
     [](std::mt19937_64& g, int64_t n) {
       std::normal_distribution<double> step(0.0, 1.0);
       std::vector<double> v(n);
       double p = 100.0;
       for (double& x : v) x = p += step(g);
       return v;
     }},
    {"returns: a sum that hovers about zero and changes sign",
     [](std::mt19937_64& g, int64_t n) {
       std::normal_distribution<double> r(0.0, 0.01);
       std::vector<double> v(n);
       for (double& x : v) x = r(g);
       return v;
     }},
    {"half-integers after 2^52: ties at every step, whose rounding depends on the sum's last bit",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_int_distribution<int> k(-40, 40);
       std::vector<double> v(n);
       v[0] = 0x1p52 + 3.0;
       for (int64_t i = 1; i < n; ++i) v[i] = k(g) + 0.5;
       return v;
     }},
    {"quarters after 2^51, ties of the squares too",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_int_distribution<int> k(0, 64);
       std::vector<double> v(n);
       v[0] = 0x1p51;
       for (int64_t i = 1; i < n; ++i) v[i] = k(g) * 0.25;
       return v;
     }},
    {"a sum climbing through many powers of two",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_real_distribution<double> r(0.0, 1.0);
       std::vector<double> v(n);
       for (int64_t i = 0; i < n; ++i) v[i] = r(g) * std::ldexp(1.0, static_cast<int>(i * 40 / n));
       return v;
     }},
    {"a sum resting just below a power of two, nudged across and back",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_real_distribution<double> r(-1.0, 1.0);
       std::vector<double> v(n);
       v[0] = 1024.0 - 1e-9;
       for (int64_t i = 1; i < n; ++i) v[i] = r(g) * 1e-11;
       return v;
     }},
    {"magnitudes over sixty binades",
     [](std::mt19937_64& g, int64_t n) {
       std::normal_distribution<double> m(0.0, 1.0);
       std::uniform_int_distribution<int> e(-30, 30);
       std::vector<double> v(n);
       for (double& x : v) x = std::ldexp(m(g), e(g));
       return v;
     }},
    {"subnormals and tiny values",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_real_distribution<double> r(0.0, 1.0);
       std::vector<double> v(n);
       for (double& x : v) x = r(g) * 1e-300 + 4.9e-324;
       return v;
     }},
    {"squares that overflow",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_real_distribution<double> r(1e150, 1e160);
       std::vector<double> v(n);
       for (double& x : v) x = r(g);
       return v;
     }},
    {"a NaN, an infinity and both infinities, one after another",
     [](std::mt19937_64& g, int64_t n) {
       std::normal_distribution<double> r(50.0, 5.0);
       std::vector<double> v(n);
       for (double& x : v) x = r(g);
       v[n / 4] = std::numeric_limits<double>::infinity();
       v[n / 2] = -std::numeric_limits<double>::infinity();
       v[3 * n / 4] = std::numeric_limits<double>::quiet_NaN();
       return v;
     }},
    {"zeros of both signs, nulls passed as +0.0 among values",
     [](std::mt19937_64& g, int64_t n) {
       std::uniform_int_distribution<int> k(0, 3);
       std::vector<double> v(n);
       for (double& x : v) {
         const int c = k(g);
         x = c == 0 ? -0.0 : c == 1 ? 0.0 : c * 1000.125;
       }
       return v;
     }},
};

TEST(RowOrderSums, EqualsOneAdditionAfterAnother) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    for (const int64_t n :
         {int64_t{0}, int64_t{1}, int64_t{255}, int64_t{256}, int64_t{257}, int64_t{5000}, int64_t{200'003}}) {
      SCOPED_TRACE(n);
      for (uint64_t seed = 1; seed <= (n > 10'000 ? 3u : 20u); ++seed) {
        std::mt19937_64 g(seed);
        const std::vector<double> v = n == 0 ? std::vector<double>{} : kind.make(g, n);
        RowOrderSums got;
        add_in_row_order(got, v.data(), nullptr, n);
        expect_same_bits(one_by_one(v), got);
      }
    }
  }
}

// Callers hand the rows over in pieces (a chunk, a tile of converted rows); the sums go on from
// where the last piece left them.
TEST(RowOrderSums, PiecesContinueTheSums) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    std::mt19937_64 g(7);
    const std::vector<double> v = kind.make(g, 50'000);
    std::uniform_int_distribution<int64_t> cut(0, 3000);
    RowOrderSums got;
    for (int64_t from = 0; from < static_cast<int64_t>(v.size());) {
      const int64_t n = std::min<int64_t>(cut(g), static_cast<int64_t>(v.size()) - from);
      add_in_row_order(got, v.data() + from, nullptr, n);
      from += n;
    }
    expect_same_bits(one_by_one(v), got);
  }
}

// Rows whose validity bit is clear are skipped, whatever they hold (here NaN): in blocks of
// valid rows, in blocks with a few nulls and in the rows after the last whole block.
TEST(RowOrderSums, RowsWithTheirBitClearAreSkipped) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.what);
    std::mt19937_64 g(5);
    const int64_t n = 20'000 + 77;  // a tail after the last whole block
    std::vector<double> v = kind.make(g, n);
    std::vector<uint8_t> bits((n + 7) / 8, 0xFF);
    std::vector<double> kept;
    std::bernoulli_distribution null_here(0.002);
    for (int64_t i = 0; i < n; ++i) {
      if (null_here(g) || i == n - 3) {
        bits[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
        v[i] = std::numeric_limits<double>::quiet_NaN();
      } else {
        kept.push_back(v[i]);
      }
    }
    RowOrderSums got;
    add_in_row_order(got, v.data(), bits.data(), n);
    expect_same_bits(one_by_one(kept), got);
    double s1 = 0.0;
    double s2 = 0.0;
    add_values_in_row_order(s1, v.data(), bits.data(), n);
    add_squares_in_row_order(s2, v.data(), bits.data(), n);
    expect_same_bits(one_by_one(kept), RowOrderSums{s1, s2});
  }
}

}  // namespace
}  // namespace kestrel
