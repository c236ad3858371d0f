#include "src/account_inputs.h"

#include "src/align.h"
#include "src/cast.h"

namespace kestrel::equity {

AccountInputs cast_account_inputs(Inputs inputs, std::initializer_list<const char*> required,
                                  const char* expression) {
  // The count is checked before any input is cast, so a short list is reported as such even when
  // an earlier input could not be cast.
  require_inputs(inputs, expression, required);
  const std::size_t count = required.size();

  AccountInputs out;
  out.required.reserve(count);
  for (std::size_t k = 0; k < count; ++k) out.required.push_back(cast_column(inputs[k], float64_type()));
  if (inputs.size() > count) out.flag = cast_column(inputs[count], boolean_type());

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
