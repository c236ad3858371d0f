#!/usr/bin/env bash
# The demo pipeline on real prices: installs kestrel and runs the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q ".[demo]"
python3 examples/demo.py "$@"
