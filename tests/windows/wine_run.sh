#!/usr/bin/env bash
# Runs a Windows program under Wine with its output in a file, and copies that
# file to our output once the program has ended:
#   wine_run.sh WINE PROGRAM [ARGUMENTS...]
# Processes Wine starts on a program's behalf (its desktop, explorer.exe,
# started by the first window call) inherit the program's standard streams
# and may outlive it; holding a file of ours instead of the test's output,
# they cannot keep the test from ending.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
exit "$rc"
