#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kelvaro. When the program was built for the local
# demo exchange (the default), the demo exchange is started beside it and stopped with it.
# Extra arguments go to the CMake configure step (for example -DKELVARO_EXCHANGE_CENTRE=...).
# Without a host among them the program is built for the demo exchange again, whatever an
# earlier build was configured with.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
default_centre=http://127.0.0.1:18080
given_centre=no
for argument in "$@"; do
  case "$argument" in -DKELVARO_EXCHANGE_CENTRE=* | -DKELVARO_EXCHANGE_CENTRE:*) given_centre=yes ;; esac
done
if [ "$given_centre" = no ]; then
  set -- "$@" "-DKELVARO_EXCHANGE_CENTRE=$default_centre"
fi
scripts/install-deps.sh
scripts/build.sh normal "$@"

program=build/normal/src/shell/kelvaro
exchange=build/normal/tools/kelvaro-demo-exchange
if [ ! -x "$program" ]; then
  echo "run.sh: the build succeeded, but there is no program to start yet."
  exit 0
fi

centre=$(sed -n 's/^KELVARO_EXCHANGE_CENTRE:[A-Z]*=//p' build/normal/CMakeCache.txt)
if [ "$centre" != "$default_centre" ]; then
  echo "run.sh: built for the exchange centre at $centre; no demo exchange is started" \
    "(scripts/run.sh without -DKELVARO_EXCHANGE_CENTRE builds for the demo exchange again)." >&2
  exec "$program"
fi

if [ ! -x "$exchange" ]; then
  echo "run.sh: the program polls the local demo exchange, but it has not been built." >&2
  exit 1
fi
# The demo exchange has no stock for the first 20 seconds, then 3: Start, wait, and it rings.
log=$(mktemp)
"$exchange" --port 18080 --stock "0@0,3@20" --exit-with-parent >"$log" 2>&1 &
exchange_pid=$!
trap 'kill "$exchange_pid" 2>/dev/null || true; wait "$exchange_pid" 2>/dev/null || true; rm -f "$log"' EXIT
if ! wait_for_listening "$log" 5 "$exchange_pid" >/dev/null &&
  ! kill -0 "$exchange_pid" 2>/dev/null; then
  echo "run.sh: the demo exchange did not start on port 18080 ($(head -n1 "$log"))." >&2
  echo "run.sh: starting Kelvaro anyway; it polls whatever answers there." >&2
fi
status=0
"$program" || status=$?
exit "$status"
