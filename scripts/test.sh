#!/usr/bin/env bash
# Builds and runs every test: everything in the dev build (C++ suites, the
# page's tests, end-to-end tests), the Windows cross build with its suites
# under Wine, then the C++ suites again under the address and
# undefined-behaviour sanitizers, and under the thread sanitizer together with
# a short connect storm.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export CCACHE_BASEDIR="$PWD"

# build PRESET [cmake --build arguments...]
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs" "${@:2}"
}

echo "== dev build"
build dev
echo "== dev tests"
ctest --preset dev -j "$jobs"

echo "== windows build (MinGW-w64; the first run also builds the cached libraries)"
build windows
echo "== windows tests (Wine)"
ctest --preset windows -L windows

echo "== asan build"
build asan
echo "== asan tests"
# A sanitizer that reports from a thread still running at exit can deadlock
# against the leak check; such a test is given one more run before it counts.
ctest --preset asan -j "$jobs" -L 'unit|linux' --repeat until-pass:2

echo "== tsan build"
build tsan --target korvo_tests korvo_linux_tests korvo_connect_e2e devservice devcore \
  korvo_dev_digests
echo "== tsan tests"
# GLib, GTK and WebKit are not built with the sanitizer; the reasons for each
# suppression are in the file.
# The core is started by a clone that shares the client's memory and only
# execs; the sanitizer takes it for a fork and would end the client at its next
# thread, which is not a fault of ours.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 die_after_fork=0"
ctest --preset tsan -j "$jobs" -L 'unit|linux' --repeat until-pass:2
KORVO_STORM=10,3 ctest --preset tsan -R connect_storm
