#include "strategy/round_trips.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether a row of [from, to) differs from the row before it (from >= 1), a NaN on either side
// counting as a difference. Two rows per instruction where the machine has them (the compiler
// does not vectorise the scalar form by itself).
bool any_difference(const double* values, int64_t from, int64_t to) {
  int64_t j = from;
#if defined(__SSE2__)
  __m128d differs = _mm_setzero_pd();
  for (; j + 2 <= to; j += 2) {
    // Not equal, or unordered: true where either side is NaN.
    differs = _mm_or_pd(differs, _mm_cmpneq_pd(_mm_loadu_pd(values + j), _mm_loadu_pd(values + j - 1)));
  }
  if (_mm_movemask_pd(differs) != 0) return true;
#endif
  for (; j < to; ++j) {
    if (values[j] != values[j - 1]) return true;
  }
  return false;
}

// Calls on_move(row, value, held) for each row of the first n where the position moves away from
// the one held before it, which starts flat. A null or NaN position is skipped and the held one
// holds; -0.0 and 0.0 are the same position.
template <class OnMove>
void for_each_move(int64_t n, const NumericView<double>& position, OnMove&& on_move) {
  ChunkCursor<PrimitiveChunk<double>> pos_rows(position.chunks);
  double held = 0.0;
  equity::for_each_run(
      n,
      [&](int64_t first, int64_t run) {
        const PrimitiveChunk<double>& v = pos_rows.chunk();
        const double* values = v.values + pos_rows.start();
        double last = held;  // a local, out of the reach of the caller's writes
        const auto step = [&](int64_t k) {
          const double value = values[k];
          if (std::isnan(value)) return;
          if ((value > last) | (value < last)) on_move(first + k, value, last);
          last = value;
        };
        if (v.validity == nullptr) {
          // Without nulls, a block of 16 rows that holds no NaN (nor one just before it) and no
          // difference between neighbours holds the position of the row before it, which is the
          // one held: it is skipped whole. Moves are rare next to rows.
          step(0);
          int64_t k = 1;
          for (; k + 16 <= run; k += 16) {
            if (!any_difference(values, k, k + 16)) continue;
            for (int64_t j = k; j < k + 16; ++j) step(j);
          }
          for (; k < run; ++k) step(k);
        } else {
          const int64_t vs = pos_rows.start();
          for (int64_t k = 0; k < run; ++k) {
            if (v.valid(vs + k)) step(k);
          }
        }
        held = last;
      },
      pos_rows);
}

// A row where the position moves, and the position it moves to: 16 bytes a move.
struct Move {
  int64_t row;
  double value;
};

// The time and the price of a row, read in place, for rows asked in increasing order.
class FillReader {
 public:
  FillReader(const NumericView<double>& price, const NumericView<int64_t>& time)
      : time_(time.chunks), price_(price.chunks) {}

  struct Fill {
    int64_t time;
    bool has_time;
    double price;  // NaN when the row's price is null
  };

  Fill at(int64_t row) {
    // Times stay integers: nanoseconds since the epoch do not fit a double exactly.
    const auto [t, j] = time_.at(row);
    return Fill{t->values[j], t->valid(j), price_at(row)};
  }

  double price_at(int64_t row) {
    const auto [p, k] = price_.at(row);
    return p->valid(k) ? p->values[k] : std::numeric_limits<double>::quiet_NaN();
  }

  // Asks for the time and price of a later move's row. The moving rows are scattered over
  // columns far larger than the caches, too sparse for the processor to see a stream in them.
  void prefetch(int64_t row) {
    const auto [t, j] = time_ahead_.at(row);
    __builtin_prefetch(t->values + j);
    const auto [p, k] = price_ahead_.at(row);
    __builtin_prefetch(p->values + k);
  }

 private:
  RowSeeker<PrimitiveChunk<int64_t>> time_;
  RowSeeker<PrimitiveChunk<double>> price_;
  RowSeeker<PrimitiveChunk<int64_t>> time_ahead_{time_};
  RowSeeker<PrimitiveChunk<double>> price_ahead_{price_};
};

// The fills on one side of a trip (those that grow it, or those that shrink it): their size and
// value, and whether they all share one price, which is then the side's price exactly (a sum of
// products divided back need not round to it).
struct FillSide {
  double size = 0.0;
  double value = 0.0;
  double first_price = 0.0;
  bool one_price = true;
  bool any = false;

  void add(double q, double price) {
    if (!any) {
      first_price = price;
      any = true;
    } else {
      one_price = one_price && price == first_price;  // false once a NaN is met
    }
    size += q;
    value += q * price;
  }

  double price() const {
    if (!any) return std::numeric_limits<double>::quiet_NaN();
    return one_price ? first_price : value / size;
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

// The children of a round-trip list, allocated once for `rows` trips and filled in order.
class TripColumns {
 public:
  explicit TripColumns(int64_t rows, double multiplier)
      : rows_(rows),
        multiplier_(multiplier),
        entry_time_(rows),
        exit_time_(rows),
        views_(Buffer::uninitialized(static_cast<std::size_t>(rows) * kViewBytes)),
        max_size_(rows),
        entry_price_(rows),
        exit_price_(rows),
        pnl_(rows),
        return_(rows),
        rows_held_(rows),
        open_(rows) {}

  // A trip that closed on `row` (its last shrinking fill already added).
  void closed(const Trip& t, int64_t row, const FillReader::Fill& exit) {
    push(t, exit.has_time, exit.time, t.shrink.price(), t.shrink.value, row, false);
  }

  // The trip still open after the last row, whose price marks it.
  void still_open(const Trip& t, int64_t last_row, double last_price, double held) {
    push(t, false, 0, std::numeric_limits<double>::quiet_NaN(), t.shrink.value + std::fabs(held) * last_price,
         last_row, true);
  }

  Column finish() {
    std::vector<Buffer> direction_buffers;
    direction_buffers.emplace_back();  // no validity: a direction is never null
    direction_buffers.push_back(std::move(views_));
    direction_buffers.emplace_back(0);  // the sizes of the (no) data buffers
    std::vector<OwnedArray> children;
    children.reserve(10);
    children.push_back(entry_time_.finish_array());
    children.push_back(exit_time_.finish_array());
    children.push_back(make_array(rows_, 0, std::move(direction_buffers)));
    children.push_back(max_size_.finish_array());
    children.push_back(entry_price_.finish_array());
    children.push_back(exit_price_.finish_array());
    children.push_back(pnl_.finish_array());
    children.push_back(return_.finish_array());
    children.push_back(rows_held_.finish_array());
    children.push_back(open_.finish_array());
    std::vector<Buffer> validity;
    validity.emplace_back();  // no struct-level nulls
    return single_chunk_column("round_trip", round_trip_struct_type(),
                               make_array(rows_, 0, std::move(validity), std::move(children)));
  }

 private:
  // `closing_value`: what the shrinking fills (and, for an open trip, the mark) are worth.
  void push(const Trip& t, bool has_exit_time, int64_t exit_time, double exit_price, double closing_value,
            int64_t exit_row, bool open) {
    const double entry_price = t.grow.price();
    const double points = t.direction > 0 ? closing_value - t.grow.value : t.grow.value - closing_value;
    const double pnl = points * multiplier_;
    entry_time_.push(t.has_entry_time, t.entry_time);
    exit_time_.push(has_exit_time, exit_time);
    std::memcpy(views_.data() + kViewBytes * static_cast<std::size_t>(row_), t.direction > 0 ? kLongView : kShortView,
                kViewBytes);
    max_size_.push(t.max_size);
    entry_price_.push(entry_price);
    exit_price_.push(exit_price);
    pnl_.push(pnl);
    return_.push(pnl / (entry_price * t.max_size * multiplier_));
    rows_held_.push(exit_row - t.entry_row);
    open_.push(open);
    ++row_;
  }

  // String views, never null: "long" and "short" fit inside the 16-byte view (length, then up to
  // 12 inline bytes, zero-padded), so the column needs no data buffer.
  static constexpr std::size_t kViewBytes = 16;
  static constexpr uint8_t kLongView[kViewBytes] = {4, 0, 0, 0, 'l', 'o', 'n', 'g'};
  static constexpr uint8_t kShortView[kViewBytes] = {5, 0, 0, 0, 's', 'h', 'o', 'r', 't'};

  int64_t rows_;
  int64_t row_ = 0;
  double multiplier_;
  ResultBuilder<int64_t> entry_time_, exit_time_;
  Buffer views_;
  Float64Result max_size_, entry_price_, exit_price_, pnl_, return_;
  ResultBuilder<int64_t> rows_held_;
  ResultBuilder<bool> open_;
};

}  // namespace

// One pass over the position finds its moves and counts the trips; the result is then allocated
// at its final size and filled from the moving rows, reading only their times and prices.
Column round_trips(const NumericView<double>& position, const NumericView<double>& price,
                   const NumericView<int64_t>& time, double multiplier) {
  const int64_t n = std::min(position.length, std::min(price.length, time.length));
  ChangeList<Move> moves;
  int64_t trips = 0;
  for_each_move(n, position, [&](int64_t row, double value, double held) {
    moves.push(Move{row, value});
    const int to = sign_of(value);
    trips += static_cast<int64_t>(to != 0 && to != sign_of(held));
  });

  TripColumns out(trips, multiplier);
  FillReader reader(price, time);
  Trip trip;
  double held = 0.0;
  // Far enough ahead to cover a read from memory at a few nanoseconds a move.
  constexpr int64_t kAhead = 16;
  const int64_t count = moves.size();
  for (int64_t i = 0; i < count; ++i) {
    if (i + kAhead < count) reader.prefetch(moves[i + kAhead].row);
    const Move& m = moves[i];
    const FillReader::Fill fill = reader.at(m.row);
    const int from = sign_of(held), to = sign_of(m.value);
    const double size = std::fabs(m.value), before = std::fabs(held);
    if (from != 0) {
      if (to == from) {
        // The same side: the position grows or shrinks by the difference.
        if (size > before) {
          trip.grow.add(size - before, fill.price);
          trip.max_size = std::max(trip.max_size, size);
        } else {
          trip.shrink.add(before - size, fill.price);
        }
      } else {
        // Flat or reversed: the whole position closes here.
        trip.shrink.add(before, fill.price);
        out.closed(trip, m.row, fill);
      }
    }
    if (to != 0 && to != from) {
      trip = Trip{};
      trip.entry_row = m.row;
      trip.entry_time = fill.time;
      trip.has_entry_time = fill.has_time;
      trip.direction = to;
      trip.max_size = size;
      trip.grow.add(size, fill.price);
    }
    held = m.value;
  }
  if (sign_of(held) != 0) out.still_open(trip, n - 1, reader.price_at(n - 1), held);
  return out.finish();
}

}  // namespace kestrel
