// Output-field rules: what column an expression will produce, answered from the input fields
// alone while the host plans a query. Each expression states its rule where its evaluation export
// is declared (KESTREL_EXPRESSION in src/frame.h), so the declared type stands beside the code
// that builds the column.
#pragma once

#include <cstddef>
#include <span>

#include "core/arrow_abi.h"
#include "core/dtype.h"

#define KESTREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace kestrel {

// A field rule: fills `result` for the expression `name` from `count` input fields, or records
// the thread's last error and leaves the slot as it was. Never throws.
using FieldRule = void (*)(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result);

// The first input's name with a fixed type. Without a readable first field there is no sound
// answer, so such a request records a message.
void fixed_type_field(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result,
                      DataType (*type)()) noexcept;

template <DataType (*kType)()>
void fixed_field(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result) noexcept {
  fixed_type_field(name, fields, count, result, kType);
}

inline constexpr FieldRule float64_field = &fixed_field<float64_type>;
inline constexpr FieldRule int32_field = &fixed_field<int32_type>;

// The field that `rule` computes from the input fields. The rule runs under the fault guard: an
// Error it throws (a missing input, types that do not fit together) becomes the last error.
void computed_field(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result,
                    Field (*rule)(std::span<const Field>)) noexcept;

template <Field (*kRule)(std::span<const Field>)>
void field_by(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result) noexcept {
  computed_field(name, fields, count, result, kRule);
}

}  // namespace kestrel

// Defines the field export of expression `name` with a rule above.
#define KESTREL_FIELD(name, rule)                                                                \
  KESTREL_EXPORT void _polars_plugin_field_##name(const ArrowSchema* fields, std::size_t count, \
                                                  ArrowSchema* result) {                        \
    (rule)(#name, fields, count, result);                                                       \
  }
