// tick_up_prob: the up-move probability of the queue model for every (ask, bid) row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/tick_up_prob.h"
#include "src/adapters.h"
#include "src/align.h"
#include "src/frame.h"

namespace kestrel::expressions {

struct TickUpProbKwargs {
  std::optional<uint64_t> degree;
};
KESTREL_KWARGS(TickUpProbKwargs, degree);

Column tick_up_prob(Inputs inputs, const TickUpProbKwargs& kw) {
  require_inputs(inputs, "tick_up_prob", {"ask", "bid"});
  const Column& ask = input_at(inputs, 0);
  const Column& bid = input_at(inputs, 1);
  if (!dispatches_numeric(ask.type) || !dispatches_numeric(bid.type)) {
    throw Error("dtype1 " + display_name(ask.type) + " and dtype2 " + display_name(bid.type) +
                " not\n            supported for tick_up_prob, expected Int32, Int64, Float32, Float64." +
                column_hint(dispatches_numeric(ask.type) ? bid : ask));
  }
  const uint64_t degree = kw.degree.value_or(1000000);
  if (degree > kMaxUpTickDegree) {
    throw Error("tick_up_prob: degree must be at most " + std::to_string(kMaxUpTickDegree) + ", got " +
                std::to_string(degree));
  }
  const UpTickRule rule(degree);
  const std::vector<Column> rows = align_rows({ask, bid}, "tick_up_prob");
  // The kernel reads both columns as doubles: one instance for the two columns widened once,
  // rather than one per pair of types.
  const Float64View a = read_as_float64(rows[0], "tick_up_prob", DispatchMessage::WithExpected);
  const Float64View b = read_as_float64(rows[1], "tick_up_prob", DispatchMessage::WithExpected);
  return kestrel::tick_up_prob(a.view(), b.view(), rule, ask.name);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(tick_up_prob, kestrel::expressions::TickUpProbKwargs, kestrel::expressions::tick_up_prob,
                   kestrel::float64_field)
