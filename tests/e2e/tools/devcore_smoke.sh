#!/usr/bin/env bash
# devcore on the fixed core ports: traffic through its inbounds leaves from the
# node address, only loopback destinations are served, each fault mode
# behaves as the client's error paths need, and (as root) a TUN inbound gets
# a real device with its address and routes that answers DNS over UDP and
# TCP, gone when devcore ends. Runs in a network namespace of its own, so no
# device or route reaches the machine.
#   devcore_smoke.sh DEVCORE DEVSERVICE DIST_DIR
if [ "${KORVO_SMOKE_INSIDE:-}" != 1 ]; then
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  exec unshare "${userns[@]}" -n env KORVO_SMOKE_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/common.sh"
DEVCORE=$1
start_devservice "$2" "$WORK/data" "$3"
ECHO="http://127.0.0.1:$SVC_PORT/ip"

for port in 10808 10809; do
  if listening "$port"; then
    echo "port $port is already taken; cannot run" >&2
    exit 1
  fi
done

MARK=1802465910
# write_config FILE FAULT TUN(yes|no): the shape the client writes.
write_config() {
  local tun="" users="" stream=""
  if [ "$3" = yes ]; then
    tun=',{"protocol":"tun","settings":{"autoOutboundsInterface":"auto",
      "autoSystemRoutingTable":["0.0.0.0/1","128.0.0.0/1"],"dns":["1.1.1.1","8.8.8.8"],
      "gateway":["10.8.0.1/24"],"mtu":1400,"name":"korvotun"},"tag":"tun-in"}'
    stream=",\"streamSettings\":{\"sockopt\":{\"mark\":$MARK}}"
  fi
  [ -n "$2" ] && users=",\"users\":[{\"email\":\"devcoreFault:$2\",\"id\":\"u\"}]"
  cat >"$1" <<JSON
{"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"auth":"noauth","udp":true},"tag":"socks-in"},
 {"listen":"127.0.0.1","port":10809,"protocol":"http","tag":"http-in"}$tun],
 "log":{"loglevel":"warning"},
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.2","port":443$users}]},"tag":"proxy"$stream},
  {"protocol":"freedom","tag":"direct"$stream}]}
JSON
}

# start_core FAULT TUN: sets CORE_PID; the log goes to $WORK/core.log.
start_core() {
  write_config "$WORK/config.json" "$1" "$2"
  "$DEVCORE" run -c "$WORK/config.json" >"$WORK/core.log" 2>&1 &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
}

stop_core() {
  kill "$CORE_PID" 2>/dev/null || true
  wait "$CORE_PID" 2>/dev/null || true
}

via() { curl -s --max-time 5 "$@" "$ECHO" || true; }

# Normal operation, with and without a TUN inbound in the file.
for tun in no yes; do
  start_core "" "$tun"
  wait_listening 10808 5 || fail "core (tun=$tun) did not listen"
  wait_listening 10809 5 || fail "core (tun=$tun) did not listen on http"
  expect "socks5h exit (tun=$tun)" "$(via --socks5-hostname 127.0.0.1:10808)" 127.0.0.2
  expect "socks5 exit (tun=$tun)" "$(via --socks5 127.0.0.1:10808)" 127.0.0.2
  expect "http proxy GET exit (tun=$tun)" "$(via -x http://127.0.0.1:10809)" 127.0.0.2
  expect "http CONNECT exit (tun=$tun)" "$(via -p -x http://127.0.0.1:10809)" 127.0.0.2
  expect "direct exit (tun=$tun)" "$(via)" 127.0.0.1
  stop_core
done

# As root (in this namespace) the TUN inbound is a real device: its address,
# the half-default routes, what arrives counted, the core's own connections
# marked, and all of it gone when the core ends, a kill -9 included.
tun_check() {
  start_core "" yes
  wait_listening 10808 5 || fail "core with a real TUN did not listen"
  expect_match "tun address" "$(ip -4 addr show dev korvotun 2>&1)" 'inet 10\.8\.0\.1/24'
  expect_match "tun mtu" "$(ip link show dev korvotun 2>&1)" 'mtu 1400'
  expect "half-default routes" "$(ip route show dev korvotun | grep -c -E '^(0|128)\.0\.0\.0/1 ')" 2
  # A datagram to a far address enters the device and is counted there.
  echo x >/dev/udp/203.0.113.9/9 || true
  local i
  for i in $(seq 40); do
    grep -q 'tun korvotun: [0-9]* dns answers, [1-9][0-9]* packets dropped' "$WORK/core.log" && break
    sleep 0.05
  done
  expect_match "what arrives is counted" "$(cat "$WORK/core.log")" \
    'tun korvotun: [0-9]+ dns answers, [1-9][0-9]* packets dropped'
  nft -f - <<NFT
table inet smoke {
  chain out {
    type filter hook output priority filter; policy accept;
    meta mark $MARK tcp dport $SVC_PORT counter
  }
}
NFT
  via --socks5-hostname 127.0.0.1:10808 >/dev/null
  expect_match "the core's connection carries the mark" "$(nft list table inet smoke)" \
    'counter packets [1-9]'
  nft delete table inet smoke
  kill "-$1" "$CORE_PID" 2>/dev/null || true
  wait "$CORE_PID" 2>/dev/null || true
  if ip link show dev korvotun >/dev/null 2>&1; then fail "the device outlived the core ($1)"; else
    echo "ok: the device goes with the core ($1)"; fi
  expect "routes gone with the core ($1)" "$(ip route show | grep -c -E '^(0|128)\.0\.0\.0/1 ' || true)" 0
}

# dnsq MODE NAME [TYPE]: asks 1.1.1.1:53, which the half-default routes take
# into the device, and prints "rcode=R answers=N" and each A record as
# "ADDRESS ttl=T" (" | " between the replies of one connection), or what went
# wrong. Every well-formed reply it gets adds a line to $WORK/answered.
#   udp, tcp   one question
#   split      one question over TCP in three segments, the first a single
#              byte of the length
#   pipelined  over TCP in one segment: malformed questions, then NAME's A
#              and AAAA questions; only the last two are to be answered
#   udpbad     malformed questions, then NAME's A question, over UDP: the
#              first reply is to be the last question's
#   crowd      opens more connections than the core keeps and leaves them
#              open, then asks on a new one
cat >"$WORK/dnsq.py" <<'PY'
import socket, struct, sys, time

SERVER = ("1.1.1.1", 53)
mode, name = sys.argv[1], sys.argv[2]
qtype = int(sys.argv[3]) if len(sys.argv) > 3 else 1

def question(ident, name, qtype, flags=0x0100, count=1):
    q = struct.pack(">HHHHHH", ident, flags, count, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", qtype, 1)

MALFORMED = [
    b"\x00\x01\x01\x00\x00",                                  # shorter than a header
    question(2, name, 1)[:16],                                # the name cut short
    question(3, name, 1, flags=0x8180),                       # a response, not a query
    question(4, name, 1, count=2),                            # two questions announced
    question(5, "", 1)[:12] + b"\xc0\x0c\x00\x01\x00\x01",    # a compression pointer
]

def summary(ident, q, reply):
    rid, flags, qd, an = struct.unpack(">HHHH", reply[:8])
    if rid != ident or not flags & 0x8000 or qd != 1 or reply[12:len(q)] != q[12:]:
        return "bad reply %r" % reply
    out, at = ["rcode=%d answers=%d" % (flags & 15, an)], len(q)
    for _ in range(an):
        if reply[at:at + 2] != b"\xc0\x0c":
            return "bad record %r" % reply
        rtype, _, ttl, size = struct.unpack(">HHIH", reply[at + 2:at + 12])
        if rtype == 1 and size == 4:
            out.append("%s ttl=%d" % (socket.inet_ntoa(reply[at + 12:at + 16]), ttl))
        at += 12 + size
    with open(sys.argv[0].rsplit("/", 1)[0] + "/answered", "a") as f:
        f.write(out[0] + "\n")
    return " ".join(out)

def framed(q):
    return struct.pack(">H", len(q)) + q

def read_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise EOFError("connection closed after %d bytes" % len(data))
        data += part
    return data

def read_framed(s):
    return read_exact(s, struct.unpack(">H", read_exact(s, 2))[0])

def tcp():
    s = socket.create_connection(SERVER, timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def ask_udp(first=()):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    for q in first:
        s.sendto(q, SERVER)
    q = question(0x4b01, name, qtype)
    s.sendto(q, SERVER)
    return summary(0x4b01, q, s.recv(4096))

def ask_tcp(pieces):
    q = question(0x4b02, name, qtype)
    data, s = framed(q), tcp()
    at = 0
    for size in pieces:
        s.sendall(data[at:at + size])
        at += size
        time.sleep(0.1)  # so that each piece leaves as a segment of its own
    s.sendall(data[at:])
    return summary(0x4b02, q, read_framed(s))

def pipelined():
    a, aaaa = question(0x4b03, name, 1), question(0x4b04, name, 28)
    s = tcp()
    s.sendall(b"".join(framed(q) for q in MALFORMED + [a, aaaa]))
    return summary(0x4b03, a, read_framed(s)) + " | " + summary(0x4b04, aaaa, read_framed(s))

def crowd():
    kept = [tcp() for _ in range(80)]
    result = ask_tcp([])
    for s in kept:
        s.close()
    return result

try:
    print({"udp": lambda: ask_udp(), "udpbad": lambda: ask_udp(MALFORMED),
           "tcp": lambda: ask_tcp([]), "split": lambda: ask_tcp([1, 6]),
           "pipelined": pipelined, "crowd": crowd}[mode]())
except Exception as e:
    print("error: %r" % e)
PY
dnsq() { python3 "$WORK/dnsq.py" "$@" 2>&1 || true; }

# a_record REPLY: the address of a reply that is one A record with a TTL of
# 60, else nothing.
a_record() { sed -n 's/^rcode=0 answers=1 \([0-9.]*\) ttl=60$/\1/p' <<<"$1"; }

# expect_a NAME REPLY: REPLY is one A record, TTL 60, in 198.18.0.0/15 and
# neither its network nor its broadcast address.
expect_a() {
  local address
  address=$(a_record "$2")
  if grep -Eq '^198\.1[89]\.[0-9]+\.[0-9]+$' <<<"$address" &&
    [ "$address" != 198.18.0.0 ] && [ "$address" != 198.19.255.255 ]; then
    echo "ok: $1"
  else
    fail "$1: '$2' is not one A record in 198.18.0.0/15 with ttl 60"
  fi
}

dns_check() {
  : >"$WORK/answered"
  start_core "" yes
  wait_listening 10808 5 || fail "core with a real TUN did not listen"
  local name reply first again mixed other
  for name in first:example.com again:example.com mixed:ExAmPle.CoM other:other.example.net; do
    reply=$(dnsq udp "${name#*:}")
    expect_a "udp A of ${name#*:} ($reply)" "$reply"
    printf -v "${name%%:*}" '%s' "$(a_record "$reply")"
  done
  expect "the same name, the same address" "$again" "$first"
  expect "names are matched without case" "$mixed" "$first"
  if [ -z "$other" ] || [ "$other" = "$first" ]; then fail "another name got '$other'"; else
    echo "ok: another name, another address"; fi
  expect "udp AAAA: NOERROR, no records" "$(dnsq udp example.com 28)" "rcode=0 answers=0"
  expect "udp MX: NOERROR, no records" "$(dnsq udp example.com 15)" "rcode=0 answers=0"
  expect "udp: malformed questions are dropped" "$(dnsq udpbad example.com)" \
    "rcode=0 answers=1 $first ttl=60"
  expect "tcp A" "$(dnsq tcp example.com)" "rcode=0 answers=1 $first ttl=60"
  expect "tcp AAAA" "$(dnsq tcp example.com 28)" "rcode=0 answers=0"
  expect "tcp A in three segments" "$(dnsq split example.com)" "rcode=0 answers=1 $first ttl=60"
  expect "tcp: two questions in one segment, malformed ones dropped" \
    "$(dnsq pipelined example.com)" "rcode=0 answers=1 $first ttl=60 | rcode=0 answers=0"
  expect "tcp with more connections open than the core keeps" \
    "$(dnsq crowd other.example.net)" "rcode=0 answers=1 $other ttl=60"
  local answered i
  answered=$(wc -l <"$WORK/answered")
  for i in $(seq 200); do
    grep -q "tun korvotun: $answered dns answers, " "$WORK/core.log" && break
    sleep 0.05
  done
  expect_match "the answers are counted" "$(cat "$WORK/core.log")" \
    "^devcore: tun korvotun: $answered dns answers, [0-9]+ packets dropped$"
  stop_core
  # Another run gives the same address.
  start_core "" yes
  wait_listening 10808 5 || fail "the second core with a real TUN did not listen"
  expect "the same address after a restart" "$(dnsq udp example.com)" "rcode=0 answers=1 $first ttl=60"
  stop_core
}

# nodevice: the TUN inbound fails without a word; SOCKS and HTTP are served.
nodevice_check() {
  start_core nodevice yes
  wait_listening 10808 5 || fail "nodevice did not listen"
  wait_listening 10809 5 || fail "nodevice did not listen on http"
  if ip link show dev korvotun >/dev/null 2>&1; then fail "nodevice made a device"; else
    echo "ok: nodevice makes no device"; fi
  expect "nodevice makes no routes" "$(ip route show | grep -c -E '^(0|128)\.0\.0\.0/1 ' || true)" 0
  expect "nodevice socks exit" "$(via --socks5-hostname 127.0.0.1:10808)" 127.0.0.2
  expect "nodevice http exit" "$(via -p -x http://127.0.0.1:10809)" 127.0.0.2
  if pid_alive "$CORE_PID"; then echo "ok: nodevice keeps running"; else fail "nodevice exited"; fi
  stop_core
}

if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ] && command -v nft >/dev/null; then
  tun_check TERM
  tun_check KILL
  dns_check
  nodevice_check
else
  echo "skip: a real TUN device needs root, /dev/net/tun and nft"
fi

start_core "" no
wait_listening 10808 5 || fail "core did not listen"
expect "localhost resolved by the core" \
  "$(curl -s --max-time 5 --socks5-hostname 127.0.0.1:10808 "http://localhost:$SVC_PORT/ip")" 127.0.0.2
# Outside destinations are refused by the core before any packet leaves.
curl -s --max-time 5 --socks5 127.0.0.1:10808 -o /dev/null http://192.0.2.1/ip && rc=0 || rc=$?
expect "socks refuses an outside destination (curl rc)" "$rc" 97
expect "http proxy refuses an outside destination" \
  "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:10809 http://192.0.2.1/ip)" 403
curl -s --max-time 5 -p -x http://127.0.0.1:10809 -o /dev/null http://192.0.2.1/ip && rc=0 || rc=$?
expect "CONNECT refuses an outside destination (curl rc)" "$rc" 56
expect_match "refusals are logged" "$(cat "$WORK/core.log")" 'rejected: destination 192.0.2.1'
stop_core

# Fault modes.
start_core nolisten no
sleep 1.5
if listening 10808; then fail "nolisten listens"; else echo "ok: nolisten does not listen"; fi
if pid_alive "$CORE_PID"; then echo "ok: nolisten keeps running"; else fail "nolisten exited"; fi
stop_core

start_core exitfast no
wait_listening 10808 5 || fail "exitfast did not listen"
if wait_exit "$CORE_PID" 3; then echo "ok: exitfast exits after the first connection"; else
  fail "exitfast still running"; fi
wait "$CORE_PID" && rc=0 || rc=$?
expect "exitfast exit status" "$rc" 1
if listening 10808; then fail "exitfast still listens"; fi

start_core notun yes
if wait_exit "$CORE_PID" 3; then echo "ok: notun exits on a TUN inbound"; else fail "notun kept running"; fi
wait "$CORE_PID" && rc=0 || rc=$?
expect "notun exit status" "$rc" 1
if listening 10808; then fail "notun listened"; fi
start_core notun no
wait_listening 10808 5 || fail "notun without TUN did not listen"
expect "notun without TUN exit" "$(via --socks5-hostname 127.0.0.1:10808)" 127.0.0.2
stop_core

start_core slow no
sleep 1
if listening 10808; then fail "slow listened at once"; else echo "ok: slow not listening after 1 s"; fi
wait_listening 10808 6 || fail "slow never listened"
expect "slow exit once listening" "$(via --socks5-hostname 127.0.0.1:10808)" 127.0.0.2
stop_core

start_core sameexit no
wait_listening 10808 5 || fail "sameexit did not listen"
expect "sameexit through socks" "$(via --socks5-hostname 127.0.0.1:10808)" 127.0.0.1
expect "sameexit through http" "$(via -p -x http://127.0.0.1:10809)" 127.0.0.1
stop_core

start_core deaf no
wait_listening 10808 5 || fail "deaf did not listen"
expect "deaf socks answers nothing" "$(via --socks5-hostname 127.0.0.1:10808)" ""
expect "deaf http answers nothing" "$(via -p -x http://127.0.0.1:10809)" ""
stop_core

# dies: every core listens after 3 s; the first on a configuration exits 5 s
# later, the next one stays. diesalways: each one exits 5 s after listening.
rm -f "$WORK/devcore-died"
start_core dies no
sleep 1
if listening 10808; then fail "dies listened at once"; fi
wait_listening 10808 6 || fail "dies never listened"
if wait_exit "$CORE_PID" 8; then echo "ok: the first dies core exits"; else fail "the first dies core kept running"; fi
wait "$CORE_PID" && rc=0 || rc=$?
expect "dies exit status" "$rc" 1
start_core dies no
wait_listening 10808 6 || fail "the second dies core never listened"
if wait_exit "$CORE_PID" 7; then fail "the second dies core exited"; else echo "ok: the second dies core stays"; fi
stop_core
for round in 1 2; do
  start_core diesalways no
  wait_listening 10808 5 || fail "diesalways did not listen ($round)"
  if wait_exit "$CORE_PID" 8; then echo "ok: diesalways exits ($round)"; else
    fail "diesalways kept running ($round)"; fi
  wait "$CORE_PID" || true
done

# The fault reaches devcore through the configuration devservice hands out.
reg=$(json_post /api/register '{"email":"nolisten+core@t.test","password":"password1"}')
curl -s -H "Authorization: Bearer $(token_of "$reg")" "http://127.0.0.1:$SVC_PORT/api/config" |
  sed 's/^{"xray":\(.*\)}$/\1/' >"$WORK/service.json"
"$DEVCORE" run -c "$WORK/service.json" >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=("$CORE_PID")
sleep 1
expect_match "fault from devservice's config" "$(cat "$WORK/core.log")" 'fault nolisten'
if listening 10808; then fail "the service's nolisten account listened"; fi
stop_core
reg=$(json_post /api/register '{"email":"nodevice+core@t.test","password":"password1"}')
expect_match "devservice's nodevice account" \
  "$(curl -s -H "Authorization: Bearer $(token_of "$reg")" "http://127.0.0.1:$SVC_PORT/api/config")" \
  '"users":\[\{"email":"devcoreFault:nodevice",'
finish
