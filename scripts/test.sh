#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
status=0
run_suite() {
  local variant=$1
  echo "== $variant build =="
  scripts/build.sh "$variant"
  echo "== $variant tests =="
  (cd "build/$variant" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
}

run_suite normal
exit $status
