"""kestrel: Polars expression plugins for quantitative trading research.

Every function here builds a ``pl.Expr``; the work runs inside the compiled plugin.
"""

from ._plugin import REGISTERED
from .accounts import calc_future_ret, calc_future_ret_with_spread, calc_tick_future_ret, calc_tick_future_ret_full
from .boolean_patterns import binary_consecutive_prop, binary_pattern_vote
from .kestrel import __version__  # the plugin library doubles as this extension module
from ._memory import share_host_allocator
from .mean_reversion import half_life
from .order_book import tick_up_prob
# out of sample: kestrel.walk_forward(frame, "boll", grid, ...), kestrel.overfitting(...)
from .out_of_sample import overfitting, walk_forward, walk_forward_paths
from .tear_sheet import report
# parameter grids: kestrel.sweep(frame, "boll", grid, ...)
from .sweeps import (sweep, sweep_auto_boll, sweep_auto_tangqian, sweep_boll, sweep_delay_boll, sweep_fix_time,
                    sweep_martingale, sweep_prob_threshold)
from .rolling import fdiff, rolling_ewm, rolling_kurt, rolling_rank, rolling_skew, rolling_zscore
from . import stats  # backtest statistics as plain Polars expressions: kestrel.stats.sharpe(...)
from .strategies import auto_boll, auto_tangqian, boll, delay_boll, fix_time, martingale, prob_threshold
from .trades import round_trips, to_trades
from .utils import compose_by, cut, if_then, linspace, zscore

share_host_allocator()  # before any query runs: results then come from Polars' own allocator

# The public names are the registered expressions (each module registers its own on import), so
# a new one cannot be left out.
__all__ = ["__version__", *REGISTERED]
