#!/usr/bin/env bash
# Runs the tests on a fresh machine: installs the test requirements that are missing, builds the
# library and the C++ tests once (build/test), runs the C++ tests, then the Python tests, end to
# end in real Polars, against that same library. The sanitizer builds have their own command,
# scripts/test_sanitizers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

python3 scripts/install.py --deps-only --extras test,ray
{ cmake --version && ninja --version; } >/dev/null 2>&1 || python3 -m pip install -q cmake ninja

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
scripts/dev_build.sh build/test "${launcher[@]}"
ctest --test-dir build/test/cmake --output-on-failure -j2

# From outside the source tree, with the library just built first on the path.
cd /tmp && PYTHONPATH="$root/build/test/pkg" python3 -m pytest -q -p no:cacheprovider "$root/tests/python"
