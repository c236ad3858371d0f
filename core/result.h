// The one builder of fixed-width result columns. Rows are pushed in order, exactly once each; the
// validity bits are gathered in a machine word and stored every 64 rows, and the values buffer
// is not zeroed beforehand, so a result costs one write per row. The buffers sit behind a
// pointer so that the writer itself can live in registers inside a row loop.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/column.h"
#include "core/dtype.h"
#include "core/error.h"

namespace kestrel {

// What a floating result does with a NaN: write a null (the rule of every result but one), or
// keep the NaN as a value.
enum class NanPolicy { Null, Keep };

// T is the stored value type: double, float, int32_t, int64_t, or bool (values packed as bits).
template <class T, NanPolicy kNan = NanPolicy::Null>
class ResultBuilder {
 public:
  explicit ResultBuilder(int64_t rows)
      : buffers_(std::make_unique<Buffers>(checked_rows(rows))),
        values_(buffers_->data.template as<Word>()),
        words_(buffers_->validity.template as<uint64_t>()),
        rows_(rows) {}

  // The next row's value; a NaN is a null under NanPolicy::Null.
  void push(T value) {
    if constexpr (kNanIsNull) {
      push_raw(value);
    } else {
      store(value);
      append_validity(true);
    }
  }

  // The next row as a value or a null (the value is then ignored).
  void push(bool valid, T value) {
    if constexpr (kNanIsNull) {
      push_raw(valid ? value : std::numeric_limits<T>::quiet_NaN());
    } else {
      store(valid ? value : T{});
      append_validity(valid);
    }
  }

  void push_null() {
    if constexpr (kNanIsNull) {
      push_raw(std::numeric_limits<T>::quiet_NaN());
    } else {
      store(T{});
      append_validity(false);
    }
  }

  // Writing a block of rows in place, for NaN-is-null results: the caller stores up to `count`
  // values from slots() on (a NaN for a null), then commit(count) takes them as pushed. A row
  // loop that writes through a plain pointer keeps no builder state in its registers. A caller
  // that knows the block holds no NaN says so, and the words it completes are not read again.
  T* slots(int64_t count) {
    static_assert(kNanIsNull, "slots() writes raw values: NaN-is-null floating results only");
    ensure(count >= 0 && count <= rows_ - row_, "result block past the last row");
    return values_ + row_;
  }
  void commit(int64_t count, bool may_hold_nan = true) {
    const int64_t begin = row_;
    row_ += count;
    for (int64_t word = begin >> 6; word < (row_ >> 6); ++word) {
      if (open_word_nan_ || may_hold_nan) {
        seal_word(word, 64);
      } else {
        words_[word] = ~uint64_t{0};
      }
      open_word_nan_ = false;
    }
    if (count > 0 && (row_ & 63) != 0) open_word_nan_ = open_word_nan_ || may_hold_nan;
  }

  // The finished array; every row must have been pushed.
  OwnedArray finish_array() {
    ensure(row_ == rows_, "result builder finished before every row was pushed");
    if constexpr (kNanIsNull) {
      if ((rows_ & 63) != 0) seal_word(rows_ >> 6, static_cast<int>(rows_ & 63));
    } else {
      if ((rows_ & 63) != 0) words_[rows_ >> 6] = word_;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if ((rows_ & 63) != 0) values_[rows_ >> 6] = value_word_;
    }
    std::vector<Buffer> buffers;
    buffers.reserve(2);
    buffers.push_back(std::move(buffers_->validity));
    buffers.push_back(std::move(buffers_->data));
    return make_array(rows_, nulls_, std::move(buffers));
  }

  Column finish(std::string name, DataType type) {
    return single_chunk_column(std::move(name), std::move(type), finish_array());
  }
  // With the plain type of T (Float64 for double, ...).
  Column finish(std::string name) { return finish(std::move(name), plain_type()); }

  static DataType plain_type() {
    if constexpr (std::is_same_v<T, double>) return float64_type();
    if constexpr (std::is_same_v<T, float>) return float32_type();
    if constexpr (std::is_same_v<T, int32_t>) return int32_type();
    if constexpr (std::is_same_v<T, int64_t>) return int64_type();
    if constexpr (std::is_same_v<T, bool>) return boolean_type();
  }

 private:
  // Booleans are packed 64 to a word, like the validity bits.
  using Word = std::conditional_t<std::is_same_v<T, bool>, uint64_t, T>;

  struct Buffers {
    explicit Buffers(int64_t rows)
        : validity(words_for(rows) * 8),
          data(std::is_same_v<T, bool> ? Buffer::uninitialized(words_for(rows) * 8)
                                       : Buffer::uninitialized(static_cast<std::size_t>(rows) * sizeof(T))) {}
    Buffer validity;
    Buffer data;
  };

  // A row count whose byte size would not fit is a broken invariant (inputs are validated first).
  static int64_t checked_rows(int64_t rows) {
    ensure(rows >= 0 && rows <= std::numeric_limits<int64_t>::max() / 8 - 64, "result row count out of range");
    return rows;
  }

  static std::size_t words_for(int64_t rows) { return static_cast<std::size_t>((rows + 63) / 64); }

  void store(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      value_word_ |= static_cast<uint64_t>(value) << (row_ & 63);
      if ((row_ & 63) == 63) {
        values_[row_ >> 6] = value_word_;
        value_word_ = 0;
      }
    } else {
      values_[row_] = value;
    }
  }

  // With NaN as null, the row loop only stores values; each word of 64 rows then gets its
  // validity bits from the values in one branch-free pass over them (still in cache), which also
  // stores 0.0 in place of each NaN.
  static constexpr bool kNanIsNull = std::is_floating_point_v<T> && kNan == NanPolicy::Null;

  void push_raw(T value) {
    values_[row_] = value;
    open_word_nan_ = true;
    if ((row_ & 63) == 63) {
      seal_word(row_ >> 6, 64);
      open_word_nan_ = false;
    }
    ++row_;
  }

  void seal_word(int64_t word, int count) {
    T* values = values_ + word * 64;
    uint64_t bits = 0;
    int j = 0;
    // Most words hold no null: their bits are read off the values, and only a word with a NaN
    // is written to again.
#if defined(__SSE2__)
    // A full word in groups of eight values, so that every shift is by a constant.
    if constexpr (std::is_same_v<T, double>) {
      if (count == 64) {
        const auto ordered = [&](int k) {  // 2 bits, 1 where not NaN
          const __m128d pair = _mm_loadu_pd(values + k);
          return static_cast<unsigned>(_mm_movemask_pd(_mm_cmpord_pd(pair, pair)));
        };
        for (int g = 0; g < 64; g += 8) {
          const unsigned byte = ordered(g) | ordered(g + 2) << 2 | ordered(g + 4) << 4 | ordered(g + 6) << 6;
          bits |= static_cast<uint64_t>(byte) << g;
        }
        j = 64;
      }
    }
#endif
    for (; j < count; ++j) bits |= static_cast<uint64_t>(!std::isnan(values[j])) << j;
    const uint64_t all = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    if (bits != all) {
      for (int k = 0; k < count; ++k) {
        if (((bits >> k) & 1) == 0) values[k] = T{};
      }
      nulls_ += count - std::popcount(bits);
    }
    words_[word] = bits;
  }

  void append_validity(bool valid) {
    nulls_ += !valid;
    word_ |= static_cast<uint64_t>(valid) << (row_ & 63);
    if ((row_ & 63) == 63) {
      words_[row_ >> 6] = word_;
      word_ = 0;
    }
    ++row_;
  }

  std::unique_ptr<Buffers> buffers_;
  Word* values_;
  uint64_t* words_;
  int64_t rows_;
  int64_t row_ = 0;
  uint64_t word_ = 0;
  uint64_t value_word_ = 0;
  int64_t nulls_ = 0;
  bool open_word_nan_ = false;  // rows already in the word being filled may hold a NaN
};

// The common result: Float64, a NaN written as null (validity bit 0, value 0.0).
using Float64Result = ResultBuilder<double>;

// The Arrow string views of N short labels (up to 12 bytes each), by index: a label that short
// fits inside its 16-byte view (its length, then its bytes, zero-padded).
inline constexpr std::size_t kLabelViewBytes = 16;
template <std::size_t N>
class LabelSet {
 public:
  consteval LabelSet(const std::string_view (&labels)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view label = labels[i];
      if (label.size() > kLabelViewBytes - 4) throw "a label of more than 12 bytes needs a data buffer";
      uint8_t* view = views_ + kLabelViewBytes * i;
      for (std::size_t b = 0; b < 4; ++b) view[b] = static_cast<uint8_t>(label.size() >> (8 * b));
      for (std::size_t b = 0; b < label.size(); ++b) view[4 + b] = static_cast<uint8_t>(label[b]);
    }
  }
  const uint8_t* view(std::size_t i) const { return views_ + kLabelViewBytes * i; }

 private:
  uint8_t views_[N * kLabelViewBytes] = {};
};

// The builder of a String column of labels from a LabelSet, never null. Each row is one copy of
// its label's view, chosen by index: no branch on which label, which follows the data and would
// be mispredicted. The column needs no data buffer, and the host takes it as it is. Rows are
// written in place through views(), in any order, each exactly once, by any number of writers.
class LabelBuilder {
 public:
  explicit LabelBuilder(int64_t rows)
      : rows_(rows), views_(Buffer::uninitialized(static_cast<std::size_t>(rows) * kLabelViewBytes)) {}

  uint8_t* views() const { return views_.data(); }
  template <std::size_t N>
  static void put(uint8_t* views, int64_t row, const LabelSet<N>& labels, std::size_t label) {
    std::memcpy(views + kLabelViewBytes * static_cast<std::size_t>(row), labels.view(label), kLabelViewBytes);
  }

  OwnedArray finish_array() {
    std::vector<Buffer> buffers;
    buffers.emplace_back();  // no validity
    buffers.push_back(std::move(views_));
    buffers.emplace_back(0);  // the sizes of the (no) data buffers
    return make_array(rows_, 0, std::move(buffers));
  }

 private:
  int64_t rows_;
  Buffer views_;
};

}  // namespace kestrel
