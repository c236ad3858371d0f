#!/usr/bin/env bash
# Builds the library and the C++ tests into DIR (default build/dev) and stages an importable
# package at DIR/pkg, so that several working copies can test side by side:
#   PYTHONPATH=DIR/pkg python -m pytest tests/python
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build/dev}")
shift || true
cmake -S . -B "$dir/cmake" -G Ninja -DKESTREL_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$dir/cmake"
mkdir -p "$dir/pkg/kestrel"
# Links to modules that were renamed or removed since the last build go.
find "$dir/pkg/kestrel" -maxdepth 1 -type l -delete
for f in python/kestrel/*.py; do ln -sf "$(realpath "$f")" "$dir/pkg/kestrel/"; done
cp "$dir/cmake/kestrel.abi3.so" "$dir/pkg/kestrel/"
echo "staged: PYTHONPATH=$dir/pkg"
