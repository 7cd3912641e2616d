#!/usr/bin/env bash
# Runs bench/connect.sh again and again with core dumps on, to catch a client
# that dies under repeated connects (a signal shows as a failed run and a core
# file in the client's working folder, the repository root).
# Usage: bench/crash_hunt.sh [runs] [cycles]   (defaults: 50, 10)
set -uo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-50}
CYCLES=${2:-10}
ulimit -c unlimited
pattern=$(cat /proc/sys/kernel/core_pattern)
case $pattern in
  /* | \|*) echo "core files go to $pattern, not the working folder" >&2 ;;
esac
failed=0
for run in $(seq 1 "$RUNS"); do
  before=$(ls core* 2>/dev/null | wc -l)
  if ! out=$(bench/connect.sh "$CYCLES" 2>&1); then
    failed=$((failed + 1))
    echo "run $run failed:" >&2
    echo "$out" | tail -5 >&2
  fi
  after=$(ls core* 2>/dev/null | wc -l)
  [ "$after" -gt "$before" ] && echo "run $run left a core file: $(ls -t core* | head -1)" >&2
  echo "run $run: $(echo "$out" | grep '^connect:' || echo no figures)"
done
echo "$RUNS runs of $CYCLES cycles: $failed failed, core files: $(ls core* 2>/dev/null | wc -l)"
[ "$failed" -eq 0 ] && [ -z "$(ls core* 2>/dev/null)" ]
