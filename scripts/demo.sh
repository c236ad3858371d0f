#!/usr/bin/env bash
# The demo pipeline on real prices: installs kestrel (only when this checkout has changed since
# the installed copy was built, and only the missing requirements) and runs the examples.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 scripts/install.py --extras demo
python3 examples/demo.py "$@"
