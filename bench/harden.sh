#!/usr/bin/env bash
# Builds bench/harden_bench.cpp optimised in build/bench-harden and runs it:
# nanoseconds per hardenXray call, per nlohmann parse+dump of the same input,
# and their ratio. Extra arguments go to Google Benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/bench-harden"
export CCACHE_BASEDIR="$root"
cmake --preset dev -S "$root" -B "$out" -DKORVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j2 --target harden_bench
"$out/bench/harden_bench" "$@"
