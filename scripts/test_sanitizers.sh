#!/usr/bin/env bash
# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize), and the
# thread stress test, eight threads calling the exports at once, under ThreadSanitizer
# (build/tsan). Needs what scripts/test.sh installs (CMake, Ninja, GoogleTest).
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B build/sanitize -G Ninja -DKESTREL_BUILD_TESTS=ON -DKESTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build/sanitize --target kestrel_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/sanitize --output-on-failure -j2

cmake -S . -B build/tsan -G Ninja -DKESTREL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build/tsan --target kestrel_thread_stress
TSAN_OPTIONS=halt_on_error=1 build/tsan/kestrel_thread_stress
