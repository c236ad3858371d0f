"""``python -m kestrel <command>``: the package's commands.

    python -m kestrel backtest PRICES --strategy NAME --strategy-kwargs JSON ...
    python -m kestrel walk-forward PRICES --strategy NAME --grid JSON --train N --test N ...

(``python -m kestrel.scale`` runs a pipeline over many symbols on a Ray cluster.)
"""

from __future__ import annotations

import sys
from typing import Optional, Sequence

COMMANDS = {
    "backtest": "backtest one strategy on a file of prices: statistics and a tear sheet",
    "walk-forward": "walk-forward analysis of a parameter grid: the folds and an out-of-sample tear sheet",
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    usage = "usage: python -m kestrel {" + ",".join(COMMANDS) + "} ...\n" + "".join(
        f"  {name:13} {what}\n" for name, what in COMMANDS.items()
    )
    if argv and argv[0] in ("-h", "--help"):
        print(usage, end="")
        return 0
    if not argv or argv[0] not in COMMANDS:
        given = f"unknown command {argv[0]!r}" if argv else "a command is required"
        print(f"python -m kestrel: error: {given} (one of: {', '.join(COMMANDS)})", file=sys.stderr)
        return 2
    if argv[0] == "walk-forward":
        from .walk_forward_cli import main as walk_forward

        return walk_forward(argv[1:])
    from .backtest import main as backtest

    return backtest(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
