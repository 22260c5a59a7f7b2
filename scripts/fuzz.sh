#!/usr/bin/env bash
# Runs every fuzz target built in build/fuzz (scripts/build.sh fuzz) for a bounded time each. A
# target starts from a scratch copy of its committed seed corpus and stored reproducers
# (tests/fuzz/corpus/<target>/, tests/fuzz/regressions/<target>/), so the committed corpus never
# grows, with tests/fuzz/<target>.dict as its dictionary when there is one. Exits non-zero when
# any target crashes, leaks, times out or runs out of memory, and prints where the input that did
# it was kept and how to replay it.
#
#   FUZZ_SECONDS=20          fuzzing time per target
#   FUZZ_TARGETS="text ..."  run only these targets (names without _fuzz)
#   FUZZ_BUILD=build/fuzz    build directory holding the targets
#   FUZZ_ARTIFACTS=dir       where crashing inputs go (default <build>/artifacts)
#   FUZZ_KEEP_CORPUS=dir     keep each grown corpus in dir/<target>/ instead of throwing it away
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

build=${FUZZ_BUILD:-build/fuzz}
seconds=${FUZZ_SECONDS:-20}
artifacts=${FUZZ_ARTIFACTS:-$build/artifacts}
# A single input that runs longer than this counts as a hang.
unit_timeout=${FUZZ_UNIT_TIMEOUT:-10}

export_test_environment

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for name in $FUZZ_TARGETS; do
    targets+=("$build/fuzz/${name}_fuzz")
  done
else
  while IFS= read -r path; do
    targets+=("$path")
  done < <(find "$build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in $build/fuzz; build them with scripts/build.sh fuzz" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for binary in "${targets[@]}"; do
  name=$(basename "$binary" _fuzz)
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: $binary is not built" >&2
    failed+=("$name")
    continue
  fi
  corpus=$scratch/$name
  mkdir -p "$corpus" "$artifacts/$name"
  for seeds in "tests/fuzz/corpus/$name" "tests/fuzz/regressions/$name"; do
    if [ -d "$seeds" ]; then
      find "$seeds" -maxdepth 1 -type f ! -name '.*' -exec cp -t "$corpus" {} +
    fi
  done
  dictionary=()
  if [ -f "tests/fuzz/$name.dict" ]; then
    dictionary=(-dict="tests/fuzz/$name.dict")
  fi
  log=$scratch/$name.log
  echo "== fuzz $name: ${seconds}s, $(find "$corpus" -type f | wc -l) seeds =="
  status=0
  # libFuzzer ends the run itself; the outer limit only catches a target that does not.
  timeout --signal=KILL $((seconds + unit_timeout + 120)) \
    "$binary" -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name/" "${dictionary[@]}" "$corpus" >"$log" 2>&1 ||
    status=$?
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb:[[:space:]]*//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    echo "fuzz $name: FAILED (exit status $status)"
    grep -E 'check failed|ERROR: |SUMMARY: |^    #[0-9]+ ' "$log" | head -40 || true
    if [ "$status" -eq 137 ]; then
      echo "fuzz $name: killed after $((seconds + unit_timeout + 120))s without ending"
    fi
    while IFS= read -r unit; do
      echo "fuzz $name: reproducer $unit"
      echo "fuzz $name:   replay with: $binary $unit"
    done < <(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")
    echo "fuzz $name: full log follows"
    tail -60 "$log"
    failed+=("$name")
  else
    echo "fuzz $name: ok, ${done_line#\#}, ${rate:-?} exec/s, peak RSS ${rss:-?} MB"
  fi
  if [ -n "${FUZZ_KEEP_CORPUS:-}" ]; then
    mkdir -p "$FUZZ_KEEP_CORPUS/$name"
    cp -r "$corpus"/. "$FUZZ_KEEP_CORPUS/$name/"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: all ${#targets[@]} targets ran ${seconds}s without a fault"
