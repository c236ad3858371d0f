"""Every Python block of the README runs on its own from the repository root and prints what its
comment lines say: each line that starts with "# " is the next line of output, in order. A block
whose first line is "# needs Ray..." runs only where Ray is installed."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
NEEDS_RAY = "# needs Ray"


def test_every_example_shows_what_it_prints():
    assert BLOCKS
    silent = [k for k, block in enumerate(BLOCKS) if not any(line.startswith("# ") for line in block.splitlines()[1:])]
    assert silent == []


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{k}" for k in range(len(BLOCKS))])
def test_block_runs_and_prints_what_it_says(block):
    lines = block.splitlines()
    if lines[0].startswith(NEEDS_RAY):
        if importlib.util.find_spec("ray") is None:
            pytest.skip("needs Ray")
        lines = lines[1:]
    expected = [line[2:] for line in lines if line.startswith("# ")]
    done = subprocess.run([sys.executable, "-c", block], cwd=ROOT, capture_output=True, text=True,
                          env=dict(os.environ, RAY_USAGE_STATS_ENABLED="0"), timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected
