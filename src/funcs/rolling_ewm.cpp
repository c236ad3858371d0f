// rolling_ewm: the exponentially weighted mean of the valid values in each row's trailing window.
#include "kernels/rolling_ewm.h"
#include "src/window_kwargs.h"

KESTREL_ROLLING_STATISTIC(rolling_ewm, "TsEwmKwargs")
