#!/usr/bin/env bash
# devcore on the fixed core ports: traffic through its inbounds leaves from the
# node address, only loopback destinations are served, and each fault mode
# behaves as the client's error paths need.
#   devcore_smoke.sh DEVCORE DEVSERVICE DIST_DIR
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

# write_config FILE FAULT TUN(yes|no): the shape the client writes.
write_config() {
  local tun="" fault=""
  [ "$3" = yes ] && tun=',{"protocol":"tun","settings":{"mtu":1400},"tag":"tun-in"}'
  [ -n "$2" ] && fault="\"devcoreFault\":\"$2\","
  cat >"$1" <<JSON
{"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"auth":"noauth","udp":true},"tag":"socks-in"},
 {"listen":"127.0.0.1","port":10809,"protocol":"http","tag":"http-in"}$tun],
 "log":{"loglevel":"warning"},
 "outbounds":[{${fault}"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.2","port":443}]},"tag":"proxy"},
  {"protocol":"freedom","tag":"direct"}]}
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
finish
