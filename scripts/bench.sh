#!/usr/bin/env bash
# Builds the benchmarks in Release, runs all of them on loopback and writes docs/performance.md:
# the costs inside one check, the log-box appends, the whole-process load runs beside the Python
# baseline, the restock-to-alarm runs, the program's idle RSS, and the machine they ran on.
#
#   KELVARO_BENCH_BUILD=build/release   the build directory (Release)
#   KELVARO_BENCH_SECONDS=60            the 1 ms run's length
#   KELVARO_BENCH_CHECKS=100000         the memory run's ticks
#   KELVARO_BENCH_JOBS=4                build jobs
#   PYTHON=python3                      the baseline's interpreter
#   KELVARO_BENCH_RESULTS=DIR           keep the raw figures (JSON) in DIR
#
# Every run is bounded (a load run also stops early when 4000 workers are alive at once) and
# talks only to a demo exchange on 127.0.0.1 that it starts itself. Takes about six minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=${KELVARO_BENCH_BUILD:-build/release}
seconds=${KELVARO_BENCH_SECONDS:-60}
checks=${KELVARO_BENCH_CHECKS:-100000}
jobs=${KELVARO_BENCH_JOBS:-4}
python=${PYTHON:-python3}
if [ -x /usr/bin/python3 ] && [ "$python" = python3 ]; then
  python=/usr/bin/python3  # Debian's, as scripts/install-deps.sh installs it
fi

generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKELVARO_TESTS=OFF \
  -DKELVARO_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kelvaro kelvaro-demo-exchange kelvaro-bench-check \
  kelvaro-bench-log-box kelvaro-load kelvaro-bench-window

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
run() {  # run NAME COMMAND...: runs it, shows its output, and notes the command for the report
  local name=$1; shift
  echo "== $name: $*"
  echo "$*" | sed "s|$results/||g" >>"$commands"
  "$@"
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

run check "$bin/kelvaro-bench-check" --benchmark_min_time=0.5 \
  --benchmark_out="$results/check.json" --benchmark_out_format=json
run log-box "$bin/kelvaro-bench-log-box" \
  --benchmark_out="$results/log-box.json" --benchmark_out_format=json
run load-1ms "$bin/kelvaro-load" --interval-ms 1 --seconds "$seconds" \
  --baseline bench/baseline.py --python "$python" --json "$results/load-1ms.json"
run load-100k "$bin/kelvaro-load" --interval-ms 1 --checks "$checks" \
  --json "$results/load-100k.json"
run restock-500ms "$bin/kelvaro-load" --interval-ms 500 --seconds 30 --restock-every 2.3 \
  --json "$results/restock-500ms.json"
run restock-1ms "$bin/kelvaro-load" --interval-ms 1 --seconds 10 --restock-every 1.3 \
  --json "$results/restock-1ms.json"
run window "$bin/kelvaro-bench-window" --idle-seconds 3 --interval-ms 1 --seconds 10 \
  --json "$results/window.json"

# The shipped program, idle: its window open, no polling.
echo "== program-idle: $build/src/shell/kelvaro (offscreen, 3 s, VmRSS)"
echo "$build/src/shell/kelvaro &  # offscreen; after 3 s: grep VmRSS /proc/\$!/status" >>"$commands"
"$build/src/shell/kelvaro" >/dev/null 2>&1 &
program=$!
pids+=("$program")
sleep 3
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$program/status" 2>/dev/null || echo 0)
kill -TERM "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
echo $((rss_kib * 1024)) >"$results/program-idle-rss"
echo "idle program RSS: $((rss_kib / 1024)) MiB"

mkdir -p docs
"$python" bench/render_report.py "$results" bench/performance_notes.md "$commands" \
  >docs/performance.md
echo "bench.sh: wrote docs/performance.md"
