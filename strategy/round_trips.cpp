#include "strategy/round_trips.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.h"
#include "core/result.h"
#include "strategy/change_rows.h"
#include "strategy/equity/rows.h"

namespace kestrel {

DataType round_trip_struct_type() {
  return struct_type({Field{"entry_time", datetime_ns_type()}, Field{"exit_time", datetime_ns_type()},
                      Field{"direction", string_view_type()}, Field{"max_size", float64_type()},
                      Field{"entry_price", float64_type()}, Field{"exit_price", float64_type()},
                      Field{"pnl", float64_type()}, Field{"return", float64_type()},
                      Field{"rows_held", int64_type()}, Field{"open", boolean_type()}});
}

namespace {

inline int sign_of(double x) { return static_cast<int>(x > 0.0) - static_cast<int>(x < 0.0); }

// Whether any of the rows [from, to) is NaN.
inline bool any_nan(const double* values, int64_t from, int64_t to) {
  bool nan = false;
  int64_t k = from;
#if defined(__SSE2__)
  __m128d unordered = _mm_setzero_pd();
  for (; k + 2 <= to; k += 2) {
    const __m128d pair = _mm_loadu_pd(values + k);
    unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(pair, pair));
  }
  nan = _mm_movemask_pd(unordered) != 0;
#endif
  for (; k < to; ++k) nan = nan | std::isnan(values[k]);
  return nan;
}

// Calls on_move(row, value, held) for each row of [from, to) where the position moves away from
// the one held before it, `held` at first (the position carried over from the rows before
// `from`: flat for the first row). A null or NaN position is skipped and the held one holds;
// -0.0 and 0.0 are the same position.
template <class OnMove>
void for_each_move(int64_t from, int64_t to, double held, const NumericView<double>& position, OnMove&& on_move) {
  for_each_position_run(position, from, to, [&](const PositionRun& r) {
    const int64_t first = r.first, run = r.length;
    const double* values = r.values;
    double last = held;  // a local, out of the reach of the caller's writes
    const auto step = [&](int64_t k) {
      const double value = values[k];
      if (std::isnan(value)) return;
      if ((value > last) | (value < last)) on_move(first + k, value, last);
      last = value;
    };
    if (!r.has_nulls()) {
      // Without nulls, a block of rows without NaN (nor one just before it) starts from
      // the position of the row before it, which is the one held: a block without a
      // difference between neighbours is skipped whole, and in one with differences each
      // differing row moves against the row before it (a NaN never equals its neighbour, so
      // it is looked for only there). The moving rows are taken from the bits of the
      // differences, not by a test per row: moves are rare next to rows, and a test per row
      // would be mispredicted at each.
      step(0);
      int64_t k = 1;
      for (; k + kCompareRows <= run; k += kCompareRows) {
        unsigned moved = block_changes<NanChange::kChanged>(values, k);
        if (moved == 0) continue;
        if (any_nan(values, k - 1, k + kCompareRows)) {
          for (int64_t j = k; j < k + kCompareRows; ++j) step(j);
          continue;
        }
        do {
          const int64_t j = k + std::countr_zero(moved);
          on_move(first + j, values[j], values[j - 1]);
          moved &= moved - 1;
        } while (moved != 0);
        last = values[k + kCompareRows - 1];
      }
      for (; k < run; ++k) step(k);
    } else {
      for (int64_t k = 0; k < run; ++k) {
        if (r.valid(k)) step(k);
      }
    }
    held = last;
  });
}

// A row where the position moves, and the position it moves to: 16 bytes a move.
struct Move {
  int64_t row;
  double value;
};

// The moves of one half of the rows, and how many trips open in them.
struct MoveHalf {
  ChangeList<Move> moves;
  int64_t trips = 0;
};

// The time and price of a moving row.
struct Fill {
  int64_t time;
  bool has_time;
  double price;  // NaN when the row's price is null
};

Fill fill_at(const RowCells<1>& cells, int64_t row) {
  // Times stay integers: nanoseconds since the epoch do not fit a double exactly.
  return Fill{cells.time_at(row), cells.has_time(row), cells.price_at(0, row)};
}

// x where it is positive, else 0 (std::max compiles to a branch).
inline double positive_part(double x) { return pick(x > 0.0, x, 0.0); }

// Powers of two that scale a value down out of overflow and back: exact both ways for any size a
// position has (from 2^-510 up), so a sum of scaled products has the roundings of the unscaled one.
constexpr double kScaleDown = 0x1p-512;
constexpr double kScaleUp = 0x1p512;

// The fills on one side of a trip (those that grow it, or those that shrink it): their size and
// value, and the lowest and highest price among them. When these are equal, that price is the
// side's price exactly (a sum of products divided back need not round to it). A fill of size 0
// (a move on the other side) changes nothing, whatever its price. `scaled` is the value at
// kScaleDown of its size: a size near the top of the doubles times a price overflows the value,
// while the prices and the gain between them are finite.
struct FillSide {
  double size = 0.0;
  double value = 0.0;
  double scaled = 0.0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();

  void add(double q, double price) {
    const bool filled = q > 0.0;
    size += q;
    value += pick(filled, q * price, 0.0);
    scaled += pick(filled, (q * kScaleDown) * price, 0.0);
    // A NaN price compares false and is left out of both; the value is NaN then. (Both tests
    // are taken, `&` not `&&`: a short circuit is a branch, mispredicted at about every fill.)
    low = pick(filled & (price < low), price, low);
    high = pick(filled & (price > high), price, high);
  }

  // NaN without fills, or when a fill's price was NaN (the value is then NaN).
  double price() const {
    const double average = std::isfinite(value) ? value / size : (scaled / size) * kScaleUp;
    return pick(low == high && !std::isnan(value), low, average);
  }
};

// One round trip while it is built.
struct Trip {
  int64_t entry_row = 0;
  int64_t entry_time = 0;
  bool has_entry_time = false;
  int direction = 0;  // 1 long, -1 short
  double max_size = 0.0;
  FillSide grow, shrink;
};

// The children of a round-trip list, allocated once for `rows` trips. Trips are written in order,
// by writers of consecutive ranges that may run on different threads (range). Each trip is a few
// plain stores into buffers held by pointer (no per-field bookkeeping): the Float64 fields take
// raw values, a NaN becoming a null when the list is finished.
class TripColumns {
 public:
  TripColumns(int64_t rows, double multiplier)
      : rows_(rows),
        multiplier_(multiplier),
        entry_time_(Buffer::uninitialized(bytes_of(rows, 8))),
        exit_time_(Buffer::uninitialized(bytes_of(rows, 8))),
        entry_valid_(bits_of(rows)),
        exit_valid_(bits_of(rows)),
        directions_(rows),
        rows_held_(Buffer::uninitialized(bytes_of(rows, 8))),
        open_(bits_of(rows)),
        max_size_(rows),
        entry_price_(rows),
        exit_price_(rows),
        pnl_(rows),
        return_(rows),
        numbers_{max_size_.slots(rows), entry_price_.slots(rows), exit_price_.slots(rows), pnl_.slots(rows),
                 return_.slots(rows)} {}

  // Writes trips from `first` on, in order, until the next range's first trip or the last.
  class Writer {
   public:
    // A trip that closed on `row` (its last shrinking fill already added).
    void closed(const Trip& t, int64_t row, const Fill& exit) {
      push(t, t.shrink, exit.has_time, exit.time, t.shrink.price(), row, false);
    }

    // The trip still open after the last row, whose price marks it: the mark is what closing the
    // position there would fill.
    void still_open(const Trip& t, int64_t last_row, double last_price, double held) {
      FillSide closing = t.shrink;
      closing.add(std::fabs(held), last_price);
      push(t, closing, false, 0, std::numeric_limits<double>::quiet_NaN(), last_row, true);
    }

   private:
    friend class TripColumns;
    Writer(TripColumns& c, int64_t first)
        : entry_time_(c.entry_time_.as<int64_t>()),
          exit_time_(c.exit_time_.as<int64_t>()),
          rows_held_(c.rows_held_.as<int64_t>()),
          views_(c.directions_.views()),
          bits_({c.entry_valid_.as<uint64_t>(), c.exit_valid_.as<uint64_t>(), c.open_.as<uint64_t>()}, first),
          numbers_{c.numbers_[0], c.numbers_[1], c.numbers_[2], c.numbers_[3], c.numbers_[4]},
          multiplier_(c.multiplier_) {}

    // `closing`: the shrinking fills (and, for an open trip, the mark).
    void push(const Trip& t, const FillSide& closing, bool has_exit_time, int64_t exit_time, double exit_price,
              int64_t exit_row, bool open) {
      const int64_t k = bits_.row();
      const double entry_price = t.grow.price();
      // Negated for a short by the sign (exact: -(a - b) is b - a bit for bit).
      const double direction = static_cast<double>(t.direction);
      const double points = (closing.value - t.grow.value) * direction;
      double pnl = points * multiplier_;
      const double denominator = entry_price * t.max_size * multiplier_;
      double ret = pnl / denominator;
      if (!std::isfinite(pnl) || !std::isfinite(denominator)) [[unlikely]] {
        // A value or the denominator overflowed (or a price is NaN or infinite). The gain is then
        // taken at kScaleDown of its size and scaled back, so that it is finite when it is: as
        // size * (exit - entry) when each side filled the same size at one price (one rounding,
        // where the difference of two overflowing values would carry theirs), else as the
        // difference of the scaled values (the roundings the values would have without a top to
        // the doubles' range). A NaN or infinite price leaves it NaN or infinite as before.
        const bool one_price = t.grow.low == t.grow.high && closing.low == closing.high &&
                               t.grow.size == closing.size && !std::isnan(t.grow.scaled) &&
                               !std::isnan(closing.scaled);
        const double scaled_points =
            one_price ? (t.grow.size * kScaleDown) * (closing.low - t.grow.low) * direction
                      : (closing.scaled - t.grow.scaled) * direction;
        if (!std::isfinite(pnl)) pnl = (scaled_points * multiplier_) * kScaleUp;
        ret = (scaled_points * multiplier_) / (entry_price * (t.max_size * kScaleDown) * multiplier_);
      }
      entry_time_[k] = t.entry_time;
      exit_time_[k] = exit_time;
      LabelBuilder::put(views_, k, kDirections, static_cast<std::size_t>((t.direction + 1) >> 1));
      numbers_[0][k] = t.max_size;
      numbers_[1][k] = entry_price;
      numbers_[2][k] = exit_price;
      numbers_[3][k] = pnl;
      numbers_[4][k] = ret;
      rows_held_[k] = exit_row - t.entry_row;
      bits_.push({t.has_entry_time, has_exit_time, open});
    }

    int64_t* entry_time_;
    int64_t* exit_time_;
    int64_t* rows_held_;
    uint8_t* views_;
    RangeBits<3> bits_;  // entry time valid, exit time valid, open
    double* numbers_[5];
    double multiplier_;
  };

  Writer range(int64_t first) { return Writer(*this, first); }

  // Takes back a writer that wrote every trip up to `end`, once every writer has ended.
  void take(Writer& w, int64_t end) {
    ensure(w.bits_.row() == end, "round-trip range finished before every trip was written");
    w.bits_.finish();
    entry_nulls_ += w.bits_.clear(0);
    exit_nulls_ += w.bits_.clear(1);
    taken_ = end;
  }

  Column finish() {
    ensure(taken_ == rows_, "round-trip list finished before every trip was written");
    const auto plain = [&](Buffer validity, Buffer values, int64_t nulls) {
      std::vector<Buffer> buffers;
      buffers.push_back(std::move(validity));  // an empty buffer: no nulls
      buffers.push_back(std::move(values));
      return make_array(rows_, nulls, std::move(buffers));
    };
    std::vector<OwnedArray> children;
    children.reserve(10);
    children.push_back(plain(std::move(entry_valid_), std::move(entry_time_), entry_nulls_));
    children.push_back(plain(std::move(exit_valid_), std::move(exit_time_), exit_nulls_));
    children.push_back(directions_.finish_array());
    for (Float64Result* numbers : {&max_size_, &entry_price_, &exit_price_, &pnl_, &return_}) {
      numbers->commit(rows_);
      children.push_back(numbers->finish_array());
    }
    children.push_back(plain(Buffer(), std::move(rows_held_), 0));
    children.push_back(plain(Buffer(), std::move(open_), 0));
    std::vector<Buffer> validity;
    validity.emplace_back();  // no struct-level nulls
    return single_chunk_column("round_trip", round_trip_struct_type(),
                               make_array(rows_, 0, std::move(validity), std::move(children)));
  }

 private:
  static std::size_t bytes_of(int64_t rows, std::size_t width) { return static_cast<std::size_t>(rows) * width; }
  static std::size_t bits_of(int64_t rows) { return static_cast<std::size_t>((rows + 63) / 64) * 8; }

  // The directions' labels, indexed by (direction + 1) / 2 for a direction of -1 or 1.
  static constexpr LabelSet<2> kDirections{{"short", "long"}};

  int64_t rows_;
  int64_t taken_ = 0;
  double multiplier_;
  Buffer entry_time_, exit_time_, entry_valid_, exit_valid_;
  LabelBuilder directions_;
  Buffer rows_held_, open_;
  int64_t entry_nulls_ = 0, exit_nulls_ = 0;
  Float64Result max_size_, entry_price_, exit_price_, pnl_, return_;
  double* numbers_[5];  // their rows, in the order above
};

// The fill walk over the moves, in row order: every move is a fill of the open trip at its row's
// price, and leaving flat or changing side closes one trip and opens the next.
class TripWalk {
 public:
  // From the position `held` carried over from the rows before. `owned`: whether the trip open
  // at the start (if any) is this walk's to write; a walk starting in the middle of a trip that
  // an earlier walk writes only follows its side until it closes.
  TripWalk(double held, bool owned) : held_(held), from_(sign_of(held)), owned_(owned) {}

  bool open() const { return from_ != 0; }
  int side() const { return from_; }

  // Returns whether the move closed the trip open before it (writing it when owned).
  bool step(const Move& m, const Fill& fill, TripColumns::Writer& out) {
    const int to = sign_of(m.value);
    const double size = std::fabs(m.value), before = std::fabs(held_);
    // On the same side the position grows or shrinks by the difference; otherwise (flat, or
    // reversed) the whole old position closes and the whole new one opens.
    const bool same = to == from_;
    const bool closes = !same && from_ != 0;
    trip_.shrink.add(pick(same, positive_part(before - size), before), fill.price);
    if (!same) {
      if (closes && owned_) out.closed(trip_, m.row, fill);
      trip_ = Trip{};
      trip_.entry_row = m.row;
      trip_.entry_time = fill.time;
      trip_.has_entry_time = fill.has_time;
      trip_.direction = to;  // 0 while flat: no trip is open
      owned_ = true;
    }
    trip_.grow.add(pick(same, positive_part(size - before), size), fill.price);
    trip_.max_size = pick(size > trip_.max_size, size, trip_.max_size);
    held_ = m.value;
    from_ = to;
    return closes;
  }

  // The trip still open after the last row `last`, when it is this walk's.
  void finish(int64_t last, RowStretches<1>& stretches, TripColumns::Writer& out) {
    if (open() && owned_) out.still_open(trip_, last, stretches.at(last).price_at(0, last), held_);
  }

 private:
  Trip trip_;
  double held_;
  int from_;  // the side of the held position
  bool owned_;
};

// Steps `walk` through moves [first, last) of `moves`, reading their rows' times and prices in
// place.
void walk_moves(TripWalk& walk, const ChangeList<Move>& moves, int64_t first, int64_t last,
                RowStretches<1>& stretches, TripColumns::Writer& out) {
  // Far enough ahead to cover a read from memory at a few nanoseconds a move.
  for_each_in_stretches<64>(
      stretches, first, last, [&](int64_t i, int64_t end) { return moves.run(i, end); },
      [&](const RowCells<1>& cells, const Move& m) { walk.step(m, fill_at(cells, m.row), out); });
}

}  // namespace

// One pass over the position finds its moves and counts the trips; the result is then allocated
// at its final size and filled from the moving rows, reading only their times and prices. In two
// halves, both passes run on each half at once: the second half's moves are found from the
// position held at its first row (the last valid one before it), and each half writes the trips
// that open in it, the first following its last trip into the second half until it closes. That
// trip's fills are added by the same walk in the same order as in one walk, so the halves give
// the same trips bit for bit.
Column round_trips(const NumericView<double>& position, const NumericView<double>& price,
                   const NumericView<int64_t>& time, double multiplier, int64_t mid) {
  const int64_t n = std::min(position.length, std::min(price.length, time.length));
  const int parts = mid > 0 && mid < n ? 2 : 1;
  if (parts == 1) mid = n;
  // The position held at the second half's first row; a null or NaN position holds none.
  const double held_mid =
      parts == 2 ? last_position_before(position, mid, [](double v) { return !std::isnan(v); }, 0.0) : 0.0;
  MoveHalf halves[2];
  parallel_for(parts, [&](int64_t k) {
    MoveHalf& half = halves[k];
    const auto on_move = [&half](int64_t row, double value, double held) {
      half.moves.push(Move{row, value});
      const int to = sign_of(value);
      // Leaving flat or changing side opens a trip: the same test as the fill walk's, by flags
      // rather than branches.
      half.trips += static_cast<int64_t>((to != 0) & (to != sign_of(held)));
    };
    if (k == 0) {
      for_each_move(0, mid, 0.0, position, on_move);
    } else {
      for_each_move(mid, n, held_mid, position, on_move);
    }
  });

  const int64_t in_first = halves[0].trips;
  TripColumns out(in_first + halves[1].trips, multiplier);
  TripColumns::Writer writers[2] = {out.range(0), out.range(in_first)};
  const ChangeList<Move>& first = halves[0].moves;
  const ChangeList<Move>& second = halves[1].moves;
  parallel_for(parts, [&](int64_t k) {
    RowStretches<1> stretches(time, {&price});
    // A local copy, whose fields no store into the result can alias, stays in registers.
    TripColumns::Writer w = writers[k];
    if (k == 0) {
      TripWalk walk(0.0, true);
      walk_moves(walk, first, 0, first.size(), stretches, w);
      // The trip open at the halfway row is this half's: its fills go on into the second half
      // until one closes it.
      bool open = walk.open();
      for (int64_t i = 0; open && i < second.size(); ++i) {
        open = !walk.step(second[i], fill_at(stretches.at(second[i].row), second[i].row), w);
      }
      if (open) walk.finish(n - 1, stretches, w);
    } else {
      TripWalk walk(held_mid, sign_of(held_mid) == 0);
      // The moves of the first half's open trip on its own side are that half's to fill: skipped
      // here without reading their prices (the walk would only follow them).
      int64_t i = 0;
      while (walk.open() && i < second.size() && sign_of(second[i].value) == walk.side()) ++i;
      walk_moves(walk, second, i, second.size(), stretches, w);
      walk.finish(n - 1, stretches, w);
    }
    writers[k] = w;
  });
  out.take(writers[0], in_first);
  if (parts == 2) out.take(writers[1], in_first + halves[1].trips);
  return out.finish();
}

Column round_trips(const NumericView<double>& position, const NumericView<double>& price,
                   const NumericView<int64_t>& time, double multiplier) {
  const int64_t n = std::min(position.length, std::min(price.length, time.length));
  return round_trips(position, price, time, multiplier, halfway_row(n));
}

}  // namespace kestrel
