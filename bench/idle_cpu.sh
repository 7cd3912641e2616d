#!/usr/bin/env bash
# CPU used by the idle client under Xvfb: the client process and each of its
# web view helpers (WebKit's web and network processes), over SECONDS seconds
# on the sign-in view, on the main view (signed in, not connected), on the
# main view with the focus elsewhere, and with the window unmapped. In
# private network and process namespaces with devservice, like
# bench/connect.sh. Figures are % of one core.
# Usage: bench/idle_cpu.sh [seconds] [build dir]   (defaults: 30, build/dev)
# A screenshot of each view goes to KORVO_SHOTS (default: BUILD/idle-cpu).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/proc.sh
SECONDS_EACH=${1:-30}
BUILD=$(realpath "${2:-build/dev}")
SETTLE=10
SHOTS=${KORVO_SHOTS:-$BUILD/idle-cpu}

if [ -z "${KORVO_E2E_INSIDE:-}" ]; then
  exec sh tests/e2e/connect/run.sh "$BUILD/tools/devservice" "$BUILD/dist" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$SECONDS_EACH" "$BUILD"
fi

mkdir -p "$SHOTS"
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

window_id() { xdotool search --onlyvisible --pid "$client" --name '^Korvo$' 2>/dev/null | head -1; }
has_window() { [ -n "$(window_id)" ]; }

start_client() {
  "$BUILD/client/korvo" >/dev/null 2>&1 &
  client=$!
  healthy() { curl -sf -o /dev/null -H "$(local_key)" http://127.0.0.1:47821/local/health; }
  wait_for 60 healthy || { echo "the client did not answer within 60 s" >&2; exit 1; }
  wait_for 30 has_window || { echo "the client showed no window within 30 s" >&2; exit 1; }
  xdotool windowfocus --sync "$(window_id)"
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
  [ "$1" = unmapped ] || import -window "$(window_id)" "$SHOTS/$1.png"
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
# The pointer leaves the window and the focus goes to the desktop (the root
# window): the client's window stays shown, as it does beside the program the
# user works in.
window=$(window_id)
xdotool mousemove 0 0
xdotool windowfocus --sync "$(xwininfo -root | awk '/Window id:/ {print $4}')"
sleep "$SETTLE"
measure unfocused
xdotool windowunmap "$window"
sleep "$SETTLE"
measure unmapped
stop_client
echo "screenshots: $SHOTS"
