// The vote of row i weighs the candidates j = s .. i + 1 - P - Q (s = the window's first row)
// against the target, the last P rows. The sums run over the candidates in order, as the
// definition states, but the work per candidate is a few word operations:
//   - the column is packed into bitmaps, so a candidate's mismatching positions against the
//     target are one xor/or of two words (stretches up to 64 rows);
//   - the weight depends on the mismatch set alone, so it is computed once per distinct set and
//     kept in a small cache of fixed size (a direct table for P <= 12);
//   - a candidate's outcome depends only on the row it starts at, so it is computed once per
//     start row, for the whole column.
#include "kernels/binary_pattern_vote.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kernels/binary_distance.h"
#include "kernels/packed_bools.h"
#include "core/error.h"
#include "core/result.h"

namespace kestrel {
namespace {

constexpr double kE = 2.718281828459045;

std::string to_decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// Outcome of the candidate starting at row r: the mean of the Q rows from r + P (nulls left
// out; 0.5 when all are null), for every r = 0 .. last.
std::vector<double> candidate_outcomes(const PackedBools& rows, uint64_t p, uint64_t q, uint64_t last) {
  std::vector<double> out(static_cast<std::size_t>(last + 1));
  uint64_t valid = 0, trues = 0;
  auto count = [&](uint64_t row, int sign) {
    if (!rows.valid_at(row)) return;
    valid += static_cast<uint64_t>(sign);
    if (rows.true_at(row)) trues += static_cast<uint64_t>(sign);
  };
  for (uint64_t k = 0; k < q; ++k) count(p + k, 1);
  for (uint64_t r = 0; r <= last; ++r) {
    out[r] = valid == 0 ? 0.5 : static_cast<double>(trues) / static_cast<double>(valid);
    if (r < last && q > 0) {
      count(r + p, -1);
      count(r + p + q, 1);
    }
  }
  return out;
}

// Weights by mismatch set for stretches of up to 64 rows. Entries are only ever read back for
// the exact set they were computed for, so caching changes no bit of the result. A weight is a
// power of e, never negative, so -1 marks an entry not computed yet.
class WeightCache {
 public:
  WeightCache(const BinaryDistance& distance, double lambda, uint64_t p)
      : distance_(distance), lambda_(lambda), direct_(p <= kDirectBits),
        entries_(std::size_t{1} << (direct_ ? p : kHashBits)) {}

  double operator()(uint64_t mismatch) {
    if (direct_) {
      Entry& e = entries_[mismatch];
      if (e.weight < 0.0) e.weight = compute(mismatch);
      return e.weight;
    }
    Entry& e = entries_[(mismatch * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits)];
    if (e.weight < 0.0 || e.key != mismatch) e = Entry{mismatch, compute(mismatch)};
    return e.weight;
  }

 private:
  static constexpr uint64_t kDirectBits = 12;
  static constexpr unsigned kHashBits = 12;
  struct Entry {
    uint64_t key = 0;
    double weight = -1.0;
  };
  double compute(uint64_t mismatch) const { return vote_weight(lambda_, distance_(mismatch)); }

  const BinaryDistance& distance_;
  double lambda_;
  bool direct_;
  std::vector<Entry> entries_;
};

// Sums the candidates of one row, in order.
struct Vote {
  double total = 0.0;
  double weighted = 0.0;
  void add(double outcome, double w) {
    total += w;
    weighted += outcome * w;
  }
  double result() const { return total == 0.0 ? std::numeric_limits<double>::quiet_NaN() : weighted / total; }
};

}  // namespace

double vote_weight(double lambda, double d) { return std::pow(kE, -lambda * d); }

Column binary_pattern_vote(const BoolView& view, const PatternVoteParams& params, std::string name) {
  const uint64_t p = params.pattern_len, q = params.predict_n, lookup = params.lookup_len;
  // Computed wide: a sum that overflows 64 bits is still reported with its true value.
  const unsigned __int128 need = static_cast<unsigned __int128>(p) + q;
  if (lookup < need) {
    throw Error("lookup length: " + std::to_string(lookup) +
                " must be greater than pattern length + predict_n: " + to_decimal(need));
  }
  const uint64_t n = static_cast<uint64_t>(view.length);
  Float64Result out(view.length);
  if (n < need) {  // no row has a full window
    for (uint64_t i = 0; i < n; ++i) out.push_null();
    return out.finish(std::move(name));
  }

  const PackedBools rows(view);
  const BinaryDistance distance(params.alpha, p);
  const std::vector<double> outcome = candidate_outcomes(rows, p, q, n - p - q);

  // Row i: window rows first(i) .. i, target rows i + 1 - P .. i, candidates first(i) .. i + 1 - P - Q.
  auto first = [&](uint64_t i) { return i + 1 > lookup ? i + 1 - lookup : 0; };
  const uint64_t first_vote = p + q == 0 ? 0 : p + q - 1;
  for (uint64_t i = 0; i < first_vote; ++i) out.push_null();
  if (p <= 64) {
    const auto width = static_cast<unsigned>(p);
    WeightCache weight(distance, params.lambda, p);
    for (uint64_t i = first_vote; i < n; ++i) {
      const uint64_t target = i + 1 - p;
      const uint64_t tv = rows.valid(target, width), tt = rows.truth(target, width);
      Vote vote;
      for (uint64_t r = first(i), last = target - q; r <= last; ++r) {
        vote.add(outcome[r], weight(mismatch_bits(rows.valid(r, width), rows.truth(r, width), tv, tt)));
      }
      out.push(vote.result());  // NaN: no vote, a null
    }
  } else {
    // Long stretches: several words per stretch, and too many possible sets to cache.
    const std::size_t words = static_cast<std::size_t>((p + 63) / 64);
    std::vector<uint64_t> tv(words), tt(words), mismatch(words);
    auto width = [&](std::size_t w) { return static_cast<unsigned>(std::min<uint64_t>(64, p - 64 * w)); };
    for (uint64_t i = first_vote; i < n; ++i) {
      const uint64_t target = i + 1 - p;
      for (std::size_t w = 0; w < words; ++w) {
        tv[w] = rows.valid(target + 64 * w, width(w));
        tt[w] = rows.truth(target + 64 * w, width(w));
      }
      Vote vote;
      for (uint64_t r = first(i), last = target - q; r <= last; ++r) {
        for (std::size_t w = 0; w < words; ++w) {
          mismatch[w] = mismatch_bits(rows.valid(r + 64 * w, width(w)), rows.truth(r + 64 * w, width(w)), tv[w], tt[w]);
        }
        vote.add(outcome[r], vote_weight(params.lambda, distance(std::span<const uint64_t>(mismatch))));
      }
      out.push(vote.result());  // NaN: no vote, a null
    }
  }
  return out.finish(std::move(name));
}

}  // namespace kestrel
