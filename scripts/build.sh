#!/usr/bin/env bash
# Configures and builds one variant into build/<variant>: normal (default), asan, tsan or fuzz.
# Extra arguments go to the CMake configure step (for example -DKELVARO_EXCHANGE_CENTRE=...).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

variant=${1:-normal}
shift || true
options=()
case "$variant" in
  normal) ;;
  asan) options+=(-DKELVARO_ASAN=ON -DKELVARO_BENCH=OFF) ;;
  tsan) options+=(-DKELVARO_TSAN=ON -DKELVARO_BENCH=OFF) ;;
  fuzz) options+=(-DKELVARO_FUZZ=ON -DKELVARO_TESTS=OFF -DKELVARO_BENCH=OFF
                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build.sh: unknown variant '$variant' (normal, asan, tsan, fuzz)" >&2; exit 2 ;;
esac

dir=build/$variant
configure "$dir" "${options[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
