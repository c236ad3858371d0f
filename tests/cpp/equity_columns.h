// Small columns for the account-replay tests: Float64 and Boolean columns with nulls, cut into
// chunks at chosen rows, and a Float64 result read back as optional values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "src/adapters.h"
#include "src/column.h"

namespace kestrel::equity::fixtures {

using Opt = std::optional<double>;
using OptBool = std::optional<bool>;

// Calls add(first, count) for chunks of the given sizes; the rest of the rows form a last chunk.
template <class Add>
void cut_into_chunks(std::size_t rows, const std::vector<int64_t>& cuts, Add&& add) {
  std::size_t start = 0;
  for (int64_t cut : cuts) {
    add(start, static_cast<std::size_t>(cut));
    start += static_cast<std::size_t>(cut);
  }
  add(start, rows - start);
}

inline Column float_column(const std::vector<Opt>& values, const std::vector<int64_t>& cuts = {}) {
  Column column{"x", float64_type(), {}};
  cut_into_chunks(values.size(), cuts, [&](std::size_t start, std::size_t count) {
    Float64Builder b(static_cast<int64_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      if (values[start + i]) b.set_value(static_cast<int64_t>(i), *values[start + i]);
    }
    ArrowArray a = b.finish_array();
    column.chunks.push_back(std::make_shared<const ArrayHandle>(a));
  });
  return column;
}

inline Column bool_column(const std::vector<OptBool>& values, const std::vector<int64_t>& cuts = {}) {
  Column column{"flag", boolean_type(), {}};
  cut_into_chunks(values.size(), cuts, [&](std::size_t start, std::size_t count) {
    const auto n = static_cast<int64_t>(count);
    Buffer validity(static_cast<std::size_t>((n + 7) / 8)), bits(static_cast<std::size_t>((n + 7) / 8));
    int64_t nulls = 0;
    for (int64_t i = 0; i < n; ++i) {
      const OptBool& v = values[start + static_cast<std::size_t>(i)];
      if (!v) {
        ++nulls;
        continue;
      }
      set_bit(validity.data(), i);
      if (*v) set_bit(bits.data(), i);
    }
    std::vector<Buffer> buffers;
    buffers.push_back(std::move(validity));
    buffers.push_back(std::move(bits));
    ArrowArray a = make_array(n, nulls, std::move(buffers));
    column.chunks.push_back(std::make_shared<const ArrayHandle>(a));
  });
  return column;
}

inline std::vector<Opt> read_all(const Column& column) {
  std::vector<Opt> out;
  read_float64(column).for_each([&](Element e) { out.push_back(e.valid ? Opt(e.value) : std::nullopt); });
  return out;
}

// Field k of a struct column, row by row across its chunks.
inline std::vector<Opt> read_field(const Column& column, std::size_t k) {
  std::vector<Opt> out;
  for (const Chunk& chunk : column.chunks) {
    const PrimitiveChunk<double> field(*chunk->get().children[k]);
    for (int64_t i = 0; i < field.length; ++i) out.push_back(field.valid(i) ? Opt(field.values[i]) : std::nullopt);
  }
  return out;
}

}  // namespace kestrel::equity::fixtures
