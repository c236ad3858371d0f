#!/usr/bin/env bash
# The Python tests at both ends of what the package's metadata allows, besides scripts/test.sh's
# run on the default Python:
#   floor:  Python 3.9 with Polars 1.0.0 and the oldest test requirements that work with them;
#   newest: Python 3.13 with the newest Polars and test requirements on PyPI.
# Each runs in a virtual environment of its own under build/versions/, against the library that
# scripts/test.sh built (build/test/pkg): the library is built for the stable ABI of 3.9, so every
# Python loads it as it is. Ray is not installed there; its tests skip, and run in scripts/test.sh.
#
#   scripts/test_versions.sh [floor|newest]...     (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
pkg=$root/build/test/pkg
if [ ! -f "$pkg/kestrel/kestrel.abi3.so" ]; then
  echo "test_versions.sh: no library in $pkg: run scripts/test.sh first" >&2
  exit 1
fi

# The floor: requires-python and polars>=1.0 of pyproject.toml; matplotlib 3.5 is the report's own
# floor. The rest are the oldest with wheels for 3.9 that the tests can use: numpy 1.20
# (sliding_window_view), pandas 1.4 (rolling rank), pyarrow 16 (string_view); scipy 1.5.4 is the
# first with wheels for 3.9. pytest and hypothesis are tools, not floors: the newest for 3.9.
FLOOR_PYTHON=3.9
FLOOR=(polars==1.0.0 numpy==1.20.0 pandas==1.4.0 pyarrow==16.0.0 scipy==1.5.4 matplotlib==3.5.0 pytest hypothesis)
NEWEST_PYTHON=3.13
NEWEST=(polars numpy pandas pyarrow scipy matplotlib pytest hypothesis)

interpreter() {
  # pyenv's build of that version, else one on the PATH.
  local found
  for found in "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/python "$(command -v "python$1" || true)"; do
    if [ -x "$found" ]; then echo "$found"; return; fi
  done
  echo "test_versions.sh: no Python $1 here (looked in pyenv's versions and on the PATH)" >&2
  return 1
}

leg() {
  local name=$1 version=$2 upgrade=$3; shift 3
  local venv=$root/build/versions/$name python
  python=$(interpreter "$version")
  # A venv is made again when its interpreter or its pins change.
  local stamp="$python $*"
  if [ ! -x "$venv/bin/python" ] || [ "$(cat "$venv/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  fi
  # The newest leg takes each new release as it comes.
  "$venv/bin/python" -m pip install -q --disable-pip-version-check $upgrade "$@"
  echo "$stamp" > "$venv/stamp"
  "$venv/bin/python" -c 'import sys, polars; print(f"{sys.argv[1]}: Python {sys.version.split()[0]}, Polars {polars.__version__}")' "$name"

  # The scripts run there too: install.py reads pyproject.toml without tomllib before 3.11, and
  # finds the test requirements already there.
  local said
  said=$("$venv/bin/python" scripts/install.py --deps-only --extras test)
  if [ -n "$said" ]; then
    echo "$name: scripts/install.py found test requirements missing: $said" >&2
    return 1
  fi
  "$venv/bin/python" -m compileall -q scripts bench examples >/dev/null

  # From an empty folder: a Ray session's folder (/tmp/ray) on the path passes for a package.
  mkdir -p "$root/build/versions/run"
  local start=$SECONDS status=0
  (cd "$root/build/versions/run" && PYTHONPATH="$pkg" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    --durations=5 -rs "$root/tests/python") || status=$?
  echo "$name: Python tests: $((SECONDS - start)) s"
  # pytest's 5 (no test ran) fails as any other.
  return $status
}

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(floor newest)
for name in "${legs[@]}"; do
  case $name in
    floor) leg floor "$FLOOR_PYTHON" "" "${FLOOR[@]}" ;;
    newest) leg newest "$NEWEST_PYTHON" --upgrade "${NEWEST[@]}" ;;
    *) echo "test_versions.sh: no leg $name (floor, newest)" >&2; exit 2 ;;
  esac
done
