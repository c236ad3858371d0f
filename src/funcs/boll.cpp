// The Bollinger-band strategy expression.
#include "src/strategy/from_input.h"
#include "strategy/strategies/boll.h"

KESTREL_STRATEGY(boll, kestrel::BollKwargs, kestrel::boll)
