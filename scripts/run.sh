#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kelvaro. When the program was built for the local
# demo exchange (the default), the demo exchange is started beside it and stopped with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh normal "$@"

if [ ! -x build/normal/src/shell/kelvaro ]; then
  echo "run.sh: the build succeeded, but there is no program to start yet."
  exit 0
fi
exec build/normal/src/shell/kelvaro
