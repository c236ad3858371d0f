// Typed decoding of an expression's keyword arguments (one pickled dict) into a plain struct.
//
//   struct FdiffKwargs { double d = 0.0; std::uint64_t window = 0; std::optional<std::uint64_t> min_periods; };
//   KESTREL_KWARGS(FdiffKwargs, d, window, min_periods);
//   auto kw = kestrel::kwargs::decode_kwargs<FdiffKwargs>(data, len);
//
// KESTREL_KWARGS goes in the struct's namespace, right after it; decoding finds it by ADL.
// Field kinds follow the member types (the name in quotes is what messages say was expected):
//   std::uint64_t "usize", std::int32_t "i32", double "f64" (ints convert), bool "a boolean",
//   std::string "a string" (str, or bytes holding UTF-8), std::tuple<...> "a tuple of size N"
//   (extra elements ignored), std::vector<X> "a sequence", std::optional<X> (None or absent),
//   and enums with `E parse_kwarg_enum(std::string_view text, E*)` beside them, which take text
//   like std::string and throw kestrel::Error with the message to report for an unknown name.
// Tuples and vectors accept a list, tuple, set or frozenset.
// Failures throw KwargsError; its what() is the whole message ("decoding error: ..." or
// "eval error at offset N: ...").
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "src/pickle.h"

namespace kestrel::kwargs {

class KwargsError : public Error {
 public:
  using Error::Error;
};

namespace detail {

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};

template <class R, class... T>
struct RecordInfo {
  std::string_view name;
  std::tuple<Field<R, T>...> fields;
};

// A field of record R; `member` may be declared in a base of R.
template <class R, class T, class Owner>
constexpr Field<R, T> field(std::string_view name, T Owner::*member) {
  return {name, static_cast<T R::*>(member)};
}

template <class R, class... T>
constexpr RecordInfo<R, T...> record(std::string_view name, Field<R, T>... fields) {
  return {name, {fields...}};
}

// Steps shared by every record; defined in kwargs.cpp.
[[noreturn]] void fail(const std::string& text);
[[noreturn]] void invalid_type(pickle::View value, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
// Reads the stream into a checked document with no global reference or oversized integer.
pickle::Document read_root(const std::uint8_t* data, std::size_t len);
std::uint64_t to_usize(pickle::View value);
std::int32_t to_i32(pickle::View value);
double to_f64(pickle::View value);
bool to_bool(pickle::View value);
std::string_view to_text(pickle::View value);
// The items of a sequence; anything else is an invalid type.
pickle::Items to_sequence(pickle::View value, std::string_view expected);
// Index of the field the key names, `count` for an unknown key; rejects non-string keys.
std::size_t field_index(pickle::View key, const std::string_view* names, std::size_t count);
std::string struct_length_expected(std::string_view record, std::size_t fields);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsTuple = false;
template <class... T>
inline constexpr bool kIsTuple<std::tuple<T...>> = true;

template <class E>
concept ParsedEnum = std::is_enum_v<E> && requires(std::string_view text) {
  { parse_kwarg_enum(text, static_cast<E*>(nullptr)) } -> std::same_as<E>;
};

template <class T>
void decode_into(pickle::View value, T& out);

template <class... T, std::size_t... I>
void decode_tuple(pickle::View value, std::tuple<T...>& out, std::index_sequence<I...>) {
  const std::string expected = "a tuple of size " + std::to_string(sizeof...(T));
  pickle::Items items = to_sequence(value, expected);
  // Elements decode in order, so a bad early element is reported before a short tuple.
  const auto element = [&](auto& slot) {
    pickle::View item;
    if (!items.next(item)) invalid_length(value.size(), expected);
    decode_into(item, slot);
  };
  (element(std::get<I>(out)), ...);
}

template <class T>
void decode_into(pickle::View value, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = to_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = to_usize(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = to_i32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out = to_f64(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(to_text(value));
  } else if constexpr (kIsOptional<T>) {
    if (value.kind() == pickle::Kind::None) {
      out.reset();
    } else {
      typename T::value_type inner{};
      decode_into(value, inner);
      out = std::move(inner);
    }
  } else if constexpr (kIsVector<T>) {
    pickle::Items items = to_sequence(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (pickle::View item; items.next(item);) {
      typename T::value_type element{};
      decode_into(item, element);
      out.push_back(std::move(element));
    }
  } else if constexpr (kIsTuple<T>) {
    decode_tuple(value, out, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (ParsedEnum<T>) {
    const std::string_view text = to_text(value);
    try {
      out = parse_kwarg_enum(text, static_cast<T*>(nullptr));
    } catch (const KwargsError&) {
      throw;
    } catch (const Error& e) {
      fail(e.what());
    }
  } else {
    static_assert(!sizeof(T), "no keyword-argument decoding for this field type");
  }
}

template <class Record>
constexpr auto record_info() {
  return kestrel_kwargs_record(static_cast<const Record*>(nullptr));
}

template <class Record>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(record_info<Record>().fields)>;
}

template <class Record>
constexpr auto field_names() {
  constexpr auto info = record_info<Record>();
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      info.fields);
}

template <class Record>
constexpr bool names_unique() {
  constexpr auto names = field_names<Record>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// Runs fn(field) on the field numbered `index` (checked against field_count by the caller).
template <class Record, class Fn, std::size_t... I>
void visit_field(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  constexpr auto info = record_info<Record>();
  (void)((index == I ? (fn(std::get<I>(info.fields)), true) : false) || ...);
}

template <class Record>
Record decode_record(pickle::View value) {
  constexpr auto info = record_info<Record>();
  constexpr std::size_t n = field_count<Record>();
  static_assert(names_unique<Record>(), "a keyword-argument record names a field twice");
  constexpr auto names = field_names<Record>();
  using Indices = std::make_index_sequence<n>;

  Record out{};
  if (value.kind() == pickle::Kind::Dict) {
    std::array<bool, n> seen{};
    pickle::Items entries(value);
    for (pickle::View key, item; entries.next(key) && entries.next(item);) {
      const std::size_t i = field_index(key, names.data(), n);
      if (i == n) continue;
      if (seen[i]) fail("duplicate field `" + std::string(names[i]) + "`");
      seen[i] = true;
      visit_field<Record>(
          i, [&](const auto& f) { decode_into(item, out.*f.member); }, Indices{});
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      visit_field<Record>(
          i,
          [&](const auto& f) {
            using T = std::remove_reference_t<decltype(out.*f.member)>;
            if constexpr (kIsOptional<T>) {
              (out.*f.member).reset();
            } else {
              fail("missing field `" + std::string(f.name) + "`");
            }
          },
          Indices{});
    }
  } else if (value.is_sequence()) {
    pickle::Items items(value);
    for (std::size_t i = 0; i < n; ++i) {
      pickle::View item;
      if (!items.next(item)) invalid_length(value.size(), struct_length_expected(info.name, n));
      visit_field<Record>(
          i, [&](const auto& f) { decode_into(item, out.*f.member); }, Indices{});
    }
  } else {
    invalid_type(value, "struct " + std::string(info.name));
  }
  return out;
}

}  // namespace detail

// Decodes the whole byte range as one pickled dict (or positional sequence) into Record.
template <class Record>
Record decode_kwargs(const std::uint8_t* data, std::size_t len) {
  const pickle::Document document = detail::read_root(data, len);
  try {
    return detail::decode_record<Record>(document.root());
  } catch (const std::bad_alloc&) {
    detail::fail("out of memory while filling the keyword record");
  }
}

}  // namespace kestrel::kwargs

// Expands to field(#a, &Record::a), field(#b, &Record::b), ... for up to 64 fields.
#define KESTREL_KWARGS_PARENS_ ()
#define KESTREL_KWARGS_EXPAND_(...) \
  KESTREL_KWARGS_EXPAND2_(          \
      KESTREL_KWARGS_EXPAND2_(KESTREL_KWARGS_EXPAND2_(KESTREL_KWARGS_EXPAND2_(__VA_ARGS__))))
#define KESTREL_KWARGS_EXPAND2_(...) \
  KESTREL_KWARGS_EXPAND1_(           \
      KESTREL_KWARGS_EXPAND1_(KESTREL_KWARGS_EXPAND1_(KESTREL_KWARGS_EXPAND1_(__VA_ARGS__))))
#define KESTREL_KWARGS_EXPAND1_(...) \
  KESTREL_KWARGS_EXPAND0_(           \
      KESTREL_KWARGS_EXPAND0_(KESTREL_KWARGS_EXPAND0_(KESTREL_KWARGS_EXPAND0_(__VA_ARGS__))))
#define KESTREL_KWARGS_EXPAND0_(...) __VA_ARGS__
#define KESTREL_KWARGS_FIELDS_(Record, ...) \
  __VA_OPT__(KESTREL_KWARGS_EXPAND_(KESTREL_KWARGS_FIELD_(Record, __VA_ARGS__)))
#define KESTREL_KWARGS_FIELD_(Record, name, ...)         \
  ::kestrel::kwargs::detail::field<Record>(#name, &Record::name) \
      __VA_OPT__(, KESTREL_KWARGS_FIELD_AGAIN_ KESTREL_KWARGS_PARENS_(Record, __VA_ARGS__))
#define KESTREL_KWARGS_FIELD_AGAIN_() KESTREL_KWARGS_FIELD_

// Declares Record's keyword fields, in the order a positional sequence fills them, and the record
// name its decoding messages print ("expected struct NAME with 2 elements"): the type's own name
// with KESTREL_KWARGS, `display` (a string constant) with KESTREL_KWARGS_NAMED, for a record whose
// messages keep a name other than its type's. Preceded by a template head, it declares a class
// template's fields.
#define KESTREL_KWARGS(Record, ...) KESTREL_KWARGS_NAMED(Record, #Record __VA_OPT__(, ) __VA_ARGS__)
#define KESTREL_KWARGS_NAMED(Record, display, ...)                          \
  [[maybe_unused]] constexpr auto kestrel_kwargs_record(const Record*) {    \
    return ::kestrel::kwargs::detail::record<Record>(                       \
        display __VA_OPT__(, KESTREL_KWARGS_FIELDS_(Record, __VA_ARGS__))); \
  }                                                                         \
  static_assert(true, "")
