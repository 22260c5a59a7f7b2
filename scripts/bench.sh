#!/usr/bin/env bash
# Builds the benchmarks in Release, runs all of them on loopback and writes docs/performance.md:
# the costs inside one check, the log-box appends, the whole-process load runs, the paired runs
# beside the Python baseline (the check loop, and the whole program in its window on Xvfb driven
# with xdotool), the restock-to-alarm runs, the program's idle RSS, and the machine they ran on.
#
#   KELVARO_BENCH_BUILD=build/release   the build directory (Release)
#   KELVARO_BENCH_SECONDS=60            the 1 ms run's length
#   KELVARO_BENCH_CHECKS=100000         the memory run's ticks
#   KELVARO_BENCH_PAIRS=5               rounds of paired runs (Kelvaro and the baseline in turn)
#   KELVARO_BENCH_PAIR_CHECKS=10000     ticks of each paired check-loop run, at 1 ms
#   KELVARO_BENCH_PAIR_SECONDS=10       each paired window run and baseline run, at 1 ms
#   KELVARO_BENCH_MINUTE_SECONDS=60     the window and the baseline side by side at 500 ms
#   KELVARO_BENCH_RESTOCK_SECONDS=30    the restock run at 500 ms (the 1 ms one is a third)
#   KELVARO_BENCH_MIN_TIME=0.5          Google Benchmark's minimum time per piece (seconds)
#   KELVARO_BENCH_JOBS=4                build jobs
#   PYTHON=python3                      the baseline's interpreter
#   KELVARO_BENCH_RESULTS=DIR           keep the raw figures (JSON) in DIR
#
# Every run is bounded (each has a time limit; a load run also stops early when 4000 workers are
# alive at once; a program whose window does not open is a failed run, not a wait) and talks
# only to demo exchanges on 127.0.0.1 that it starts itself. A run that fails is reported as not
# measured and the others go on. Takes about nine minutes after the build; short settings such as
#   KELVARO_BENCH_SECONDS=5 KELVARO_BENCH_CHECKS=5000 KELVARO_BENCH_PAIRS=2 \
#   KELVARO_BENCH_PAIR_CHECKS=2000 KELVARO_BENCH_PAIR_SECONDS=2 KELVARO_BENCH_MINUTE_SECONDS=5 \
#   KELVARO_BENCH_RESTOCK_SECONDS=6 KELVARO_BENCH_MIN_TIME=0.05 scripts/bench.sh
# try it out in about a minute and a half (their figures mean little).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scripts/install-deps.sh

build=${KELVARO_BENCH_BUILD:-build/release}
seconds=${KELVARO_BENCH_SECONDS:-60}
checks=${KELVARO_BENCH_CHECKS:-100000}
pairs=${KELVARO_BENCH_PAIRS:-5}
pair_checks=${KELVARO_BENCH_PAIR_CHECKS:-10000}
pair_seconds=${KELVARO_BENCH_PAIR_SECONDS:-10}
minute_seconds=${KELVARO_BENCH_MINUTE_SECONDS:-60}
restock_seconds=${KELVARO_BENCH_RESTOCK_SECONDS:-30}
min_time=${KELVARO_BENCH_MIN_TIME:-0.5}
jobs=${KELVARO_BENCH_JOBS:-4}
python=${PYTHON:-python3}
if [ -x /usr/bin/python3 ] && [ "$python" = python3 ]; then
  python=/usr/bin/python3  # Debian's, as scripts/install-deps.sh installs it
fi

# The tests are configured for the program's test build only (the same program, pointed at an
# exchange on any port through the environment): the paired runs start it in its window.
configure "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARO_TESTS=ON -DKELVARO_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kelvaro kelvaro-demo-exchange kelvaro-bench-check \
  kelvaro-bench-log-box kelvaro-load kelvaro-bench-window kelvaro-floor-loop kelvaro_test_program

if [ -n "${KELVARO_BENCH_RESULTS:-}" ]; then
  results=$KELVARO_BENCH_RESULTS
  mkdir -p "$results"
  rm -f "$results"/*.json "$results"/commands.txt
  keep=1
else
  results=$(mktemp -d)
  keep=0
fi
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ "$keep" = 1 ] || rm -rf "$results"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
bin=$build/bench
commands=$results/commands.txt
# run NAME LIMIT COMMAND...: runs it for at most LIMIT seconds, shows its output, and notes the
# command for the report. A run that fails or overruns leaves its figures out; the rest go on.
run() {
  local name=$1 limit=$2; shift 2
  echo "== $name: $*"
  echo "$*" | sed "s|$results/||g" >>"$commands"
  local status=0
  timeout -k 10 "$limit" "$@" || status=$?
  if [ "$status" != 0 ]; then
    echo "== $name failed (status $status); its figures are left out" >&2
  fi
  return 0
}

{
  echo "nproc: $(nproc)"
  echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
  echo "memory: $(free -h | awk '/^Mem:/ { print $2 }')"
  echo "kernel: $(uname -sr)"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "python: $("$python" --version 2>&1)"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "tree: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src tools 2>/dev/null ||
      echo ', with changes not yet committed in src/ or tools/')"
  fi
} >"$results/machine.txt"

echo "cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build" >"$commands"
echo "export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy" >>"$commands"

limit() {  # limit SECONDS: a generous bound for a run planned to take SECONDS
  awk -v s="$1" 'BEGIN { printf "%d", s * 3 + 120 }'
}
restock_fast=$(awk -v s="$restock_seconds" 'BEGIN { printf "%g", s / 3 }')
run check 600 "$bin/kelvaro-bench-check" --benchmark_min_time="$min_time" \
  --benchmark_out="$results/check.json" --benchmark_out_format=json
run log-box 600 "$bin/kelvaro-bench-log-box" --benchmark_min_time="$min_time" \
  --benchmark_out="$results/log-box.json" --benchmark_out_format=json
run load-1ms "$(limit "$seconds")" "$bin/kelvaro-load" --interval-ms 1 --seconds "$seconds" \
  --json "$results/load-1ms.json"
run load-100k "$(limit "$((checks / 1000))")" "$bin/kelvaro-load" --interval-ms 1 \
  --checks "$checks" --json "$results/load-100k.json"
run restock-500ms "$(limit "$restock_seconds")" "$bin/kelvaro-load" --interval-ms 500 \
  --seconds "$restock_seconds" --restock-every 2.3 --json "$results/restock-500ms.json"
run restock-1ms "$(limit "$restock_fast")" "$bin/kelvaro-load" --interval-ms 1 \
  --seconds "$restock_fast" --restock-every 1.3 --json "$results/restock-1ms.json"
# Kelvaro, the baseline and the C + libcurl floor in turn against one exchange, on one Xvfb
# display; then the window and the baseline side by side at 500 ms; then kelvaro-bench-window in
# a window on the display.
paired_limit=$(awk -v p="$pairs" -v c="$pair_checks" -v s="$pair_seconds" \
  -v m="$minute_seconds" 'BEGIN { printf "%d", p * (c * 0.003 + 5 * s + 150) + m + 3 * s + 300 }')
run paired "$paired_limit" "$python" bench/paired.py \
  --exchange "$build/tools/kelvaro-demo-exchange" --load "$bin/kelvaro-load" \
  --program "$build/tests/shell/kelvaro_test_program" --window-bench "$bin/kelvaro-bench-window" \
  --baseline bench/baseline.py --floor "$bin/kelvaro-floor-loop" --python "$python" \
  --pairs "$pairs" --checks "$pair_checks" \
  --seconds "$pair_seconds" --minute-seconds "$minute_seconds" \
  --json "$results/paired.json" --window-json "$results/window.json"

# The shipped program, idle: its window open, no polling.
echo "== program-idle: $build/src/shell/kelvaro (offscreen, 3 s, VmRSS)"
echo "$build/src/shell/kelvaro &  # offscreen; after 3 s: grep VmRSS /proc/\$!/status" >>"$commands"
"$build/src/shell/kelvaro" >/dev/null 2>&1 &
program=$!
pids+=("$program")
sleep 3
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$program/status" 2>/dev/null || echo 0)
kill -TERM "$program" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
rss_kib=${rss_kib:-0}
echo $((rss_kib * 1024)) >"$results/program-idle-rss"
echo "idle program RSS: $((rss_kib / 1024)) MiB"

mkdir -p docs
"$python" bench/render_report.py "$results" bench/performance_notes.md "$commands" \
  >docs/performance.md
echo "bench.sh: wrote docs/performance.md"
