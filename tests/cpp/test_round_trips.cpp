// Round trips of a position column: the trips of hand-made paths, and the same trips whatever the
// layout of the columns (chunks, nulls, NaN positions around the blocks the walk skips).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "src/adapters.h"
#include "strategy/round_trips.h"
#include "tests/cpp/columns.h"

namespace kestrel {
namespace {

using Opt = std::optional<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One trip as the struct chunk holds it; a null number reads as NaN, a null time as nullopt.
struct TripRow {
  std::optional<int64_t> entry_time, exit_time;
  std::string direction;
  double max_size, entry_price, exit_price, pnl, ret;
  int64_t rows_held;
  bool open;
};

bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool operator==(const TripRow& a, const TripRow& b) {
  return a.entry_time == b.entry_time && a.exit_time == b.exit_time && a.direction == b.direction &&
         same_number(a.max_size, b.max_size) && same_number(a.entry_price, b.entry_price) &&
         same_number(a.exit_price, b.exit_price) && same_number(a.pnl, b.pnl) && same_number(a.ret, b.ret) &&
         a.rows_held == b.rows_held && a.open == b.open;
}

std::ostream& operator<<(std::ostream& out, const TripRow& t) {
  const auto time = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
  return out << "{" << time(t.entry_time) << ", " << time(t.exit_time) << ", " << t.direction << ", " << t.max_size
             << ", " << t.entry_price << ", " << t.exit_price << ", " << t.pnl << ", " << t.ret << ", " << t.rows_held
             << ", " << (t.open ? "open" : "closed") << "}";
}

std::vector<TripRow> read_trips(const Column& column) {
  EXPECT_EQ(column.type, round_trip_struct_type());
  EXPECT_EQ(column.chunks.size(), 1u);
  const ArrowArray& a = column.chunks.at(0)->get();
  const auto valid = [](const ArrowArray& child, int64_t i) {
    return child.null_count == 0 || get_bit(static_cast<const uint8_t*>(child.buffers[0]), i);
  };
  const auto time = [&](int k, int64_t i) -> std::optional<int64_t> {
    const ArrowArray& child = *a.children[k];
    if (!valid(child, i)) return std::nullopt;
    return static_cast<const int64_t*>(child.buffers[1])[i];
  };
  const auto number = [&](int k, int64_t i) {
    const ArrowArray& child = *a.children[k];
    return valid(child, i) ? static_cast<const double*>(child.buffers[1])[i] : kNaN;
  };
  std::vector<TripRow> out;
  for (int64_t i = 0; i < a.length; ++i) {
    const char* view = static_cast<const char*>(a.children[2]->buffers[1]) + 16 * i;
    int32_t length = 0;
    std::memcpy(&length, view, sizeof(length));
    EXPECT_TRUE(valid(*a.children[8], i) && valid(*a.children[9], i));
    const bool open = get_bit(static_cast<const uint8_t*>(a.children[9]->buffers[1]), i);
    out.push_back(TripRow{time(0, i), time(1, i), std::string(view + 4, static_cast<std::size_t>(length)),
                          number(3, i), number(4, i), number(5, i), number(6, i), number(7, i),
                          static_cast<const int64_t*>(a.children[8]->buffers[1])[i], open});
  }
  return out;
}

// Times are 100 * row, prices given per row.
std::vector<TripRow> trips_of(const std::vector<Opt>& pos, const std::vector<Opt>& price, double multiplier = 1.0,
                              std::vector<std::size_t> cuts = {}) {
  std::vector<std::optional<int64_t>> t;
  for (std::size_t i = 0; i < pos.size(); ++i) t.push_back(static_cast<int64_t>(100 * i));
  const Column p = test::f64(pos, cuts), px = test::f64(price, cuts), tt = test::times_ns(t, cuts);
  return read_trips(round_trips(read_float64(p), read_float64(px), read_datetime_ns(tt), multiplier));
}

TEST(RoundTrips, HandMadePaths) {
  const Opt null;
  const double kHuge = 0x1p1015;  // times a price above 512, past the largest double
  struct Case {
    const char* what;
    std::vector<Opt> pos, price;
    double multiplier;
    std::vector<TripRow> trips;
  };
  const Case cases[] = {
      // Scale in at 10 and 14 (entry 12), scale out at 16 and 20 (exit 18): 2 * 6 points * 5.
      {"scale in, scale out",
       {0, 1, 2, 2, 1, 0},
       {9, 10, 14, 15, 16, 20},
       5.0,
       {{100, 500, "long", 2, 12, 18, 60, 60.0 / (12 * 2 * 5), 4, false}}},
      // 2 -> -1 closes the long (2 at 14) and opens a short (1 at 14); the short is open at the
      // end, marked at the last row's price.
      {"reversal, then open at the end",
       {1, 1, 2, -1, -1},
       {10, 11, 12, 14, 13},
       1.0,
       {{0, 300, "long", 2, 11, 14, 6, 6.0 / 22, 3, false},
        {300, std::nullopt, "short", 1, 14, kNaN, 1, 1.0 / 14, 1, true}}},
      // A null or NaN position holds the position before it; the first valid one opens a trip.
      {"null and NaN positions hold",
       {null, -2, kNaN, null, -2, 0, kNaN},
       {1, 5, 99, 99, 99, 3, 99},
       1.0,
       {{100, 500, "short", 2, 5, 3, 4, 0.4, 4, false}}},
      // A null price at a growing fill leaves the entry price, pnl and return unknown, and the
      // exit price known; a NaN price at the last row leaves an open trip's pnl unknown.
      {"prices missing at a fill and at the mark",
       {0, 1, 2, 0, -1, -1},
       {1, 2, kNaN, 4, 5, kNaN},
       1.0,
       {{100, 300, "long", 2, kNaN, 4, kNaN, kNaN, 2, false},
        {400, std::nullopt, "short", 1, 5, kNaN, kNaN, kNaN, 1, true}}},
      // A trip that grows again after shrinking: 3 bought (at 10, 10, 16: entry 12), 3 sold.
      {"in, out, in again",
       {0, 2, 1, 2, 0},
       {10, 10, 13, 16, 15},
       1.0,
       {{100, 400, "long", 2, 12, 43.0 / 3, 7, 7.0 / 24, 3, false}}},
      {"never leaves flat", {0, 0, -0.0, null, kNaN, 0}, {1, 2, 3, 4, 5, 6}, 1.0, {}},
      // Sizes whose value (size * price) overflows while the prices and the gain are finite: the
      // gain is that of the values without a top to the doubles' range (exact here).
      {"a size too large for its value: long",
       {0, kHuge, kHuge, 0},
       {1, 1024, 1030, 1028},
       1.0,
       {{100, 300, "long", kHuge, 1024, 1028, 4 * kHuge, 1.0 / 256, 2, false}}},
      // Entry 1028 over two fills (their values overflow apart and together), marked at 1040.
      {"a size too large for its value: short, open at the end",
       {0, -kHuge, -2 * kHuge, -2 * kHuge},
       {1, 1024, 1032, 1040},
       1.0,
       {{100, std::nullopt, "short", 2 * kHuge, 1028, kNaN, -24 * kHuge, -3.0 / 257, 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trips_of(c.pos, c.price, c.multiplier), c.trips);
    // The same rows cut into chunks, one of them a single row.
    EXPECT_EQ(trips_of(c.pos, c.price, c.multiplier, {1, 2}), c.trips);
  }
}

// A long position path with runs, NaN and null rows, read three ways: one chunk without nulls
// (the walk skips blocks of 16 equal rows), one chunk with a null (every row read), and many
// small chunks. The trips must agree, and their pnl must add up to the profit of the held
// position row by row.
TEST(RoundTrips, SameTripsWhateverTheLayout) {
  std::mt19937_64 rng(24);
  const std::vector<double> levels = {-2, -1, 0, 0, 1, 3, kNaN};
  std::vector<Opt> pos, price;
  double level = 0, px = 100;
  for (int i = 0; i < 6000; ++i) {
    if (rng() % 23 == 0) level = levels[rng() % levels.size()];
    // NaN rows of their own too, some right before a block's first row.
    pos.push_back(rng() % 97 == 0 ? kNaN : level);
    px += static_cast<double>(static_cast<int>(rng() % 5) - 2);
    price.push_back(px);
  }
  pos.back() = 1.0;  // the last trip stays open

  const std::vector<TripRow> plain = trips_of(pos, price);
  ASSERT_GT(plain.size(), 50u);
  EXPECT_TRUE(plain.back().open);

  std::vector<Opt> with_null = pos;
  with_null.insert(with_null.begin(), std::nullopt);
  std::vector<Opt> shifted_price = price;
  shifted_price.insert(shifted_price.begin(), 100.0);
  std::vector<TripRow> read_every_row = trips_of(with_null, shifted_price);
  for (TripRow& t : read_every_row) {  // one row earlier on every count
    *t.entry_time -= 100;
    if (t.exit_time) *t.exit_time -= 100;
  }
  EXPECT_EQ(read_every_row, plain);
  EXPECT_EQ(trips_of(pos, price, 1.0, {15, 1, 16, 17, 33, 2, 1000}), plain);

  // Integer prices and sizes: the sums are exact.
  double profit = 0, held = 0, pnl = 0;
  for (std::size_t i = 1; i < pos.size(); ++i) {
    if (!std::isnan(*pos[i - 1])) held = *pos[i - 1];
    profit += held * (*price[i] - *price[i - 1]);
  }
  for (const TripRow& t : plain) pnl += t.pnl;
  EXPECT_EQ(pnl, profit);
}

// Every buffer of two round-trip lists, byte for byte: the same trips bit for bit, nulls, -0.0
// and NaN payloads included.
void expect_same_bytes(const Column& got, const Column& want) {
  ASSERT_EQ(got.chunks.size(), 1u);
  ASSERT_EQ(want.chunks.size(), 1u);
  const ArrowArray& g = got.chunks[0]->get();
  const ArrowArray& w = want.chunks[0]->get();
  ASSERT_EQ(g.length, w.length);
  ASSERT_EQ(g.n_children, w.n_children);
  const auto rows = static_cast<std::size_t>(g.length);
  const std::size_t bit_bytes = (rows + 7) / 8;
  for (int64_t f = 0; f < g.n_children; ++f) {
    const ArrowArray& gc = *g.children[f];
    const ArrowArray& wc = *w.children[f];
    EXPECT_EQ(gc.null_count, wc.null_count) << "field " << f;
    // The direction is views of 16 bytes, the open flag bits, the rest 8 bytes a row.
    const std::size_t value_bytes = f == 2 ? rows * 16 : f == 9 ? bit_bytes : rows * 8;
    const std::size_t bytes[2] = {bit_bytes, value_bytes};
    for (int b = 0; b < 2; ++b) {
      ASSERT_EQ(gc.buffers[b] == nullptr, wc.buffers[b] == nullptr) << "field " << f << " buffer " << b;
      if (gc.buffers[b] == nullptr || bytes[b] == 0) continue;
      EXPECT_EQ(std::memcmp(gc.buffers[b], wc.buffers[b], bytes[b]), 0) << "field " << f << " buffer " << b;
    }
  }
}

// The trips found in two halves meeting at every row, against one walk, bit for bit: the trip
// open at the halfway row goes on into the second half (closing there, reversing there, or open
// to the end), and the second half starts from the position held before it, behind nulls, NaN
// rows and chunk boundaries.
TEST(RoundTrips, HalvesMeetingAtAnyRowGiveTheTripsOfOneWalk) {
  const Opt null;
  struct Case {
    const char* what;
    std::vector<Opt> pos, price;
  };
  const Case cases[] = {
      {"scale in and out across the middle",
       {0, 1, 2, 3, 3, 2, 1, 2, 0, 0},
       {10, 10.5, 11.25, 12.1, 13, 12.7, 12.2, 11.9, 12.3, 12}},
      {"reversals on neighbouring rows",
       {1, -1, 2, -2, 0, 3, -0.5, -0.5, 0.5, 0},
       {7, 7.3, 7.1, 6.9, 7.7, 8.1, 8.3, 8.2, 8.0, 7.9}},
      {"a trip open from the first row to the end, changing size",
       {-1, -2, -2, -3, -1, -1, -4, -4, -2, -2},
       {50, 49.5, 49.25, 48, 48.5, 49, 47.3, 47, 46.9, 46.1}},
      {"nulls and NaN positions around any middle",
       {null, 2, null, kNaN, 2, null, 1, kNaN, null, -1, null, 0},
       {3, 3.1, 3.3, 3.2, 3.4, 3.5, 3.6, 3.3, 3.1, 3.7, 3.9, 4.1}},
      {"null and NaN prices at fills and at the mark",
       {0, 1, 2, 1, 2, 2, -1, -1, -2, -2},
       {10, kNaN, 11, null, 12, 13, kNaN, 14, 15, kNaN}},
      {"-0.0 beside 0.0, and flat second halves",
       {0, -0.0, 1, -0.0, 0, 0, 2, 2, -0.0, null},
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"nothing but nulls before the last row", {null, null, null, null, kNaN, 3}, {1, 2, 3, 4, 5, 6}},
      {"never leaves flat", {0, null, kNaN, -0.0, 0}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<int64_t>(c.pos.size());
    std::vector<std::optional<int64_t>> t;
    for (int64_t i = 0; i < n; ++i) t.push_back(i == 3 ? std::nullopt : std::optional<int64_t>(100 * i));
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{1, 2}}) {
      const Column p = test::f64(c.pos, cuts), px = test::f64(c.price, cuts), tt = test::times_ns(t, cuts);
      const Column one = round_trips(read_float64(p), read_float64(px), read_datetime_ns(tt), 2.5, n);
      for (int64_t mid = 0; mid <= n; ++mid) {
        SCOPED_TRACE("halves meeting at row " + std::to_string(mid) + ", " + std::to_string(cuts.size()) + " cuts");
        expect_same_bytes(round_trips(read_float64(p), read_float64(px), read_datetime_ns(tt), 2.5, mid), one);
      }
    }
  }
}

// A long path (runs of 16-row blocks without a change, NaN rows, nulls, many chunks) split at
// rows inside and on the edges of those runs: the same trips as one walk.
TEST(RoundTrips, HalvesOfALongPathGiveTheTripsOfOneWalk) {
  std::mt19937_64 rng(7);
  const std::vector<double> levels = {-3, -1.5, -0.0, 0, 0.5, 1, 2};
  std::vector<Opt> pos, price;
  std::vector<std::optional<int64_t>> t;
  double level = 0, px = 1000;
  for (int i = 0; i < 5000; ++i) {
    if (rng() % 13 == 0) level = levels[rng() % levels.size()];
    const uint64_t r = rng() % 200;
    pos.push_back(r == 0 ? Opt() : r == 1 ? Opt(kNaN) : Opt(level));
    px *= 1.0 + 1e-3 * (static_cast<double>(rng() % 2001) / 1000.0 - 1.0);
    price.push_back(rng() % 150 == 0 ? kNaN : px);
    t.push_back(rng() % 300 == 0 ? std::nullopt : std::optional<int64_t>(60 * i));
  }
  // Also one layout without nulls in the position, where the walk skips whole blocks.
  std::vector<Opt> no_nulls = pos;
  for (Opt& v : no_nulls) v = v.value_or(kNaN);
  for (const std::vector<Opt>* path : {&pos, &no_nulls}) {
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, std::vector<std::size_t>{999, 1, 1700}}) {
      const Column p = test::f64(*path, cuts), px_col = test::f64(price, cuts), tt = test::times_ns(t, cuts);
      const auto trips_at = [&](int64_t mid) {
        return round_trips(read_float64(p), read_float64(px_col), read_datetime_ns(tt), 3.0, mid);
      };
      const Column one = trips_at(5000);
      ASSERT_GT(one.chunks.at(0)->get().length, 100);
      for (int64_t mid : {1, 15, 16, 17, 999, 1000, 1001, 2500, 2511, 4096, 4999}) {
        SCOPED_TRACE("halves meeting at row " + std::to_string(mid));
        expect_same_bytes(trips_at(mid), one);
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
