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

}  // namespace
}  // namespace kestrel
