/*
 * Converts a column to a target type one chunk at a time, building a new array for each chunk so
 * the input's chunking is kept. cast_column checks the target with supported_target, then
 * cast_chunk picks a path by target type. Number and Boolean sources go through
 * visit_number_source, which widens each row to int64_t, uint64_t, double or bool, and to_target
 * narrows it to the target. String sources go through visit_string_source and parse_float, and
 * Datetime targets go through cast_datetime_chunk. Each path hands build a getter whose nullopt
 * becomes a null row; an unsupported pair throws Error, and malformed string offsets or views
 * throw Fault.
 */
#include "src/cast.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace kestrel {
namespace {

// Always throws, so a switch's default branch that calls it needs no return after it.
[[noreturn]] void unsupported(const DataType& from, const DataType& to) {
  throw Error("casting from " + display_name(from) + " to " + display_name(to) + " not supported");
}

// --- value conversions (nullopt: the target cannot hold the value) ---

template <class Out>
std::optional<Out> to_target(int64_t v) {
  // Any nonzero value is true, so 2 and -1 both give true.
  if constexpr (std::is_same_v<Out, bool>) {
    return v != 0;
  } else if constexpr (std::is_floating_point_v<Out>) {
    return static_cast<Out>(v);
  } else {
    // The narrower limits are promoted to int64_t for the comparison; for an Int32 target,
    // 3000000000 is out of range and becomes null.
    if (v < std::numeric_limits<Out>::min() || v > std::numeric_limits<Out>::max()) return std::nullopt;
    return static_cast<Out>(v);
  }
}

// An unsigned source needs only the upper check; for an Int64 target, 2^63 becomes null.
template <class Out>
std::optional<Out> to_target(uint64_t v) {
  if constexpr (std::is_same_v<Out, bool>) {
    return v != 0;
  } else if constexpr (std::is_floating_point_v<Out>) {
    return static_cast<Out>(v);
  } else {
    // The target's maximum is converted to uint64_t, which is exact because it is non-negative.
    if (v > static_cast<uint64_t>(std::numeric_limits<Out>::max())) return std::nullopt;
    return static_cast<Out>(v);
  }
}

// Float32 and Float64 sources both arrive here as double.
template <class Out>
std::optional<Out> to_target(double v) {
  if constexpr (std::is_same_v<Out, bool>) {
    return v != 0.0;  // NaN is not zero, so it reads as true
  } else if constexpr (std::is_floating_point_v<Out>) {
    return static_cast<Out>(v);
  } else {
    // Truncation towards zero; NaN, infinities and values whose truncation is outside the range
    // become null (so -2147483648.5 still gives -2147483648).
    constexpr double lo = static_cast<double>(std::numeric_limits<Out>::min());
    // For Int32, lo is -2^31, so hi is exactly 2^31, and both are exact doubles.
    constexpr double hi = -lo;  // 2^31 or 2^63, the first value past the top
    // The negated test also sends NaN to null, because every comparison with NaN is false. For
    // Int32, 2147483647.9 passes and truncates to 2147483647, while 2147483648.0 fails v < hi.
    if (!(std::trunc(v) >= lo && v < hi)) return std::nullopt;
    return static_cast<Out>(v);
  }
}

template <class Out>
std::optional<Out> to_target(bool v) {
  // A Boolean source gives 0 or 1 in every target and never becomes null.
  return static_cast<Out>(v ? 1 : 0);
}

// --- target builders ---

// Builds one array of `n` rows; get(i) yields the converted value or nullopt (a null). A NaN
// stays a value: the host's cast keeps it.
template <class Out, class Get>
OwnedArray build(int64_t n, Get&& get) {
  ResultBuilder<Out, NanPolicy::Keep> out(n);
  for (int64_t i = 0; i < n; ++i) {
    const std::optional<Out> v = get(i);
    // A null row still gets a value slot, filled with Out{}, beside its cleared validity bit.
    out.push(v.has_value(), v.value_or(Out{}));
  }
  return out.finish_array();
}

bool row_valid(const ArrowArray& a, int64_t i) {
  // The bitmap is read only when the chunk reports nulls; the chunk offset applies to the bitmap
  // as well as to the values.
  const auto* bits = a.null_count == 0 ? nullptr : static_cast<const uint8_t*>(a.buffers[0]);
  return bits == nullptr || get_bit(bits, a.offset + i);
}

template <class S>
S primitive_at(const ArrowArray& a, int64_t i) {
  return static_cast<const S*>(a.buffers[1])[a.offset + i];
}

// Calls fn(get) where get(i) yields row i of a numeric or Boolean chunk as int64_t, uint64_t,
// double or bool (nullopt when null).
template <class Fn>
OwnedArray visit_number_source(const ArrowArray& a, const DataType& from, const DataType& to, Fn&& fn) {
  // S is the stored element type and As is the type it widens to, which selects the to_target
  // overload.
  auto widen = [&a]<class S, class As>() {
    return [&a](int64_t i) -> std::optional<As> {
      if (!row_valid(a, i)) return std::nullopt;
      return static_cast<As>(primitive_at<S>(a, i));
    };
  };
  switch (from.id) {
    case TypeId::Int8: return fn(widen.template operator()<int8_t, int64_t>());
    case TypeId::Int16: return fn(widen.template operator()<int16_t, int64_t>());
    case TypeId::Int32: return fn(widen.template operator()<int32_t, int64_t>());
    case TypeId::Int64: return fn(widen.template operator()<int64_t, int64_t>());
    case TypeId::UInt8: return fn(widen.template operator()<uint8_t, int64_t>());
    case TypeId::UInt16: return fn(widen.template operator()<uint16_t, int64_t>());
    case TypeId::UInt32: return fn(widen.template operator()<uint32_t, int64_t>());
    // UInt64 widens to uint64_t because values above INT64_MAX do not fit int64_t; the smaller
    // unsigned types all fit.
    case TypeId::UInt64: return fn(widen.template operator()<uint64_t, uint64_t>());
    case TypeId::Float32: return fn(widen.template operator()<float, double>());
    case TypeId::Float64: return fn(widen.template operator()<double, double>());
    case TypeId::Boolean:
      return fn([&a](int64_t i) -> std::optional<bool> {
        if (!row_valid(a, i)) return std::nullopt;
        // Boolean values are bit-packed in buffers[1], so they are read with get_bit and not
        // through primitive_at.
        return get_bit(static_cast<const uint8_t*>(a.buffers[1]), a.offset + i);
      });
    default: unsupported(from, to);
  }
}

template <class Out>
OwnedArray cast_number_chunk(const ArrowArray& a, const DataType& from, const DataType& to) {
  return visit_number_source(a, from, to, [&](auto get) {
    return build<Out>(a.length, [&](int64_t i) -> std::optional<Out> {
      const auto v = get(i);
      if (!v) return std::nullopt;
      return to_target<Out>(*v);
    });
  });
}

// --- temporal ---

int64_t nanos_per(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    case TimeUnit::Nanosecond: return 1;
  }
  return 1;
}

std::optional<int64_t> scale_checked(int64_t v, int64_t factor) {
  int64_t out;
  // The multiplication overflows for large values; a second-unit value of 10^10 times 10^9 exceeds
  // INT64_MAX and becomes null.
  if (__builtin_mul_overflow(v, factor, &out)) return std::nullopt;
  return out;
}

OwnedArray cast_datetime_chunk(const ArrowArray& a, const DataType& from, const DataType& to) {
  // Any unit and zone is accepted as a source, because the target is always nanoseconds with no
  // zone.
  if (from.id == TypeId::Datetime) {
    // The stored instants are kept; only the unit changes (a zone is dropped, not applied).
    const int64_t factor = nanos_per(from.unit);
    return build<int64_t>(a.length, [&](int64_t i) -> std::optional<int64_t> {
      if (!row_valid(a, i)) return std::nullopt;
      return scale_checked(primitive_at<int64_t>(a, i), factor);
    });
  }
  if (from.id == TypeId::Date) {
    // A 4-byte Date counts days (86,400,000,000,000 ns per day); an 8-byte Date is scaled by
    // 1,000,000, read as milliseconds.
    const bool days = from.byte_width == 4;
    return build<int64_t>(a.length, [&](int64_t i) -> std::optional<int64_t> {
      if (!row_valid(a, i)) return std::nullopt;
      if (days) return scale_checked(primitive_at<int32_t>(a, i), 86'400'000'000'000);
      return scale_checked(primitive_at<int64_t>(a, i), 1'000'000);
    });
  }
  switch (from.id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
    case TypeId::Float32: case TypeId::Float64: case TypeId::Boolean:
      // Read as nanoseconds: floats truncate towards zero (out of range: null), Booleans give 0 or 1.
      return cast_number_chunk<int64_t>(a, from, to);
    default: unsupported(from, to);
  }
}

// --- strings ---

std::optional<double> parse_float(std::string_view text) {
  // One leading '+' is stripped because std::from_chars does not accept it; "++1" and "+-1" are
  // then rejected, and "-1" is left for from_chars.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::strtod reparses the same text to get the rounded infinity or zero that from_chars does
  // not store.
  if (ec == std::errc::result_out_of_range) {
    // Overflow parses to an infinity, underflow to zero, as a float parser rounds.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  // Text with trailing characters, such as "1.5x", and text with no number become null.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls fn(get) where get(i) yields row i of a string chunk (nullopt when null).
template <class Fn>
OwnedArray visit_string_source(const ArrowArray& a, const DataType& from, const DataType& to, Fn&& fn) {
  switch (from.layout) {
    case Layout::Offsets32:
    case Layout::Offsets64: {
      const bool wide = from.layout == Layout::Offsets64;
      const char* data = static_cast<const char*>(a.buffers[2]);
      // Both offset widths are read as int64_t, so the later checks need only one form.
      const auto offset_at = [&a, wide](int64_t row) -> int64_t {
        if (wide) return static_cast<const int64_t*>(a.buffers[1])[row];
        return static_cast<const int32_t*>(a.buffers[1])[row];
      };
      // The data buffer is as long as the chunk's last offset says, and no longer: every row must
      // lie inside [0, last], whatever order the offsets before it come in.
      const int64_t last = offset_at(a.offset + a.length);
      // A negative end, or text with no data buffer, cannot be read and is treated as a fault.
      if (last < 0 || (last > 0 && data == nullptr)) fault("invalid string offsets");
      return fn([&a, data, last, offset_at](int64_t i) -> std::optional<std::string_view> {
        if (!row_valid(a, i)) return std::nullopt;
        const int64_t row = a.offset + i;
        const int64_t begin = offset_at(row);
        const int64_t end = offset_at(row + 1);
        // Each row is checked alone; offsets 3 then 2 give end < begin and fault.
        if (begin < 0 || end < begin || end > last) fault("invalid string offsets");
        // An empty row never touches data, which may be null when last is 0.
        if (begin == end) return std::string_view();
        return std::string_view(data + begin, static_cast<std::size_t>(end - begin));
      });
    }
    case Layout::View: {
      // 16-byte views: length, then either the inline bytes (<= 12) or prefix, buffer index, offset.
      const int64_t data_buffers = a.n_buffers - 3;  // validity, views, ..., variadic sizes
      return fn([&a, data_buffers](int64_t i) -> std::optional<std::string_view> {
        if (!row_valid(a, i)) return std::nullopt;
        const uint8_t* view = static_cast<const uint8_t*>(a.buffers[1]) + 16 * (a.offset + i);
        int32_t length, index, offset;
        // The view fields are copied with memcpy, so their alignment does not matter.
        std::memcpy(&length, view, 4);
        if (length < 0) fault("invalid string view");
        // Strings of 12 bytes or fewer are stored in the view itself, starting after the 4-byte
        // length.
        if (length <= 12) return std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length));
        // Bytes 4 to 8 hold a prefix that this reader skips; the index and offset follow it.
        std::memcpy(&index, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        if (index < 0 || index >= data_buffers || offset < 0) fault("invalid string view");
        const char* data = static_cast<const char*>(a.buffers[2 + index]);
        // The last buffer holds each data buffer's size: a view must lie inside its buffer.
        const auto* sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
        if (data == nullptr || sizes == nullptr) fault("invalid string view");
        // The sum is taken in int64_t so it cannot overflow int32_t; offset 100 with length 20
        // needs a buffer size of at least 120.
        if (int64_t{offset} + int64_t{length} > sizes[index]) fault("string view past the end of its buffer");
        return std::string_view(data + offset, static_cast<std::size_t>(length));
      });
    }
    default: unsupported(from, to);
  }
}

template <class Out>
OwnedArray all_null(int64_t n) {
  return build<Out>(n, [](int64_t) { return std::optional<Out>(); });
}

OwnedArray cast_null_chunk(const ArrowArray& a, const DataType& to) {
  switch (to.id) {
    case TypeId::Float64: return all_null<double>(a.length);
    case TypeId::Float32: return all_null<float>(a.length);
    case TypeId::Int32: return all_null<int32_t>(a.length);
    case TypeId::Boolean: return all_null<bool>(a.length);
    // Int64 and Datetime both store int64_t; supported_target leaves no other target to reach
    // here.
    default: return all_null<int64_t>(a.length);  // Int64 and Datetime
  }
}

OwnedArray cast_chunk(const ArrowArray& a, const DataType& from, const DataType& to) {
  // A Null source is handled before the target dispatch, so every supported target accepts a Null
  // column.
  if (from.id == TypeId::Null) return cast_null_chunk(a, to);
  switch (to.id) {
    case TypeId::Float64:
      // String sources are parsed only for Float64; for other targets they reach the default of
      // visit_number_source and throw.
      if (from.id == TypeId::String) {
        return visit_string_source(a, from, to, [&](auto get) {
          return build<double>(a.length, [&](int64_t i) -> std::optional<double> {
            const auto text = get(i);
            if (!text) return std::nullopt;
            return parse_float(*text);
          });
        });
      }
      return cast_number_chunk<double>(a, from, to);
    case TypeId::Float32: return cast_number_chunk<float>(a, from, to);
    case TypeId::Int32: return cast_number_chunk<int32_t>(a, from, to);
    case TypeId::Int64: return cast_number_chunk<int64_t>(a, from, to);
    case TypeId::Boolean: return cast_number_chunk<bool>(a, from, to);
    case TypeId::Datetime: return cast_datetime_chunk(a, from, to);
    default: unsupported(from, to);
  }
}

bool supported_target(const DataType& to) {
  switch (to.id) {
    case TypeId::Float64: case TypeId::Float32: case TypeId::Int32: case TypeId::Int64: case TypeId::Boolean:
      return true;
    case TypeId::Datetime:
      // Only nanoseconds without a zone are allowed, because cast_datetime_chunk always produces
      // that form.
      return to.unit == TimeUnit::Nanosecond && to.zone.empty();
    default:
      return false;
  }
}

}  // namespace

Column cast_column(const Column& column, const DataType& target) {
  // A column that already has the target type is returned unchanged, with its chunks shared.
  if (column.type == target) return column;
  // The target is checked before any chunk is converted, so an unsupported target fails before any
  // work is done.
  if (!supported_target(target)) unsupported(column.type, target);
  Column out{column.name, target, {}};
  out.chunks.reserve(column.chunks.size());
  for (const Chunk& chunk : column.chunks) {
    out.chunks.push_back(std::make_shared<const OwnedArray>(cast_chunk(chunk->get(), column.type, target)));
  }
  return out;
}

}  // namespace kestrel
