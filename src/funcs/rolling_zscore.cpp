// rolling_zscore: the z-score of each value against its own trailing window.
#include "kernels/rolling_zscore.h"
#include "src/window_kwargs.h"

KESTREL_ROLLING_STATISTIC(rolling_zscore, "TsZscoreKwargs")
