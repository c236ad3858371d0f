// linspace: evenly spaced values between two scalars, both included.
#include <cstdint>
#include <optional>
#include <string>

#include "kernels/linspace.h"
#include "src/adapters.h"
#include "src/cast.h"
#include "src/frame.h"
#include "src/scalar_read.h"

namespace kestrel::expressions {

namespace {

const char* const kScalars = "linspace expects all inputs to be scalars";

// A null after the cast is either a null input or a value the cast could not represent.
double required(const std::optional<double>& value, const char* what, const char* type) {
  if (!value) throw Error(std::string("linspace: ") + what + " is null after the cast to " + type);
  return *value;
}

}  // namespace

Column linspace(Inputs inputs) {
  require_inputs(inputs, "linspace", {"start", "end", "num"});
  const Column& start = input_at(inputs, 0);
  const Column& end = input_at(inputs, 1);
  const Column& count = input_at(inputs, 2);
  if (start.length() != 1 || end.length() != 1 || count.length() != 1) throw Error(kScalars);
  const double s = required(read_scalar(read_float64(cast_column(start, float64_type())), kScalars), "start", "f64");
  const double e = required(read_scalar(read_float64(cast_column(end, float64_type())), kScalars), "end", "f64");
  const double n = required(read_scalar(read_int32(cast_column(count, int32_type())), kScalars), "count", "i32");
  return kestrel::linspace(s, e, static_cast<int64_t>(n), start.name);
}

}  // namespace kestrel::expressions

KESTREL_PLAIN_EXPRESSION(linspace, kestrel::expressions::linspace, kestrel::float64_field)
