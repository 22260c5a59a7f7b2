# Pieces the scripts share; a script sources it from the top of the tree (. scripts/lib.sh) after
# its cd there. Nothing here runs on its own.

# configure DIR ARGS...: the CMake configure step of the build in DIR. A new build directory gets
# Ninja; one already configured keeps the generator it has (CMake refuses to change it).
configure() {
  local dir=$1
  shift
  local generator=()
  [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" "$@"
}

# The environment the test programs and fuzz targets run in: the sanitizers stop at their first
# report (leaks included), and Qt draws offscreen. Settings already in the environment win.
export_test_environment() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
}

# wait_for SECONDS COMMAND...: runs COMMAND every tenth of a second until it succeeds; fails once
# SECONDS have passed.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_listening FILE SECONDS [PID]: waits until the demo exchange whose output goes to FILE
# says "listening on 127.0.0.1:PORT", and prints that address. Fails when SECONDS pass first, or
# as soon as process PID (the exchange) has ended. bench/paired.py waits through it too.
wait_for_listening() {
  local file=$1 seconds=$2 pid=${3:-}
  for _ in $(seq $((seconds * 10))); do
    if grep -q 'listening on' "$file"; then
      sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$file" | head -n1
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
  done
  return 1
}
