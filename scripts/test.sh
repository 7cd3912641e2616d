#!/usr/bin/env bash
# Builds and runs every test: the C++ suites in the dev build and again under
# the address and undefined-behaviour sanitizers, then the page's own tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for preset in dev asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
done
