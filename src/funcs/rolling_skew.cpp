// rolling_skew: the rolling sample skewness of the valid values in each row's trailing window.
#include "kernels/rolling_skew_kurt.h"
#include "src/window_kwargs.h"

KESTREL_ROLLING_STATISTIC(rolling_skew, "TsSkewKwargs")
