#!/usr/bin/env bash
# Runs every test on a fresh machine: installs the package with its test extras, builds and runs
# the C++ tests (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer) and the thread
# stress test (under ThreadSanitizer), then runs the Python tests, end to end in real Polars,
# against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

python3 -m pip install -q cmake ninja
python3 -m pip install -q ".[test,ray]"

cmake -S . -B build/test -G Ninja -DKESTREL_BUILD_TESTS=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure

cmake -S . -B build/sanitize -G Ninja -DKESTREL_BUILD_TESTS=ON -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/sanitize --target kestrel_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/sanitize --output-on-failure

# Eight threads calling the exports at once, under ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DKESTREL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan --target kestrel_thread_stress
TSAN_OPTIONS=halt_on_error=1 build/tsan/kestrel_thread_stress

# From outside the source tree, so that `import kestrel` finds the installed package.
cd /tmp && python3 -m pytest -q -p no:cacheprovider "$root/tests/python"
