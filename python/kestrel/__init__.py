"""kestrel: Polars expression plugins for quantitative trading research.

Every function here builds a ``pl.Expr``; the work runs inside the compiled plugin.
"""

from . import equity, rolling, strategies, utils  # noqa: F401  (each module registers its expressions)
from . import equity, patterns, rolling, strategies  # noqa: F401  (each module registers its expressions)
from . import equity, rolling, sizing, strategies  # noqa: F401  (each module registers its expressions)
from ._plugin import REGISTERED
from .equity import (
    calc_future_ret,
    calc_future_ret_with_spread,
    calc_tick_future_ret,
    calc_tick_future_ret_full,
    to_trades,
)
from .kestrel import __version__  # the plugin library doubles as this extension module
from .rolling import fdiff, half_life, rolling_ewm, rolling_kurt, rolling_rank, rolling_skew, rolling_zscore
from .strategies import auto_boll, auto_tangqian, boll, delay_boll
from .patterns import binary_consecutive_prop, binary_pattern_vote, tick_up_prob
from .rolling import rolling_zscore
from .sizing import fix_time, martingale, prob_threshold
from .strategies import boll
from .utils import compose_by, cut, if_then, linspace, zscore

# The public names are the registered expressions, so a new one cannot be left out.
__all__ = ["__version__", *REGISTERED]
