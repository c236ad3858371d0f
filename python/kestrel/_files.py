"""Writing a set of files so that a reader never sees a part of it.

The tear sheet, the backtest command and the scale-out all write through :func:`staged`; it lives
here, apart from the Ray module, so that none of them imports Ray's module to write a file.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import uuid
from pathlib import Path
from typing import Iterator, Union

STAGING_PREFIX = ".staging-"


@contextlib.contextmanager
def staged(output: Union[str, Path]) -> Iterator[Path]:
    """A new, empty directory inside ``output`` (created if needed) to write a set of files into.

    When the block ends without an error, every file written there is renamed to the same
    relative path under ``output``, replacing an earlier file of that name; when it raises, none
    is. The staging directory goes either way. Being on the same file system, each rename is
    atomic: a reader never finds a half-written file, and a failure halfway (or a stopped process)
    leaves the earlier files whole. A directory left by a killed process is named
    ``.staging-<random>``."""
    output = Path(output)
    output.mkdir(parents=True, exist_ok=True)
    staging = output / f"{STAGING_PREFIX}{uuid.uuid4().hex}"
    staging.mkdir()
    try:
        yield staging
        moves = [(p, output / p.relative_to(staging)) for p in sorted(staging.rglob("*")) if p.is_file()]
        for _, final in moves:  # the one rename that would fail halfway through the set
            if final.is_dir():
                raise IsADirectoryError(errno.EISDIR, "a directory stands where a file goes", str(final))
        for path, final in moves:
            final.parent.mkdir(parents=True, exist_ok=True)
            os.replace(path, final)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
