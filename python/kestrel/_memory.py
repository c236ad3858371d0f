"""Result memory from Polars' own allocator.

Polars publishes its allocator as a capsule. Handed to the library once, at import, it makes the
library's results come from the same allocator as Polars' own columns: the memory a query frees
serves the next call, where the C++ heap would hand large results fresh pages to fault in and zero
on every call. Where the capsule is not found (another Polars build), the library keeps its own
heap; results are the same either way.
"""

from __future__ import annotations

import importlib

from . import kestrel as _library

# The modules that have carried the capsule across Polars releases, newest first.
_CAPSULE_MODULES = ("polars._plr", "polars.polars")


def host_allocator_capsule():
    """Polars' allocator capsule, or None where this Polars has none."""
    for name in _CAPSULE_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        capsule = getattr(module, "_allocator", None)
        if capsule is not None and type(capsule).__name__ == "PyCapsule":
            return capsule
    return None


def share_host_allocator() -> bool:
    """Results come from Polars' allocator from now on; False where it is not found."""
    capsule = host_allocator_capsule()
    if capsule is None:
        return False
    try:
        return bool(_library._use_host_allocator(capsule))
    except TypeError:  # a capsule under the same attribute that is not the allocator
        return False
