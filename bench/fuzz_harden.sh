#!/usr/bin/env bash
# Builds the libFuzzer target of hardenXray with clang (address and undefined
# sanitizers) in build/fuzz and runs it for a bounded time. Not part of CI.
#   bench/fuzz_harden.sh [seconds]     (default 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="$root/build/fuzz"

command -v clang++ >/dev/null || "$root/scripts/deps.sh"

# The generated settings header comes from a configure of the dev preset.
[ -f "$out/generated/build_settings.h" ] || cmake --preset dev -B "$out" -S "$root" >/dev/null
# The fuzzer never reads the archive digests; a stub stands in when the dev
# archives have not been built in this folder.
mkdir -p "$out/stub" "$out/corpus"
[ -f "$out/stub/dev_digests.h" ] || cat >"$out/stub/dev_digests.h" <<'H'
#pragma once
#define KORVO_DEV_CORE_SHA256 ""
#define KORVO_DEV_DRIVER_SHA256 ""
H

clang++ -std=c++20 -O1 -g -Wall -Wextra -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -I"$root/client" -I"$out/generated" -I"$out/stub" \
  "$root/fuzz/harden_fuzz.cpp" "$root/client/harden.cpp" "$root/client/json.cpp" \
  "$root/client/settings.cpp" -o "$out/harden_fuzz"

cd "$out"
./harden_fuzz -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
  -dict="$root/fuzz/harden.dict" corpus "$root/fuzz/seeds"
