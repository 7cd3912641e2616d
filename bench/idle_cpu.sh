#!/usr/bin/env bash
# CPU used by the idle client under Xvfb: the client process and each of its
# web view helpers (WebKit's web and network processes), over SECONDS seconds
# on the sign-in view, on the main view (signed in, not connected), and with
# the window unmapped. In private network and process namespaces with
# devservice, like bench/connect.sh. Figures are % of one core.
# Usage: bench/idle_cpu.sh [seconds] [build dir]   (defaults: 30, build/dev)
# With KORVO_SHOTS=DIR, a screenshot of each view is saved there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/proc.sh
SECONDS_EACH=${1:-30}
BUILD=$(realpath "${2:-build/dev}")
SETTLE=10

if [ -z "${KORVO_E2E_INSIDE:-}" ]; then
  exec sh tests/e2e/connect/run.sh "$BUILD/tools/devservice" "$BUILD/dist" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$SECONDS_EACH" "$BUILD"
fi

data=$XDG_CONFIG_HOME/Korvo
tick=$(getconf CLK_TCK)
client=""
trap '[ -n "$client" ] && kill $client 2>/dev/null; true' EXIT

# "pid name ticks" for the client and every process below it.
sample() {
  local p
  for p in "$client" $(descendants "$client"); do
    awk -v p="$p" '{sub(/.*\) /, ""); print p, $12 + $13}' "/proc/$p/stat" 2>/dev/null |
      while read -r pid ticks; do echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null) $ticks"; done
  done
}

local_key() { echo "X-Korvo-Key: $(cat "$data/local-key" 2>/dev/null)"; }

start_client() {
  "$BUILD/client/korvo" >/dev/null 2>&1 &
  client=$!
  healthy() { curl -sf -o /dev/null -H "$(local_key)" http://127.0.0.1:47821/local/health; }
  wait_for 60 healthy || { echo "the client did not answer within 60 s" >&2; exit 1; }
  sleep "$SETTLE" # page loaded and drawing
}

stop_client() {
  kill "$client"
  wait "$client" 2>/dev/null || true
  client=""
}

# measure LABEL: CPU of each process over SECONDS_EACH seconds.
measure() {
  local before after
  [ -n "${KORVO_SHOTS:-}" ] && [ "$1" != unmapped ] &&
    import -window "$(xdotool search --onlyvisible --pid "$client" --name '^Korvo$' | head -1)" \
      "$KORVO_SHOTS/$1.png"
  before=$(sample)
  sleep "$SECONDS_EACH"
  after=$(sample)
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v t="$tick" -v s="$SECONDS_EACH" -v l="$1" '
    $2 == $4 { pct = ($5 - $3) / t / s * 100; total += pct
               printf "%-14s %-16s %6.1f %%\n", l, $2, pct }
    END { printf "%-14s %-16s %6.1f %%\n", l, "total", total }'
}

echo "idle CPU over ${SECONDS_EACH} s each (% of one core; software rendering under Xvfb)"
start_client
measure sign-in
stop_client

# A saved account makes the page sign in by itself at the next start.
token=$(new_token "idle$$@x.test")
start_client
curl -sf -o /dev/null -H "$(local_key)" -H 'Content-Type: application/json' \
  -d "{\"token\":\"$token\",\"email\":\"idle$$@x.test\",\"password\":\"password123\"}" \
  http://127.0.0.1:47821/local/session
stop_client
start_client
measure main
window=$(xdotool search --onlyvisible --pid "$client" --name '^Korvo$' | head -1)
xdotool windowunmap "$window"
sleep "$SETTLE"
measure unmapped
stop_client
