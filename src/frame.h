// The call frame shared by every export: the fault guard, the per-thread last error and the
// fault reporter. Nothing thrown inside an expression ever leaves through an export.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/error.h"
#include "src/exchange.h"
#include "src/expressions.h"
#include "src/fields.h"
#include "src/kwargs.h"

namespace kestrel {

// Stores a message as the calling thread's last error. A message the host cannot take (one
// holding a NUL byte) or any message while POLARS_PANIC_ON_ERR is "1" is a fault instead.
void set_last_error(const std::string& message);
const char* last_error();

// Arms the fault reporter (first call only); returns whether this call armed it.
bool arm_fault_reporter();

// Reports a fault: "PANIC" as the last error, the description on standard error by the
// reporter's rule.
void report_fault(const char* where, const char* description) noexcept;

// The message of a call whose memory ran out, naming the expression.
std::string out_of_memory_message(const char* where);

// Runs `body` under the fault guard: Error -> last error, anything else -> fault. Memory the
// system will not give (a result too long for it, or a length past what can be allocated at all)
// is the user's to fix with a shorter input or a smaller count, so it is an error too.
template <class Body>
void guarded(const char* where, Body&& body) noexcept {
  try {
    try {
      body();
    } catch (const Error& e) {
      set_last_error(e.what());
    } catch (const std::bad_alloc&) {
      set_last_error(out_of_memory_message(where));
    } catch (const std::length_error&) {
      set_last_error(out_of_memory_message(where));
    }
  } catch (const std::exception& e) {
    report_fault(where, e.what());
  } catch (...) {
    report_fault(where, "unknown fault");
  }
}

using Inputs = std::span<const Column>;

// Imports every input record in order; the first that cannot be imported ends the call.
std::vector<Column> import_inputs(ExportedSeries* inputs, std::size_t count);

// Hands the result to the host: releases whatever the slot held, then writes the new record.
void write_result(const Column& column, ExportedSeries* result);

[[noreturn]] void throw_kwargs_error(const std::exception& e);

// The evaluation frame of an expression whose keywords `decode` reads (from the bytes and their
// length) into a record.
template <class Decode, class Expression>
void evaluate_decoded(const char* name, ExportedSeries* inputs, std::size_t input_count, const uint8_t* kwargs,
                      std::size_t kwargs_len, ExportedSeries* result, Decode decode, Expression expression) noexcept {
  guarded(name, [&] {
    const std::vector<Column> columns = import_inputs(inputs, input_count);
    if (kwargs == nullptr && kwargs_len > 0) fault("null keyword bytes with a non-zero length");
    decltype(decode(kwargs, kwargs_len)) record;
    try {
      record = decode(kwargs, kwargs_len);
    } catch (const kwargs::KwargsError& e) {
      throw_kwargs_error(e);
    }
    write_result(expression(Inputs(columns), record), result);
  });
}

// The evaluation frame of an expression with a keyword record.
template <class Kwargs, class Expression>
void evaluate(const char* name, ExportedSeries* inputs, std::size_t input_count, const uint8_t* kwargs,
              std::size_t kwargs_len, ExportedSeries* result, Expression expression) noexcept {
  evaluate_decoded(
      name, inputs, input_count, kwargs, kwargs_len, result,
      [](const uint8_t* data, std::size_t len) { return kwargs::decode_kwargs<Kwargs>(data, len); }, expression);
}

// The evaluation frame of an expression without keyword arguments: the bytes are never read.
template <class Expression>
void evaluate_plain(const char* name, ExportedSeries* inputs, std::size_t input_count, ExportedSeries* result,
                    Expression expression) noexcept {
  guarded(name, [&] {
    const std::vector<Column> columns = import_inputs(inputs, input_count);
    write_result(expression(Inputs(columns)), result);
  });
}

// Checks that a call has the inputs `expression` reads, named in order; fewer is an error naming
// them, e.g. "to_trades needs 3 inputs (position, time, price), got 1".
void require_inputs(std::size_t count, const char* expression, std::initializer_list<const char*> names);
inline void require_inputs(Inputs inputs, const char* expression, std::initializer_list<const char*> names) {
  require_inputs(inputs.size(), expression, names);
}

// Input k of an expression; reading past the end of the input list is a fault (an expression
// checks its count with require_inputs first).
const Column& input_at(Inputs inputs, std::size_t k);

}  // namespace kestrel

// Every export has its row in the table of expressions (src/expressions.h), and its keyword
// record's fields are the row's keywords, the same names in the same order: a keyword renamed or
// added on one side only does not build.
#define KESTREL_TABLE_ROW_CHECK_(name, fields)                                                              \
  static_assert(::kestrel::expression_table::has_row(#name),                                       \
                #name " has no row in the table of expressions (src/expressions.h)");                      \
  static_assert(!::kestrel::expression_table::has_row(#name) ||                                     \
                    ::kestrel::expression_table::keywords_match(#name, fields),                            \
                "the keyword record of " #name " does not hold the keywords of its row in src/expressions.h, " \
                "in that order");

// Declares one expression: its evaluation export, where `function` takes (Inputs, const Kwargs&)
// and returns the result column, and its field export with the output-field rule `field`
// (src/fields.h), so that what the host plans with is stated where the column is built.
#define KESTREL_EXPRESSION(name, Kwargs, function, field)                                                 \
  KESTREL_TABLE_ROW_CHECK_(name, ::kestrel::kwargs::detail::field_names<Kwargs>())                         \
  KESTREL_EXPORT void _polars_plugin_##name(ExportedSeries* inputs, std::size_t input_count,             \
                                            const uint8_t* kwargs, std::size_t kwargs_len,               \
                                            ExportedSeries* result) {                                    \
    ::kestrel::evaluate<Kwargs>(#name, inputs, input_count, kwargs, kwargs_len, result, function);       \
  }                                                                                                      \
  KESTREL_FIELD(name, field)

// The same for an expression without keyword arguments: `function` takes (Inputs).
#define KESTREL_PLAIN_EXPRESSION(name, function, field)                                                   \
  KESTREL_TABLE_ROW_CHECK_(name, (std::array<std::string_view, 0>{}))                                       \
  KESTREL_EXPORT void _polars_plugin_##name(ExportedSeries* inputs, std::size_t input_count,             \
                                            const uint8_t*, std::size_t, ExportedSeries* result) {       \
    ::kestrel::evaluate_plain(#name, inputs, input_count, result, function);                             \
  }                                                                                                      \
  KESTREL_FIELD(name, field)
