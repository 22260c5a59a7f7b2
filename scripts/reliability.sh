#!/usr/bin/env bash
# Runs the reliability tests in a normal build, the long load and exit runs included, and prints
# the figures they measure: how long each bad reply held its check, the checks in flight, memory,
# the time from Stop until every check had ended, the time from closing the window to the end of
# the process, memory per check for large replies, the program's peaks under a low open-file
# limit, and TLS checks against a server closing its connections. docs/reliability.md holds the figures of a
# run and explains them.
#
#   scripts/reliability.sh              build build/normal (scripts/build.sh), then run
#   scripts/reliability.sh BUILD_DIR    run the tests of an existing build
#
# Takes about eleven minutes; exits non-zero when a test fails. The load runs start a thousand
# threads at once: run it on an otherwise quiet machine for figures worth comparing.
set -uo pipefail
cd "$(dirname "$0")/.."

dir=${1:-}
if [ -z "$dir" ]; then
  scripts/build.sh normal || exit 1
  dir=build/normal
fi
tests=$dir/tests/reliability
if [ ! -x "$tests/reliability_load_test" ]; then
  echo "reliability.sh: no reliability tests in $dir" >&2
  exit 2
fi

export KELVARO_LONG_TESTS=1 TZ=Asia/Shanghai
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# name, test program, gtest filter: runs it, keeps its output, marks a failure (also from a
# background job).
run() {
  local name=$1 program=$2 filter=$3
  if ! QT_QPA_PLATFORM=offscreen "$tests/$program" --gtest_filter="$filter" >"$out/$name.txt" 2>&1; then
    touch "$out/$name.failed"
  fi
}

echo "== bad replies (the slow ones side by side)"
run replies reliability_bad_replies_test '-*NeverAnswers:*Trickles*' &
for row in NeverAnswers TricklesOneByteASecond TricklesTheBodyOneByteASecond \
           TricklesHeaderLinesForever; do
  run "slow-$row" reliability_bad_replies_test "*/$row" &
done
wait
cat "$out"/replies.txt "$out"/slow-*.txt | grep '^figures:' | sed 's/^figures: /  /'

echo "== untrusted text, certificates, proxy credentials"
run untrusted reliability_untrusted_text_test '*'
run tls reliability_tls_and_credentials_test '*'
grep -h -E '^\[  (PASSED|FAILED) ' "$out/untrusted.txt" "$out/tls.txt" | sed 's/^/  /'

# One at a time: each load run wants the machine to itself.
for name in SlowExchangeFiveSeconds SlowExchangeSixtySeconds ExchangeKilledAndRestartedFiveSeconds \
            ExchangeKilledAndRestartedSixtySeconds PastTheBoundOnExchangesInFlightFiveSeconds \
            TlsExchangeClosingConnectionsTenSeconds TlsExchangeClosingConnectionsTwentySeconds; do
  echo "== load: $name"
  run "load-$name" reliability_load_test "LoadTest.$name"
  grep -h '^figures:' "$out/load-$name.txt" | sed 's/^figures: /  /'
done
for name in ClosingTheWindowWithHundredsOfChecksInFlight ClosingTheWindowWhileTheExchangeNeverAnswers \
            ClosingTheWindowWithAThousandChecksInFlight ClosingTheWindowAfterAMinuteOfPolling; do
  echo "== exit: $name"
  run "exit-$name" reliability_exit_under_load_test "ExitUnderLoadTest.$name"
  grep -h '^figures:' "$out/exit-$name.txt" | sed 's/^figures: /  /'
done

for name in Limit1024ForTwelveSeconds Limit1024ForAMinute Soft64RaisedToHard1024 Limit64; do
  echo "== open-file limit: $name"
  run "files-$name" reliability_exit_under_load_test "StalledExchange/OpenFileLimitTest.*/$name"
  grep -h '^figures:' "$out/files-$name.txt" | sed 's/^figures: /  /'
done

echo "== memory per reply"
run memory reliability_reply_memory_test '*'
grep -h '^figures:' "$out/memory.txt" | sed 's/^figures: /  /'
for name in Replies16MiBForTenSeconds Replies16MiBForAMinute Replies60KiBForAMinute; do
  echo "== large replies at 500 ms: $name"
  run "large-$name" reliability_exit_under_load_test "DefaultInterval/LargeRepliesTest.*/$name"
  grep -h '^figures:' "$out/large-$name.txt" | sed 's/^figures: /  /'
done

status=0
for marker in "$out"/*.failed; do
  [ -e "$marker" ] || continue
  name=$(basename "$marker" .failed)
  echo "== FAILED: $name"
  grep -E 'Failure|Expected|Which is|Actual|FAILED' "$out/$name.txt" | head -20 | sed 's/^/  /'
  status=1
done
[ $status -eq 0 ] || exit 1
echo "All reliability runs passed."
