/*
 * Turns the host's input field records into Field values, derives the output field from them, and
 * exports it into the host's result slot. fixed_type_field pairs the first input's name with a
 * fixed type and catches exceptions itself. computed_field hands all inputs to a rule under the
 * shared fault guard.
 */
#include "src/fields.h"

#include <string>
#include <vector>

#include "src/frame.h"
#include "src/schema.h"

namespace kestrel {
namespace {

std::vector<Field> import_fields(const ArrowSchema* fields, std::size_t count) {
  if (count > 0 && fields == nullptr) fault("null field list");
  std::vector<Field> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(import_field(&fields[i]));
  return out;
}

void write_field(const Field& field, ArrowSchema* result) {
  if (result == nullptr) fault("null result slot");
  OwnedSchema schema = export_field(field);
  // The old record is released only after export_field has succeeded, so a failing export leaves
  // the slot as it was.
  if (result->release != nullptr) result->release(result);
  *result = schema.take();
}

}  // namespace

void fixed_type_field(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result,
                      DataType (*type)()) noexcept {
  try {
    const std::vector<Field> inputs = import_fields(fields, count);
    if (inputs.empty()) {
      set_last_error(std::string("the output field of ") + name + " needs at least one input field");
      return;
    }
    write_field(Field{inputs.front().name, type()}, result);
  } catch (const std::exception& e) {
    // set_last_error can itself throw, under POLARS_PANIC_ON_ERR or with a NUL in the message, so
    // that case falls back to report_fault.
    try {
      set_last_error(std::string("the output field of ") + name + " could not be computed: " + e.what());
    } catch (...) {
      report_fault(name, e.what());
    }
  } catch (...) {
    report_fault(name, "unknown fault");
  }
}

void computed_field(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result,
                    Field (*rule)(std::span<const Field>)) noexcept {
  guarded(name, [&] {
    const std::vector<Field> inputs = import_fields(fields, count);
    write_field(rule(inputs), result);
  });
}

}  // namespace kestrel
