#include "src/account_inputs.h"

#include "src/align.h"
#include "src/cast.h"

namespace kestrel::equity {

AccountInputs cast_account_inputs(Inputs inputs, std::size_t required, const char* expression) {
  // All required inputs are taken before any is cast, so a short list is a fault even when an
  // earlier input could not be cast.
  std::vector<const Column*> taken;
  taken.reserve(required);
  for (std::size_t k = 0; k < required; ++k) taken.push_back(&input_at(inputs, k));

  AccountInputs out;
  out.required.reserve(required);
  for (const Column* column : taken) out.required.push_back(cast_column(*column, float64_type()));
  if (inputs.size() > required) out.flag = cast_column(inputs[required], boolean_type());

  std::vector<Column> rows = std::move(out.required);
  if (out.flag) rows.push_back(std::move(*out.flag));
  rows = align_rows(std::move(rows), expression);
  if (out.flag) {
    out.flag = std::move(rows.back());
    rows.pop_back();
  }
  out.required = std::move(rows);
  return out;
}

}  // namespace kestrel::equity
