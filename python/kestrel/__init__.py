"""kestrel: Polars expression plugins for quantitative trading research.

Every function here builds a ``pl.Expr``; the work runs inside the compiled plugin.
"""

from .kestrel import __version__  # the plugin library doubles as this extension module
from .equity import calc_future_ret, to_trades
from .rolling import rolling_zscore
from .strategies import auto_boll, auto_tangqian, boll, delay_boll

__all__ = ["__version__", "calc_future_ret", "to_trades", "rolling_zscore", "boll", "auto_boll", "delay_boll", "auto_tangqian"]
