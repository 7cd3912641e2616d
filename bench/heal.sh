#!/usr/bin/env bash
# How fast the connection heals: the real client (under Xvfb) against
# devservice and devcore, in private network and process namespaces (the node
# route is pinned through a veth gateway there, never on this machine).
# Prints, median of the rounds: from the core's death (kill -9) to
# /local/state "reconnecting" and to "connected" again, polled from the shell
# without a process per poll (a disconnect and a new connect between rounds,
# so no round gives up); the connect time with a core
# that refuses its TUN configuration (notun@) in "full", which answers through
# the retry without TUN. When bench/heal_gateway.sh exists (a gateway change
# -> the re-pinned route), it runs too and its line follows.
# Builds what it runs in BUILD (default: build/dev). Needs root.
# Usage: bench/heal.sh [rounds]   (default: 10)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-10}
export BUILD=${BUILD:-$PWD/build/dev}

if [ -z "${KORVO_E2E_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || {
    echo "heal.sh needs root (namespaces, the TUN mode)" >&2
    exit 1
  }
  export CCACHE_BASEDIR=$PWD
  [ -f "$BUILD/CMakeCache.txt" ] || cmake --preset dev -B "$BUILD" >/dev/null
  cmake --build "$BUILD" -j2 --target korvo devservice korvo_dev_digests >/dev/null
  sh tests/e2e/connect/run.sh "$BUILD/tools/devservice" "$BUILD/dist" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$ROUNDS"
  if [ -f bench/heal_gateway.sh ]; then bash bench/heal_gateway.sh "$ROUNDS"; fi
  exit 0
fi

median() { sort -n | awk '{v[NR]=$1} END{printf "%.1f\n", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ms() { awk '{printf "%.1f\n", $1 * 1000}'; }
# The shell's own clock: no process is started to read it.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN{print b-a}'; }
api=http://127.0.0.1:47821
data=$XDG_CONFIG_HOME/Korvo

source scripts/proc.sh
token=$(new_token "heal$$@x.test")
notun=$(new_token "notun+heal$$@x.test")
[ -n "$token" ] && [ -n "$notun" ] || {
  echo "devservice gave no token" >&2
  exit 1
}

"$BUILD/client/korvo" >"$HOME/client.log" 2>&1 &
client=$!
trap 'kill $client 2>/dev/null || true' EXIT
key=()
healthy() {
  [ -f "$data/local-key" ] && key=(-H "X-Korvo-Key: $(cat "$data/local-key")")
  curl -sf -o /dev/null "${key[@]}" "$api/local/health"
}
wait_for 60 healthy || {
  echo "the client did not answer within 60 s" >&2
  exit 1
}
local_api() { curl -s "${key[@]}" "$@"; }
LOCAL_KEY=$(cat "$data/local-key")
# /local/state asked on a connection of its own from the shell itself, so that
# a poll starts no process (a kept-alive connection would wait for delayed
# acknowledgements: the shell writes a request line by line); sets STATE.
poll_state() {
  exec 5<>/dev/tcp/127.0.0.1/47821 || return 1
  printf 'GET /local/state HTTP/1.1\r\nHost: 127.0.0.1:47821\r\nX-Korvo-Key: %s\r\nConnection: close\r\n\r\n' \
    "$LOCAL_KEY" >&5
  local reply LC_ALL=C
  read -r -d '' reply <&5 || true
  exec 5<&-
  [[ $reply =~ \"state\":\"([a-z]+)\" ]] && STATE=${BASH_REMATCH[1]}
}
# Polls /local/state until it says $1, at most $2 s.
reach() {
  local deadline=$((SECONDS + $2))
  STATE=
  until poll_state && [ "$STATE" = "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
  done
}
# connect TOKEN: prints the connect's time in seconds; fails unless connected.
connect() {
  local body
  body=$(local_api -w '\n%{time_total}' -X POST -H "Authorization: Bearer $1" \
    "$api/local/connect")
  grep -q '"connected":true' <<<"$body" || {
    echo "connect: $body" >&2
    return 1
  }
  tail -n 1 <<<"$body"
}
disconnect() { local_api -o /dev/null -X POST "$api/local/disconnect"; }
# The running core: the client's child whose program is the core (the sealed
# copy when elevated).
core_pid() {
  local p
  for p in $(pgrep -P "$client" || true); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in
      *xray*) echo "$p" && return 0 ;;
    esac
  done
  return 1
}

# Warm-up: downloads and unpacks the core once.
connect "$token" >/dev/null
disconnect

to_reconnecting=()
to_connected=()
for i in $(seq 1 "$ROUNDS"); do
  connect "$token" >/dev/null
  core=$(core_pid) || {
    echo "round $i: no core found" >&2
    exit 1
  }
  start=$EPOCHREALTIME
  kill -9 "$core"
  reach reconnecting 10 || {
    echo "round $i: never reconnecting" >&2
    exit 1
  }
  to_reconnecting+=("$(since "$start")")
  reach connected 30 || {
    echo "round $i: not connected again: $(local_api "$api/local/state")" >&2
    exit 1
  }
  to_connected+=("$(since "$start")")
  disconnect
done

local_api -o /dev/null -X POST -d '{"mode":"full"}' "$api/local/mode"
full=()
for i in $(seq 1 "$ROUNDS"); do
  full+=("$(connect "$notun")")
  grep -q '"tun"' "$data/config.json" && {
    echo "round $i: the retry kept the TUN inbound" >&2
    exit 1
  }
  disconnect
done

r_ms=$(printf '%s\n' "${to_reconnecting[@]}" | ms | median)
c_ms=$(printf '%s\n' "${to_connected[@]}" | ms | median)
f_ms=$(printf '%s\n' "${full[@]}" | ms | median)
echo "core killed -> \"reconnecting\": median $r_ms ms; -> \"connected\" again: median $c_ms ms (first try after 1 s) over $ROUNDS kills"
echo "connect with notun@ in \"full\" (TUN refused, retried without): median $f_ms ms over $ROUNDS connects"
