// The binary-pattern vote: for every row of a Boolean column, the similarity-weighted mean of
// what followed the earlier stretches of the trailing window that resemble its latest values.
#pragma once

#include <cstdint>
#include <string>

#include "core/column.h"
#include "core/views.h"

namespace kestrel {

struct PatternVoteParams {
  uint64_t lookup_len = 0;   // rows in the trailing window
  uint64_t pattern_len = 0;  // P: length of the matched stretch
  double alpha = 0.0;        // base of the position weights of the distance
  double lambda = 0.0;       // decay of the vote weight e^(-lambda d)
  uint64_t predict_n = 1;    // Q: rows after a stretch whose mean is its outcome
};

// The vote weight of a candidate at distance d: a power of e, so that d = 0 weighs exactly 1.
double vote_weight(double lambda, double d);

// One vote per row, in one chunk: null until the window holds P + Q rows, and where the weights
// sum to 0 (or the vote is NaN). A window shorter than P + Q is an Error, raised before any row.
Column binary_pattern_vote(const BoolView& view, const PatternVoteParams& params, std::string name);

}  // namespace kestrel
