#!/usr/bin/env bash
# Connect / disconnect cycles of the real client (under Xvfb) against devservice
# and devcore, in private network and process namespaces (the node route is
# pinned through a veth gateway there, never on this machine).
# Prints where a connect's time goes (connect_steps: the pipeline's steps one
# by one on the real platform, the wait for stray cores with none and with one
# running, the TUN form of "full" with and without the leak guard), the median
# connect time of the client beside its floor as a ratio (those steps in a row
# in a process of their own, one before each of the client's connects, beside
# the same window), the same with the window unmapped (the page drawing
# nothing), the client's connect in "full" (its guard up), the time a freshly
# started core takes to accept on its SOCKS port, and the median time of
# /local/health answered while a connect runs. The client's connects and the
# floor's take turns over more cycles (pairs): their medians move with the
# machine's load by several per cent over ten.
# Builds what it runs, optimised, in build/bench-connect.
# Usage: bench/connect.sh [cycles] [pairs]   (defaults: 10, 30)
set -euo pipefail
cd "$(dirname "$0")/.."
CYCLES=${1:-10}
PAIRS=${2:-30}
BUILD=$PWD/build/bench-connect

if [ -z "${KORVO_E2E_INSIDE:-}" ]; then
  export CCACHE_BASEDIR=$PWD
  cmake --preset dev -B "$BUILD" -DKORVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j2 --target korvo devservice korvo_dev_digests connect_steps >/dev/null
  exec sh tests/e2e/connect/run.sh "$BUILD/tools/devservice" "$BUILD/dist" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$CYCLES" "$PAIRS"
fi

median() { sort -n | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ms() { awk '{printf "%.1f\n", $1 * 1000}'; }
api=http://127.0.0.1:47821
data=$XDG_CONFIG_HOME/Korvo

source scripts/proc.sh
# Waits for PID's window to show, then 3 s more for its page to load and draw
# its first frames: a connect timed during a page's start-up pays for it.
settle() {
  timeout 60 xdotool search --sync --onlyvisible --pid "$1" >/dev/null ||
    { echo "no window of $1 within 60 s" >&2; exit 1; }
  sleep 3
}
token=$(new_token "bench$$@x.test")

"$BUILD/bench/connect_steps" "$token" "$CYCLES" | tee "$BUILD/steps.txt"
rm -rf "$data"

"$BUILD/client/korvo" >/dev/null 2>&1 &
client=$!
trap 'kill $client 2>/dev/null || true' EXIT
# The client's per-start key for /local/ requests, once it has written one.
key=()
healthy() {
  [ -f "$data/local-key" ] && key=(-H "X-Korvo-Key: $(cat "$data/local-key")")
  curl -sf -o /dev/null "${key[@]}" "$api/local/health"
}
wait_for 60 healthy || { echo "the client did not answer within 60 s" >&2; exit 1; }
local_api() { curl -s "${key[@]}" "$@"; }

connect() {
  local_api -o "$1" -w '%{time_total}\n' -X POST -H "Authorization: Bearer $token" \
    "$api/local/connect"
}
# Warm-up: downloads and unpacks the core once.
connect /dev/null >/dev/null
local_api -o /dev/null "$api/local/disconnect"
settle "$client"

# The floor: the same steps called one after another in one process, without
# the local API, the engine's queue and its threads around them. It runs
# beside the client, idle meanwhile, one connect before each of the client's,
# so that both run on the same machine at the same moments beside the same
# window.
coproc FLOOR { exec "$BUILD/bench/connect_steps" "$token" --paced; }
trap 'kill $client $FLOOR_PID 2>/dev/null || true' EXIT
floor_connect() {
  local ms=""
  echo >&"${FLOOR[1]}"
  read -r -t 60 ms <&"${FLOOR[0]}" || true
  [[ $ms =~ ^[0-9.]+$ ]] || { echo "the floor's connect failed" >&2; exit 1; }
  echo "$ms"
}
floor_connect >/dev/null

set_mode() {
  local_api -o /dev/null -X POST -H 'Content-Type: application/json' --data "{\"mode\":\"$1\"}" \
    "$api/local/mode"
}
# time_connects MODE COUNT: the client's connects, each timed with nothing
# else asking the client meanwhile; in "proxy" each comes right after one of
# the floor's. Sets TIMES (s) and FLOORS (ms).
time_connects() {
  local i body
  set_mode "$1"
  TIMES=() FLOORS=()
  for i in $(seq 1 "$2"); do
    [ "$1" != proxy ] || FLOORS+=("$(floor_connect)")
    body=$(mktemp)
    TIMES+=("$(connect "$body")")
    grep -q "\"connected\":true,\"mode\":\"$1\"" "$body" || {
      echo "$1 cycle $i: $(cat "$body")" >&2
      exit 1
    }
    rm -f "$body"
    local_api -o /dev/null "$api/local/disconnect"
  done
}
time_connects proxy "$PAIRS"
connects=("${TIMES[@]}")
floors=("${FLOORS[@]}")
# "full": the TUN form with its leak guard.
time_connects full "$CYCLES"
fulls=("${TIMES[@]}")
set_mode proxy

# /local/health asked every 20 ms while more connects run.
health=()
for i in $(seq 1 "$CYCLES"); do
  connect /dev/null >/dev/null &
  c=$!
  while kill -0 "$c" 2>/dev/null; do
    health+=("$(local_api -o /dev/null -w '%{time_total}' "$api/local/health")")
    sleep 0.02
  done
  wait "$c"
  local_api -o /dev/null "$api/local/disconnect"
done

# The same connects with the window unmapped, so that the page draws
# nothing on the machine's cores meanwhile: the engine's own share.
for w in $(xdotool search --pid "$client" --name '^Korvo$' 2>/dev/null); do
  xdotool windowunmap "$w"
done
time_connects proxy "$PAIRS"
unmapped=("${TIMES[@]}")
unmapped_floors=("${FLOORS[@]}")

# The core alone: from its exec to the first accepted connection on 10808.
polls=()
for i in $(seq 1 "$CYCLES"); do
  start=$(date +%s.%N)
  (cd "$data" && exec ./xray run -c config.json >/dev/null 2>&1) &
  core=$!
  until (exec 3<>/dev/tcp/127.0.0.1/10808) 2>/dev/null; do :; done
  polls+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN{print b-a}')")
  kill "$core"
  wait "$core" 2>/dev/null || true
done

connect_ms=$(printf '%s\n' "${connects[@]}" | ms | median)
unmapped_ms=$(printf '%s\n' "${unmapped[@]}" | ms | median)
poll_ms=$(printf '%s\n' "${polls[@]}" | ms | median)
full_ms=$(printf '%s\n' "${fulls[@]}" | ms | median)
health_ms=$(printf '%s\n' "${health[@]}" | ms | median)
floor_ms=$(printf "%.1f\n" "${floors[@]}" | median)
unmapped_floor_ms=$(printf "%.1f\n" "${unmapped_floors[@]}" | median)
alone_ms=$(sed -n 's/.*whole connect (steps in a row) *\([0-9.]*\) ms/\1/p' "$BUILD/steps.txt")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
echo "connect: median $connect_ms ms over $PAIRS cycles; floor $floor_ms ms (its steps in a row, taking turns with the client's connects); ratio $(ratio "$connect_ms" "$floor_ms")"
echo "connect with the window unmapped: median $unmapped_ms ms; floor $unmapped_floor_ms ms; ratio $(ratio "$unmapped_ms" "$unmapped_floor_ms")"
echo "the steps in a row before the client started (no window): median $alone_ms ms"
echo "connect in full (TUN form, leak guard up): median $full_ms ms over $CYCLES cycles"
echo "a fresh core's first accepted connection: median $poll_ms ms"
echo "/local/health during a connect: median $health_ms ms over ${#health[@]} requests"
