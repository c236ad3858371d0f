"""kestrel: Polars expression plugins for quantitative trading research.

Every function here builds a ``pl.Expr``; the work runs inside the compiled plugin.
"""

from .kestrel import __version__  # the plugin library doubles as this extension module
from .equity import calc_future_ret, to_trades
from .rolling import rolling_zscore
from .sizing import fix_time, martingale, prob_threshold
from .strategies import boll

__all__ = ["__version__", "calc_future_ret", "to_trades", "rolling_zscore", "boll", "martingale", "fix_time",
           "prob_threshold"]
