#!/usr/bin/env bash
# The demo pipeline on real prices: installs kestrel (only when this checkout has changed since
# the installed copy was built, and only the missing requirements) and runs the examples.
# PYTHON names the interpreter (python3 by default; any from 3.9 on).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
"$python" scripts/install.py --extras demo
"$python" examples/demo.py "$@"
