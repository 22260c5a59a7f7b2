#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest: as built
# normally, under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer; then
# each fuzz target for a bounded time. Exits non-zero when anything fails.
#
#   KELVARO_LONG_TESTS=1   also run the long load and fault runs (minutes each)
#   KELVARO_VARIANTS="normal asan"   run only these variants (default: normal asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/install-deps.sh

jobs=$(nproc)
variants=${KELVARO_VARIANTS:-normal asan tsan fuzz}
failed=()

export_test_environment

for variant in $variants; do
  echo "== $variant: build =="
  if ! scripts/build.sh "$variant"; then
    failed+=("$variant build")
    continue
  fi
  if [ "$variant" = fuzz ]; then
    echo "== fuzz: bounded runs =="
    scripts/fuzz.sh || failed+=("fuzz")
    continue
  fi
  echo "== $variant: tests =="
  if ! (cd "build/$variant" && ctest --output-on-failure -j "$jobs" --timeout 900); then
    failed+=("$variant tests")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test runs passed: $variants"
