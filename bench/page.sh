#!/usr/bin/env bash
# Prints the size of the built page's script and style sheet (raw and gzip) and
# the median frame time of the wave background at 420 x 760 ("medium" detail)
# in headless Chromium.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
ui="$root/client/ui"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

(cd "$ui" && npx --no-install vite build --logLevel error --outDir "$out/dist" --emptyOutDir)

printf '%-28s %10s %10s\n' file raw gzip
for f in "$out"/dist/assets/*.js "$out"/dist/assets/*.css; do
  printf '%-28s %10d %10d\n' "$(basename "$f")" "$(stat -c %s "$f")" "$(gzip -9c "$f" | wc -c)"
done

node "$root/bench/page_frames.mjs" "$out/dist" "$out/profile"
