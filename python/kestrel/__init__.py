"""kestrel: Polars expression plugins for quantitative trading research.

Every function here builds a ``pl.Expr``; the work runs inside the compiled plugin.
"""

from .kestrel import __version__  # the plugin library doubles as this extension module
from .equity import (
    calc_future_ret,
    calc_future_ret_with_spread,
    calc_tick_future_ret,
    calc_tick_future_ret_full,
    to_trades,
)
from .rolling import rolling_zscore
from .strategies import boll

__all__ = [
    "__version__", "calc_future_ret", "calc_future_ret_with_spread", "calc_tick_future_ret",
    "calc_tick_future_ret_full", "to_trades", "rolling_zscore", "boll",
]
