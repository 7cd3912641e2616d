#!/usr/bin/env bash
# The real client's commands in the order they came, and what a second start,
# a slow start, a TUN core that will not start and a lost link leave of a
# running connection. Runs inside tests/e2e/connect/run.sh (devservice, the
# private network with its veth uplink) under xvfb-run, as root, so that the
# client pins the node route and runs the TUN form itself.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }
# Settings the second start and gsettings read from the same file.
export GSETTINGS_BACKEND=keyfile
source "$(dirname "$0")/root_client.sh"
settled() { [[ "$(state)" =~ ^(connected|disconnected)$ ]]; }
node_route() { ip route show 127.0.0.2/32 | grep -q via; }

start_root_client
token=$(new_token "order$$@x.test")
[ -n "$token" ] || fail "no account"

# Back to back: a disconnect and a connect fired together while connected end
# connected, a connect and a disconnect fired together while disconnected end
# disconnected, every time. The second goes as soon as the state shows the
# first has reached the client, so that the two cannot swap on their way in
# (two curl processes started 30 ms apart can arrive in either order on a busy
# machine); a connect sent first is a slow one, so that the disconnect always
# finds it under way.
slow=$(new_token "slow+$$@x.test")
[ -n "$slow" ] || fail "no slow account"
# Waits, at most 10 s, until the state is no longer $1.
left() {
  local deadline=$((SECONDS + 10))
  while [ "$(state)" = "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the state stayed $1"
  done
}
passed=0
for i in 1 2 3 4 5 6 7 8; do
  if ((i % 2)); then
    api POST /local/connect '' "$token" >/dev/null
    from=connected first=(POST /local/disconnect) second=(POST /local/connect '' "$token")
    want=connected
  else
    api POST /local/disconnect >/dev/null
    from=disconnected first=(POST /local/connect '' "$slow") second=(POST /local/disconnect)
    want=disconnected
  fi
  api "${first[@]}" >"$WORK/first" &
  a=$!
  left "$from"
  api "${second[@]}" >"$WORK/second" &
  b=$!
  wait "$a" "$b"
  wait_for 20 settled || fail "pair $i never settled: $(api GET /local/state)"
  got=$(state)
  alive=$([ -n "$(core)" ] && echo yes || echo no)
  if [ "$got" = "$want" ] && [ "$alive" = "$([ "$want" = connected ] && echo yes || echo no)" ]; then
    passed=$((passed + 1))
  else
    echo "pair $i: wanted $want, state $got, core $alive; $(cat "$WORK/first") / $(cat "$WORK/second")" >&2
  fi
done
[ "$passed" = 8 ] || fail "back-to-back pairs: $passed of 8 ended as the last request asked"

# A second connect while up keeps the running core.
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"proxy","ok":true}' ] || fail "connect: $out"
c1=$(core)
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"proxy","ok":true}' ] || fail "second connect: $out"
[ "$(core)" = "$c1" ] || fail "the second connect replaced the core"

# A second start touches nothing of the first: it ends within 5 s, status 0,
# and the first stays connected on its core with its proxy on.
"$KORVO" &
second=$!
STARTED+=("$second")
wait_exit "$second" 5
[ "$EXIT_STATUS" = 0 ] || fail "second start: $EXIT_STATUS"
[ "$(state)" = connected ] || fail "the first is no longer connected: $(api GET /local/state)"
[ "$(core)" = "$c1" ] || fail "the second start ended the first one's core"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || fail "the second start switched the proxy off"

# The link loses its address and gets it back with the same gateway: the node
# route comes back within 2 s, on the same core.
node_route || fail "no node route"
ip addr flush dev korvo0
ip addr add 10.99.0.1/24 dev korvo0
ip route add default via 10.99.0.2
wait_for 2 node_route || fail "the node route did not come back"
[ "$(state)" = connected ] && [ "$(core)" = "$c1" ] || fail "the connection changed: $(api GET /local/state)"

# The mode cannot change while a slow start runs; the start builds its own mode.
api POST /local/disconnect >/dev/null
api POST /local/connect '' "$slow" >"$WORK/slow" &
c=$!
sleep 0.5
out=$(api POST /local/mode '{"mode":"full"}')
[ "$out" = '{"error":"сначала отключись"}' ] || fail "mode during a start: $out"
wait "$c"
[ "$(cat "$WORK/slow")" = '{"connected":true,"mode":"proxy","ok":true}' ] ||
  fail "slow connect: $(cat "$WORK/slow")"
[ "$(cat "$DATA/route.txt" 2>/dev/null || echo proxy)" = proxy ] || fail "route.txt changed"

# A TUN core that will not start in "full": the form without TUN runs, the node
# route stays, and the state says so.
api POST /local/disconnect >/dev/null
api POST /local/mode '{"mode":"full"}' | grep -q '"mode":"full"' || fail "mode not full"
notun=$(new_token "notun+$$@x.test")
out=$(api POST /local/connect '' "$notun")
[ "$out" = '{"connected":true,"mode":"full","ok":true}' ] || fail "connect full: $out"
api GET /local/state | grep -q '"tun":false' || fail "state: $(api GET /local/state)"
node_route || fail "the TUN fallback lost the node route"
api POST /local/disconnect >/dev/null
echo PASS
