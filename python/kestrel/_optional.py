"""NumPy, which the out-of-sample analyses need and the rest of the package does not."""

from __future__ import annotations

from typing import Any

INSTALL_HINT = "pip install 'kestrel[analysis]'"


def numpy() -> Any:
    """The ``numpy`` module, or an ImportError that says how to install it."""
    try:
        import numpy as np
    except ImportError as error:
        raise ImportError(f"the out-of-sample analyses need NumPy: {INSTALL_HINT}") from error
    return np
