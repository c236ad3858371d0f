// linspace: evenly spaced values between two scalars, both included.
#include <string>

#include "kernels/ranges.h"
#include "src/adapters.h"
#include "src/cast.h"
#include "src/frame.h"

namespace kestrel {

namespace {

// The single value of a one-row column after its cast; a null (or a value the cast could not
// represent) is an error naming the input.
template <class View>
auto scalar_value(const View& view, const char* what, const char* type) {
  const Element only = view.cursor().next();
  if (!only.valid) throw Error(std::string("linspace: ") + what + " is null after the cast to " + type);
  return only.value;
}

}  // namespace

Column linspace(Inputs inputs) {
  const Column& start = input_at(inputs, 0);
  const Column& end = input_at(inputs, 1);
  const Column& count = input_at(inputs, 2);
  if (start.length() != 1 || end.length() != 1 || count.length() != 1) {
    throw Error("linspace expects all inputs to be scalars");
  }
  const double s = scalar_value(read_float64(cast_column(start, float64_type())), "start", "f64");
  const double e = scalar_value(read_float64(cast_column(end, float64_type())), "end", "f64");
  const double n = scalar_value(read_int32(cast_column(count, int32_type())), "count", "i32");
  return vlinspace(s, e, static_cast<int64_t>(n), start.name);
}

}  // namespace kestrel

KESTREL_PLAIN_EXPRESSION(linspace, kestrel::linspace)
