// binary_pattern_vote: the similarity-weighted vote of past Boolean patterns on what comes next.
#include <cstdint>
#include <optional>

#include "kernels/binary_pattern_vote.h"
#include "src/adapters.h"
#include "src/cast.h"
#include "src/frame.h"

namespace kestrel::expressions {

struct BinaryPatternVoteKwargs {
  uint64_t lookup_len = 0;
  uint64_t pattern_len = 0;
  double alpha = 0.0;
  double lambda = 0.0;
  std::optional<uint64_t> predict_n;
};
// The build fails unless these five names, in this order, match the binary_pattern_vote row in
// src/expressions.h.
KESTREL_KWARGS(BinaryPatternVoteKwargs, lookup_len, pattern_len, alpha, lambda, predict_n);

Column binary_pattern_vote(Inputs inputs, const BinaryPatternVoteKwargs& kw) {
  require_inputs(inputs, "binary_pattern_vote", {"expr"});
  const Column& x = input_at(inputs, 0);
  // The input is cast to Boolean first, so the kernel sees flags whatever the input's type.
  const Column flags = cast_column(x, boolean_type());
  // An absent predict_n becomes 1. The other four keywords go into PatternVoteParams unchanged and
  // in this order.
  const PatternVoteParams params{kw.lookup_len, kw.pattern_len, kw.alpha, kw.lambda, kw.predict_n.value_or(1)};
  return kestrel::binary_pattern_vote(read_bool(flags), params, x.name);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(binary_pattern_vote, kestrel::expressions::BinaryPatternVoteKwargs,
                   kestrel::expressions::binary_pattern_vote, kestrel::float64_field)
