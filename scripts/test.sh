#!/usr/bin/env bash
# Installs what the tests need (Debian packages, the page's npm packages),
# builds and runs every test: everything in the dev build (C++ suites, the
# page's tests, end-to-end tests), the Windows cross build with its suites
# under Wine, then the C++ suites again under the address and
# undefined-behaviour sanitizers, and under the thread sanitizer together with
# a short connect storm.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export CCACHE_BASEDIR="$PWD"

# Each phase's wall time, printed again together at the end (also when a phase
# fails), so a slow phase shows in every log.
times=()
summary() {
  local rc=$?
  echo "== wall time per phase"
  local t
  for t in "${times[@]}"; do echo "   $t"; done
  printf '   %-15s %5d s\n' total "$SECONDS"
  return "$rc"
}
trap summary EXIT
# phase NAME COMMAND...
phase() {
  local name=$1 start=$SECONDS
  echo "== $name"
  "${@:2}"
  local took=$((SECONDS - start))
  times+=("$(printf '%-15s %5d s' "$name" "$took")")
  echo "== $name: $took s"
}

# build PRESET [cmake --build arguments...]
build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs" "${@:2}"
}

tsan_tests() {
  # GLib, GTK and WebKit are not built with the sanitizer; the reasons for each
  # suppression are in the file.
  # The core is started by a clone that shares the client's memory and only
  # execs; the sanitizer takes it for a fork and would end the client at its
  # next thread, which is not a fault of ours.
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 die_after_fork=0"
  export TSAN_OPTIONS
  ctest --preset tsan -j "$jobs" -L 'unit|linux' --repeat until-pass:2
  KORVO_STORM=10,3 ctest --preset tsan -R connect_storm
}

phase deps bash scripts/deps.sh
phase "page packages" bash scripts/page_deps.sh
phase "dev build" build dev
phase "dev tests" ctest --preset dev -j "$jobs"
# The first run also cross-builds the cached libraries.
# The Debian package of the optimised build with the dev settings: only the
# client and the package's files are built.
phase "package build" build dev-release --target korvo korvo_package_files
phase "package test" ctest --preset dev-release -R '^package_deb$'
phase "windows build" build windows
phase "windows tests" ctest --preset windows -L windows
phase "asan build" build asan
# A sanitizer that reports from a thread still running at exit can deadlock
# against the leak check; such a test is given one more run before it counts.
phase "asan tests" ctest --preset asan -j "$jobs" -L 'unit|linux' --repeat until-pass:2
phase "tsan build" build tsan --target korvo_tests korvo_linux_tests korvo_connect_e2e \
  devservice devcore korvo_dev_digests
phase "tsan tests" tsan_tests
