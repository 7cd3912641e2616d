# Shared by bench/fuzz_*.sh: builds one libFuzzer target with clang (address
# and undefined sanitizers) in build/fuzz and runs it for a bounded time.
#   fuzz_target NAME SECONDS SOURCE...   (sources relative to the repository)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"

fuzz_target() {
  local name=$1 seconds=$2
  shift 2
  command -v clang++ >/dev/null || "$root/scripts/deps.sh"
  # The generated settings header comes from a configure of the dev preset.
  [ -f "$out/generated/build_settings.h" ] || cmake --preset dev -B "$out" -S "$root" >/dev/null
  # No target reads the archive digests; a stub stands in when the dev
  # archives have not been built in this folder.
  mkdir -p "$out/stub" "$out/corpus-$name"
  [ -f "$out/stub/dev_digests.h" ] || cat >"$out/stub/dev_digests.h" <<'H'
#pragma once
#define KORVO_DEV_CORE_SHA256 ""
#define KORVO_DEV_DRIVER_SHA256 ""
H
  local sources=()
  for s in "$@"; do sources+=("$root/$s"); done
  clang++ -std=c++20 -O1 -g -Wall -Wextra -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$root/client" -I"$out/generated" -I"$out/stub" \
    "${sources[@]}" -o "$out/${name}_fuzz"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096)
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  args+=("corpus-$name")
  [ -d "$root/fuzz/seeds-$name" ] && args+=("$root/fuzz/seeds-$name")
  cd "$out"
  "./${name}_fuzz" "${args[@]}"
}
