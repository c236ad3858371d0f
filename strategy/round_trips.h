// Round trips of a position column: the life of each position from leaving flat to returning to
// flat, with its entry, exit, size and profit.
#pragma once

#include <cstdint>

#include "core/column.h"
#include "core/dtype.h"
#include "core/views.h"

namespace kestrel {

// The struct type of a round-trip list: entry_time, exit_time (Datetime[ns]), direction (String),
// max_size, entry_price, exit_price, pnl, return (Float64), rows_held (Int64), open (Boolean).
DataType round_trip_struct_type();

// The round trips of `position`, in row order, as one struct chunk named "round_trip".
//
// The position starts flat; a null or NaN position is skipped (the position held before it
// holds). A trip opens on the row where the position leaves 0 (the first valid row included)
// and closes on the row where it returns to 0; a change of sign closes one trip and opens the
// next on the same row, at the same price, the closing part of the fill going to the first and
// the opening part to the second. Every change of position is a fill at its row's price: fills
// that grow the position make the entry price, fills that shrink it the exit price (both
// weighted by size), and pnl = (exit value - entry value) * multiplier, negated for a short;
// return = pnl / (entry price * max size * multiplier). Where a value overflows (a size near the
// top of the doubles), the prices, pnl and return are those this arithmetic gives without a top
// to the doubles' range: finite when they are. A trip still open after the last row is marked at
// that row's price and has no exit. A NaN or null price at a fill (or at the last row, for an
// open trip) makes the prices it enters and the pnl and return null. The walk stops at the
// shortest sequence. A first pass finds the changes and counts the trips, so each field is
// allocated once at its final size.
//
// Both passes run in two halves at once from kHalvesFromRows rows on (strategy/change_rows.h),
// when the pool has two threads.
Column round_trips(const NumericView<double>& position, const NumericView<double>& price,
                   const NumericView<int64_t>& time, double multiplier);

// The same trips, bit for bit, found in two halves, the second from row `mid` (0 < mid < the
// shortest length), on two threads when the pool has them; in one walk for any other `mid`.
Column round_trips(const NumericView<double>& position, const NumericView<double>& price,
                   const NumericView<int64_t>& time, double multiplier, int64_t mid);

}  // namespace kestrel
