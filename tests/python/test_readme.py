"""Every Python block of the README runs on its own from the repository root and prints what its
last comment line says."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{k}" for k in range(len(BLOCKS))])
def test_block_runs_and_prints_what_it_says(block):
    expected = [line[2:] for line in block.splitlines() if line.startswith("# ")]
    done = subprocess.run([sys.executable, "-c", block], cwd=ROOT, capture_output=True, text=True,
                          env=dict(os.environ), timeout=300)
    assert done.returncode == 0, done.stderr
    if expected:
        assert done.stdout.strip().splitlines()[-1] == expected[-1]
