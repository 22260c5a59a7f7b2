#!/usr/bin/env bash
# Saves docs/screenshot.png: the main window polling the demo exchange, after a restock, on a
# virtual X display (Xvfb) captured with ImageMagick's import.
#
# It uses the test build of the program (the same program, pointed at an exchange on a free port
# through KELVARO_TEST_EXCHANGE_CENTRE), so it never collides with an exchange on port 18080.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
build=${KELVARO_BUILD_DIR:-build/normal}
program=$build/tests/shell/kelvaro_test_program
exchange=$build/tools/kelvaro-demo-exchange
if [ ! -x "$program" ] || [ ! -x "$exchange" ]; then
  scripts/build.sh normal
fi
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# Every child is killed with this script however it ends (setpriv asks for SIGKILL on its
# parent's death before it runs the child), beside the clean-up below. Not a function: a function
# run in the background is a subshell of its own, which would be the parent that outlives us.
tied=(setpriv --pdeathsig KILL --)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# -noreset: a server that resets as its last client leaves drops a window just starting.
"${tied[@]}" Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for 10 test -s "$work/display" || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# No stock for 3 seconds, then 3: the log shows zeros, then the restock.
"${tied[@]}" "$exchange" --port 0 --stock "0@0,3@3" >"$work/exchange.out" 2>&1 &
pids+=($!)
address=$(wait_for_listening "$work/exchange.out" 10) ||
  { echo "screenshot.sh: the demo exchange did not start" >&2; exit 1; }

KELVARO_TEST_EXCHANGE_CENTRE="http://$address" SDL_AUDIODRIVER=dummy "${tied[@]}" "$program" \
  >"$work/program.out" 2>&1 &
pids+=($!)
find_window() { xdotool search --onlyvisible --name '^Kelvaro By' >"$work/window" 2>/dev/null; }
wait_for 20 find_window || { echo "screenshot.sh: the window did not open" >&2; cat "$work/program.out" >&2; exit 1; }
window=$(head -n1 "$work/window")

# Click 开始 (Start) at its place in the window: left 102, top 186, 88 x 41.
xdotool mousemove --window "$window" 146 206 click 1
sleep 5
# Move the pointer off the window so the buttons show their normal colour.
xdotool mousemove 0 0
sleep 0.3
mkdir -p docs
import -window "$window" docs/screenshot.png
echo "screenshot.sh: saved docs/screenshot.png"
