#!/usr/bin/env bash
# The leak guard seen from the physical network. The veth uplink's far end
# moves to a namespace of its own (the LAN: gateway and resolver 10.99.0.2, a
# far host 198.51.100.1) where tcpdump watches everything that arrives. A
# prober running as another user sends a datagram every 100 ms to a far
# address, to the LAN resolver's port 53 and to a LAN port. In "full":
# connected, nothing far and no DNS to the LAN leaves while the LAN port is
# reached, and names resolve through the tunnel (devcore's answers), asked of
# the LAN's resolver or of a local stub that forwards to it; a killed core, a
# firewall flush while reconnecting and the tries after it let nothing out;
# the give-up is blocked (nothing out for 3 s) until the asked-for disconnect,
# after which the traffic flows within 1 s and the LAN's resolver answers
# again; a TUN core that makes no device is the form without TUN, nothing
# blocked; a kill -9 of the client lets the traffic flow within 2 s. In
# "foreign" the same holds while a direct destination still goes out through
# the core. Runs inside tests/e2e/connect/run.sh (devservice, the private
# network) under xvfb-run, as root, so that the client runs the TUN form and
# raises the guard itself.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }
for tool in tcpdump nft nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
source "$(dirname "$0")/root_client.sh"

FAR=198.51.100.7.9 LAN_DNS=10.99.0.2.53 LAN_PORT=10.99.0.2.5000 DIRECT=198.51.100.1.8080

# The LAN: korvo1 leaves this namespace for one of its own.
unshare -n sleep infinity &
LAN=$!
STARTED+=("$LAN")
own_net() { [ "$(readlink "/proc/$LAN/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
wait_for 5 own_net || fail "no namespace for the LAN"
lan() { nsenter -t "$LAN" -n "$@"; }
ip link set korvo1 netns "$LAN"
lan ip link set lo up
lan ip addr add 10.99.0.2/24 dev korvo1
lan ip addr add 198.51.100.1/32 dev korvo1
lan ip link set korvo1 up
ip route replace default via 10.99.0.2
# A name the "foreign" routing sends to the direct outbound, for the core to
# resolve (this mount namespace is the test's own).
{ cat /etc/hosts; echo "198.51.100.1 direct.ru"; } >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts

# The LAN's resolver, named by the system's resolver settings (this mount
# namespace is the test's own); a stub on 127.0.0.53 forwards to it.
lan python3 "$(dirname "$0")/dns_standin.py" resolver 10.99.0.2 10.99.0.77 "$WORK/lan_dns.log" &
STARTED+=("$!")
python3 "$(dirname "$0")/dns_standin.py" forwarder 127.0.0.53 10.99.0.2 &
STARTED+=("$!")
echo "nameserver 10.99.0.2" >"$WORK/resolv.conf"
mount --bind "$WORK/resolv.conf" /etc/resolv.conf
touch "$WORK/lan_dns.log"
# The address getent gives NAME within 2 s; "" when none.
resolved() { timeout 2 getent hosts "$1" | awk '{ print $1; exit }'; }
lan_asked() { wc -l <"$WORK/lan_dns.log"; }
lan_answers() { [ "$(resolved "lan$RANDOM.test")" = 10.99.0.77 ]; }
wait_for 5 lan_answers || fail "the LAN's resolver does not answer"

lan tcpdump -i korvo1 -n -l --immediate-mode -tt 'udp or tcp' >"$WORK/uplink" 2>"$WORK/tcpdump.err" &
STARTED+=("$!")
wait_for 5 grep -q 'listening on' "$WORK/tcpdump.err" || fail "tcpdump: $(cat "$WORK/tcpdump.err")"

setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '
  while :; do
    for to in 198.51.100.7/9 10.99.0.2/53 10.99.0.2/5000; do
      printf p >"/dev/udp/${to%/*}/${to#*/}"
    done 2>/dev/null
    sleep 0.1
  done' &
STARTED+=("$!")

# How many packets for HOST.PORT reached the uplink so far.
seen() { grep -c -- "> $1:" "$WORK/uplink" || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
all_seen() { [ "$(seen $FAR)" -gt 0 ] && [ "$(seen $LAN_DNS)" -gt 0 ] && [ "$(seen $LAN_PORT)" -gt 0 ]; }
wait_for 5 all_seen || fail "the prober does not reach the uplink: $(tail -5 "$WORK/uplink")"

is_state() { [ "$(state)" = "$1" ]; }
guard_up() { nft list table inet korvo_guard >/dev/null 2>&1; }

connect() { # MODE
  api POST /local/mode "{\"mode\":\"$1\"}" | grep -q "\"mode\":\"$1\"" || fail "mode not $1"
  local out
  out=$(api POST /local/connect '' "$TOKEN")
  [ "$out" = "{\"connected\":true,\"mode\":\"$1\",\"ok\":true}" ] || fail "connect $1: $out"
  api GET /local/state | grep -q '"tun":true' || fail "no TUN in $1: $(api GET /local/state)"
  guard_up || fail "no guard in $1"
  sleep 0.3 # what was sent before the guard stood has landed
}

# The counts of what must not leave, taken when a stretch to watch begins.
watch_from() { FAR0=$(seen $FAR) DNS0=$(seen $LAN_DNS) LAN0=$(seen $LAN_PORT); }
nothing_left() { # WHAT
  local far dns
  far=$(($(seen $FAR) - FAR0)) dns=$(($(seen $LAN_DNS) - DNS0))
  [ "$far" = 0 ] || fail "$1: $far datagrams to the far address left by the uplink"
  [ "$dns" = 0 ] || fail "$1: $dns DNS datagrams to the LAN resolver left by the uplink"
}

# tunnel_resolves WHAT RESOLVER: a name asked of RESOLVER is answered from
# the tunnel (devcore's 198.18.0.0/15) within 2 s.
tunnel_resolves() {
  local name="n$RANDOM.test" a
  echo "nameserver $2" >"$WORK/resolv.conf"
  a=$(resolved "$name")
  echo "nameserver 10.99.0.2" >"$WORK/resolv.conf"
  case "$a" in
  198.18.* | 198.19.*) ;;
  *) fail "$1: $name asked of $2 resolved to '$a', not through the tunnel" ;;
  esac
}

connected_holds() { # MODE
  watch_from
  local asked
  asked=$(lan_asked)
  tunnel_resolves "connected in $1" 10.99.0.2
  tunnel_resolves "connected in $1 with a local stub" 127.0.0.53
  sleep 1.5
  nothing_left "connected in $1"
  [ "$(lan_asked)" = "$asked" ] || fail "connected in $1: a question reached the LAN's resolver"
  [ "$(seen $LAN_PORT)" -gt "$LAN0" ] || fail "connected in $1: the LAN port is not reached"
}

# kill_core STATE...: kills the core and waits until the state has been each
# of STATE in turn (each within 15 s).
kill_core() {
  local c
  c=$(core)
  [ -n "$c" ] || fail "no core to kill"
  kill -9 "$c"
  for s in "$@"; do
    wait_for 15 is_state "$s" || fail "after the core's death: not $s: $(api GET /local/state)"
  done
}

# flows_within MS WHAT: the far address is reached again within MS of T0.
flows_within() {
  until [ "$(seen $FAR)" -gt "$FAR0" ]; do
    [ $(($(now_ms) - T0)) -le "$1" ] || fail "$2: nothing reached the far address within $1 ms"
    sleep 0.02
  done
  echo "$2: traffic flows again after $(($(now_ms) - T0)) ms"
}

TOKEN=$(new_token "guard$$@x.test")
[ -n "$TOKEN" ] || fail "no account"
start_root_client

# "full", connected.
connect full
connected_holds full

# The core killed: reconnecting, then connected again on a new core, nothing
# out meanwhile.
watch_from
kill_core reconnecting connected
guard_up || fail "the guard went with the core"
nothing_left "a core's death in full"

# A firewall reload while reconnecting lifts nothing.
watch_from
kill_core reconnecting
nft flush ruleset
guard_up || fail "nft flush ruleset took the guard"
sleep 1
nothing_left "reconnecting after nft flush ruleset"
wait_for 15 is_state connected || fail "not connected after the flush: $(api GET /local/state)"
nothing_left "reconnecting after nft flush ruleset"

# The third death, then the fourth within a minute: the client gives up and
# stays blocked, nothing out, until the asked-for disconnect, after which the
# traffic flows within 1 s and names resolve by the LAN again.
watch_from
kill_core reconnecting
wait_for 20 is_state connected || fail "not connected after the third death: $(api GET /local/state)"
nothing_left "the third death"
kill -9 "$(core)"
wait_for 5 is_state blocked || fail "not blocked after the give-up: $(api GET /local/state)"
guard_up || fail "the guard went with the give-up"
api GET /local/health | grep -q '"connected":false' || fail "health while blocked: $(api GET /local/health)"
watch_from
sleep 3
nothing_left "blocked after the give-up"
is_state blocked || fail "blocked did not hold: $(api GET /local/state)"
T0=$(now_ms)
api POST /local/disconnect | grep -q '"connected":false' || fail "disconnect while blocked"
flows_within 1000 "the disconnect while blocked"
! guard_up || fail "the guard outlived the disconnect while blocked"
lan_answers || fail "the LAN's resolver does not answer after the disconnect"

# A TUN core that makes no device: the form without TUN, nothing blocked.
NODEVICE=$(new_token "nodevice+$$@x.test")
[ -n "$NODEVICE" ] || fail "no nodevice account"
api POST /local/mode '{"mode":"full"}' | grep -q '"mode":"full"' || fail "mode not full"
out=$(api POST /local/connect '' "$NODEVICE")
[ "$out" = '{"connected":true,"mode":"full","ok":true}' ] || fail "connect without a device: $out"
api GET /local/state | grep -q '"tun":false' || fail "TUN told without a device: $(api GET /local/state)"
! guard_up || fail "a guard without a device"
watch_from
T0=$(now_ms)
flows_within 1000 "connected without a device"
api POST /local/disconnect | grep -q '"connected":false' || fail "disconnect without a device"

# The client killed with kill -9 while connected: traffic flows within 2 s.
connect full
watch_from
T0=$(now_ms)
kill -9 "$CLIENT"
flows_within 2000 "kill -9 of the client"
! guard_up || fail "the guard outlived the client"

# "foreign": the same while connected and while a core is replaced; a direct
# destination still goes out through the core; a disconnect lifts the guard.
start_root_client
connect foreign
connected_holds foreign
watch_from
kill_core reconnecting connected
nothing_left "a core's death in foreign"
sent=$(seen $DIRECT)
setpriv --reuid=65534 --regid=65534 --clear-groups \
  curl -s -o /dev/null --max-time 5 --socks5-hostname 127.0.0.1:10808 http://direct.ru:8080/ || true
[ "$(seen $DIRECT)" -gt "$sent" ] || fail "the direct destination did not go out through the core"
nothing_left "foreign with a direct destination"
api POST /local/disconnect | grep -q '"connected":false' || fail "disconnect"
! guard_up || fail "the guard outlived the disconnect"
T0=$(now_ms)
flows_within 1000 "the disconnect"
lan_answers || fail "the LAN's resolver does not answer after the disconnect in foreign"
echo PASS
