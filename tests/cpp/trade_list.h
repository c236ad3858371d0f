// Trade lists in the tests: a list written as the struct column to_trades builds, and a trade
// column read back into a list.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "strategy/to_trades.h"

namespace kestrel::test {

// The struct chunk of `trades`, written by the builder to_trades uses.
inline Column trade_list_column(const std::vector<Trade>& trades) {
  TradeColumns out(static_cast<int64_t>(trades.size()));
  for (const Trade& t : trades) out.push(t);
  return out.finish();
}

// The trades of a trade column as to_trades builds it (one chunk, no offsets); a null price or size reads as NaN.
inline std::vector<Trade> read_trades(const Column& column) {
  const ArrowArray& a = column.chunks.at(0)->get();
  const ArrowArray& time = *a.children[0];
  const ArrowArray& side = *a.children[1];
  const auto valid = [](const ArrowArray& child, int64_t i) {
    return child.null_count == 0 || get_bit(static_cast<const uint8_t*>(child.buffers[0]), i);
  };
  const auto number = [&](const ArrowArray& child, int64_t i) {
    return valid(child, i) ? static_cast<const double*>(child.buffers[1])[i] : std::nan("");
  };
  std::vector<Trade> out;
  for (int64_t i = 0; i < a.length; ++i) {
    const char* view = static_cast<const char*>(side.buffers[1]) + 16 * i;
    int32_t length = 0;
    std::memcpy(&length, view, sizeof(length));
    const bool buy = std::string_view(view + 4, static_cast<std::size_t>(length)) == "buy";
    out.push_back(Trade{valid(time, i) ? static_cast<const int64_t*>(time.buffers[1])[i] : 0,
                        number(*a.children[2], i), number(*a.children[3], i), buy ? Side::Buy : Side::Sell,
                        valid(time, i)});
  }
  return out;
}

}  // namespace kestrel::test
