#!/usr/bin/env bash
# From a change of the default gateway to the node route pinned through the new
# one: the real client (under Xvfb), connected through devservice and devcore,
# in private network and process namespaces with two uplinks whose gateways
# live in namespaces of their own. The default route flips between them once
# per round, 1.5 s apart (more than the client's one look a second), and the
# time until `ip route` shows the node route through the new gateway is taken.
# Prints the median of the rounds beside the floor (the same flip and poll
# seeing the default route itself change) as a ratio. Needs root.
# Builds what it runs, optimised, in build/bench-heal (KORVO_BENCH_BUILD names
# another build folder with korvo and devservice in it).
# Usage: bench/heal_gateway.sh [rounds]   (default: 10)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-10}
BUILD=${KORVO_BENCH_BUILD:-$PWD/build/bench-heal}

if [ -z "${KORVO_E2E_INSIDE:-}" ]; then
  if [ -z "${KORVO_BENCH_BUILD:-}" ]; then
    export CCACHE_BASEDIR=$PWD
    cmake --preset dev -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD" -j2 --target korvo devservice korvo_dev_digests >/dev/null
  fi
  export KORVO_BENCH_BUILD=$BUILD
  exec sh tests/e2e/connect/run.sh "$BUILD/tools/devservice" "$BUILD/dist" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$ROUNDS"
fi

median() { sort -n | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
now_ns() { date +%s%N; }
api=http://127.0.0.1:47821
data=$XDG_CONFIG_HOME/Korvo
source scripts/proc.sh

# gateway NEAR FAR NET: a namespace holding the far end of a veth pair, with
# NET.2; NET.1 on the near end here. Prints the holder's pid.
gateway() {
  unshare -n sleep 3600 >/dev/null 2>&1 &
  local pid=$!
  until [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
  ip link del "$1" 2>/dev/null || true
  ip link add "$1" type veth peer name "$2" netns "$pid" >&2
  nsenter -t "$pid" -n sh -c "ip link set lo up; ip addr add $3.2/24 dev $2; ip link set $2 up"
  ip addr add "$3.1/24" dev "$1"
  ip link set "$1" up
  echo "$pid"
}
holders="$(gateway korvo0 korvo1 10.99.0) $(gateway korvo2 korvo3 10.98.0)"
ip route replace default via 10.99.0.2

"$BUILD/client/korvo" >/dev/null 2>&1 &
client=$!
trap 'kill $client $holders 2>/dev/null || true' EXIT
key=()
healthy() {
  [ -f "$data/local-key" ] && key=(-H "X-Korvo-Key: $(cat "$data/local-key")")
  curl -sf -o /dev/null "${key[@]}" "$api/local/health"
}
wait_for 60 healthy || { echo "the client did not answer within 60 s" >&2; exit 1; }
token=$(new_token "bench$$@x.test")
reply=$(curl -s "${key[@]}" -X POST -H "Authorization: Bearer $token" "$api/local/connect")
case $reply in *'"connected":true'*) ;; *) echo "connect: $reply" >&2; exit 1 ;; esac

# flip GATEWAY WHAT: flips the default route to GATEWAY and prints the seconds
# until `ip route show WHAT` names it.
flip() {
  local start end deadline
  start=$(now_ns)
  deadline=$((start + 10000000000))
  ip route replace default via "$1"
  until ip route show "$2" | grep -q "via $1 "; do
    [ "$(now_ns)" -lt "$deadline" ] || { echo "no route through $1 after 10 s" >&2; exit 1; }
  done
  end=$(now_ns)
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f\n", (b - a) / 1e6}'
}

repins=() floors=()
gw=10.99.0.2
for i in $(seq 1 "$ROUNDS"); do
  if [ "$gw" = 10.99.0.2 ]; then gw=10.98.0.2; else gw=10.99.0.2; fi
  sleep 1.5
  repins+=("$(flip "$gw" 127.0.0.2/32)")
done
curl -s -o /dev/null "${key[@]}" -X POST "$api/local/disconnect"
for i in $(seq 1 "$ROUNDS"); do
  if [ "$gw" = 10.99.0.2 ]; then gw=10.98.0.2; else gw=10.99.0.2; fi
  floors+=("$(flip "$gw" default)")
done

repin_ms=$(printf '%s\n' "${repins[@]}" | median)
floor_ms=$(printf '%s\n' "${floors[@]}" | median)
echo "gateway change -> node route re-pinned: median $repin_ms ms over $ROUNDS rounds; floor $floor_ms ms (the flip seen on the default route); ratio $(awk -v a="$repin_ms" -v b="$floor_ms" 'BEGIN{printf "%.1f", a/b}')"
