#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each
# for SECONDS (default 60), keeping a corpus per target:
#   bash scripts/fuzz.sh [SECONDS] [BUILD_DIR]       (SECONDS 0: build only)
# A finding stops its target and leaves the input as BUILD_DIR/<target>-crash-*; replay it with
#   BUILD_DIR/<target> BUILD_DIR/<target>-crash-...
# Inputs that once found a fault are kept in fuzz/corpus-regressions/<target>/ and replayed first:
# while that fault is not fixed, its target stops on it at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
dir=$(realpath -m "${2:-build/fuzz}")

if ! command -v clang++ >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
fi

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
       -ffp-contract=off -Wall -Wextra -I.)
mkdir -p "$dir/obj"
# The library's sources (not the Python module entry point), each compiled once while unchanged.
objects=()
stale=()
for src in $(ls core/*.cpp src/*.cpp src/funcs/*.cpp kernels/*.cpp strategy/*.cpp strategy/*/*.cpp 2>/dev/null | grep -v '^src/module.cpp$'); do
  obj="$dir/obj/${src//\//_}.o"
  objects+=("$obj")
  if [[ ! -f "$obj" || "$src" -nt "$obj" || -n $(find core src kernels strategy -name '*.h' -newer "$obj" -print -quit) ]]; then
    stale+=("$src")
  fi
done
for src in ${stale[@]+"${stale[@]}"}; do echo "$src"; done |
  xargs -r -P "${FUZZ_JOBS:-2}" -I{} sh -c 'o=$(echo {} | tr / _); clang++ "$@" -c {} -o "'"$dir"'/obj/$o.o"' _ "${flags[@]}"

build() {  # target name, then the library objects it links
  local name=$1
  shift
  clang++ "${flags[@]}" -fsanitize=fuzzer "fuzz/$name.cpp" "$@" -o "$dir/$name"
}
build fuzz_kwargs "$dir/obj/src_pickle.cpp.o" "$dir/obj/src_kwargs.cpp.o" "$dir/obj/core_debug_format.cpp.o"
build fuzz_import "${objects[@]}"
[[ "$seconds" == 0 ]] && exit 0

run() {  # target name, max input length
  local name=$1 max_len=$2
  local seeds=()
  mkdir -p "$dir/corpus/$name"
  [[ -d "$root/fuzz/corpus-regressions/$name" ]] && seeds=("$root/fuzz/corpus-regressions/$name")
  ASAN_OPTIONS=detect_leaks=1 "$dir/$name" -max_len="$max_len" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/$name-" "$dir/corpus/$name" "${seeds[@]}" 2>&1 | tail -12
}
# Keyword pickles stay short; an import input describes several columns, buffers included.
run fuzz_kwargs 512
run fuzz_import 4096
