"""kestrel: Polars expression plugins for quantitative trading research.

Every function here builds a ``pl.Expr``; the work runs inside the compiled plugin.
"""

from .kestrel import __version__  # the plugin library doubles as this extension module
from .equity import calc_future_ret, to_trades
from .rolling import rolling_zscore
from .strategies import boll
from .utils import compose_by, cut, if_then, linspace, zscore

__all__ = ["__version__", "calc_future_ret", "to_trades", "rolling_zscore", "boll",
           "zscore", "cut", "if_then", "compose_by", "linspace"]
