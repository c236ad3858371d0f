#include "src/account_inputs.h"

#include "src/align.h"
#include "src/cast.h"

namespace kestrel::equity {

AccountInputs::AccountInputs(Inputs inputs, std::initializer_list<const char*> required, const char* expression) {
  // The count is checked before any input is cast, so a short list is reported as such even when
  // an earlier input could not be cast.
  require_inputs(inputs, expression, required);
  const std::size_t count = required.size();

  std::vector<Column> rows;
  rows.reserve(count + 1);
  for (std::size_t k = 0; k < count; ++k) rows.push_back(cast_column(inputs[k], float64_type()));
  const bool flagged = inputs.size() > count;
  if (flagged) rows.push_back(cast_column(inputs[count], boolean_type()));
  rows = align_rows(std::move(rows), expression);
  if (flagged) {
    flag_column_ = std::move(rows.back());
    rows.pop_back();
    flag_ = read_bool(*flag_column_);
  }
  required_ = std::move(rows);
}

}  // namespace kestrel::equity
