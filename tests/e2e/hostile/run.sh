#!/usr/bin/env bash
# The real client against a broken or hostile stand-in of the service and of
# the download server (hostile_service.py on 127.0.0.1:47880, the development
# build's service address), with the executable's own limits: every connect of
# the table ends with its answer, leaves no file behind and keeps the client
# up, and the client's resident memory grows by less than 64 MiB plus the
# row's cap over what it held before the row (VmHWM, reset through
# clear_refs). Then a connect stalled in its archive download is cancelled by
# a disconnect, and once more by closing the window.
# Usage: run.sh KORVO BUILD_DIR. Runs in network, process and mount
# namespaces of its own (with a /run/korvo of its own), under Xvfb. KORVO_SANITIZED=1 skips the memory check;
# KORVO_HOSTILE_REPORT names a file that gets the figures (bench/hostile.sh).
if [ "${KORVO_HOSTILE_INSIDE:-}" != 1 ]; then
  exec unshare -n -p -f --kill-child --mount-proc env KORVO_HOSTILE_INSIDE=1 sh -c \
    'ip link set lo up && { (mkdir -p /run/korvo && mount -t tmpfs -o mode=0755 tmpfs /run/korvo) 2>/dev/null || true; } && xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$@"; exit $?' \
    "$0" "$@"
fi
source "$(dirname "$0")/../window/lib.sh"
export GSETTINGS_BACKEND=keyfile
REPORT=${KORVO_HOSTILE_REPORT:-/dev/null}
MIB=1048576

mkdir -p "$WORK/notes"
echo good >"$WORK/row"
"$PYTHON" "$HERE/../hostile/hostile_service.py" 47880 "$WORK/row" "$WORK/notes" &
STARTED+=($!)
gsettings set org.gnome.system.proxy mode manual
gsettings set org.gnome.system.proxy.http host proxy.user.example
gsettings set org.gnome.system.proxy.http port 3128
USER_PROXY=$(gsettings list-recursively org.gnome.system.proxy)

start_client
wait_for 90 has_window || fail "no visible window"
wait_for 60 has_port || fail "not listening"
PID=$(client_pid)
PORT=$(client_port)
DATA=$XDG_CONFIG_HOME/Korvo
KEY=$(cat "$DATA/local-key")

now_ms() { echo $(($(date +%s%N) / 1000000)); }
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }

# call METHOD PATH OUT: the status; the body goes to OUT.
call() {
  curl -s -o "$3" -w '%{http_code}' -X "$1" -H "X-Korvo-Key: $KEY" \
    -H 'Authorization: Bearer t' "http://127.0.0.1:$PORT$2"
}

BEFORE=$(ls -A "$DATA" | grep -vx config.json)

# row|cap in MiB|status|the body's start
while IFS='|' read -r row cap status body; do
  echo "$row" >"$WORK/row"
  echo 5 >"/proc/$PID/clear_refs"
  base=$(kib VmRSS)
  start=$(now_ms)
  got=$(call POST /local/connect "$WORK/body")
  took=$(($(now_ms) - start))
  growth=$(($(kib VmHWM) - base))
  echo "row $row: answer $got in $took ms, peak growth $growth KiB" | tee -a "$REPORT"
  [ "$got" = "$status" ] || fail "$row: status $got, expected $status: $(cat "$WORK/body")"
  case "$(cat "$WORK/body")" in
    "$body"*) ;;
    *) fail "$row: body $(cat "$WORK/body"), expected one starting $body" ;;
  esac
  after=$(ls -A "$DATA" | grep -vx config.json)
  [ "$after" = "$BEFORE" ] || fail "$row: the data folder changed: $after"
  [ "$(call GET /local/health /dev/null)" = 200 ] || fail "$row: the client stopped answering"
  if [ -z "${KORVO_SANITIZED:-}" ] && [ "$growth" -ge $(((64 + cap) * 1024)) ]; then
    fail "$row: resident memory grew by $growth KiB"
  fi
done <<'TABLE'
endless|4|502|{"error":"api: Operation timed out after 60
drip|4|502|{"error":"api: Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds
over-announced|4|502|{"error":"api: reply larger than 4 MiB"}
over-counted|4|502|{"error":"api: reply larger than 4 MiB"}
101|4|502|{"error":"api: unexpected status 101"}
302|4|302|moved
999|4|502|{"error":"api: unexpected status 999"}
endless-archive|128|500|{"error":"xray: download xray larger than 128 MiB"}
at-cap|128|500|{"error":"xray: archive sha256
over-cap|128|500|{"error":"xray: download xray larger than 128 MiB"}
TABLE

# stall_connect: a connect stuck in its archive download, in the background.
stall_connect() {
  rm -f "$WORK"/notes/*
  echo stalled >"$WORK/row"
  call POST /local/connect "$WORK/stalled-body" >"$WORK/stalled-status" &
  STALLED=$!
  wait_for 20 test -e "$WORK/notes/stalled-served" || fail "the stalled download never began"
}

no_core() {
  ! pgrep -x 'xray|memfd:xray' >/dev/null && [ ! -e "$DATA/xray" ]
}

stall_connect
start=$(now_ms)
got=$(call POST /local/disconnect "$WORK/body")
took=$(($(now_ms) - start))
echo "disconnect during a stalled download: $took ms" | tee -a "$REPORT"
[ "$got" = 200 ] || fail "disconnect: status $got"
[ "$took" -lt 2000 ] || fail "disconnect took $took ms"
wait "$STALLED"
[ "$(cat "$WORK/stalled-status")" = 409 ] || fail "cancelled connect: $(cat "$WORK/stalled-status")"
grep -q 'подключение отменено' "$WORK/stalled-body" || fail "cancelled: $(cat "$WORK/stalled-body")"
wait_for 2 test -e "$WORK/notes/stalled-closed" || fail "the transfer was left open"
sleep 1
no_core || fail "a core was started after the disconnect"

stall_connect
# Held in its download longer than a teardown ever waits for a connect.
sleep 5.5
start=$(now_ms)
"$PYTHON" "$HERE/wm_delete.py" "$(client_window)"
wait_exit "$CLIENT" 2
took=$(($(now_ms) - start))
echo "exit during a stalled download: $took ms" | tee -a "$REPORT"
[ "$EXIT_STATUS" = 0 ] || fail "window closed: exit status '$EXIT_STATUS' after $took ms"
wait_for 2 test -e "$WORK/notes/stalled-closed" || fail "the transfer was left open at exit"
[ "$(gsettings list-recursively org.gnome.system.proxy)" = "$USER_PROXY" ] ||
  fail "the user's proxy changed"
sleep 1
no_core || fail "a core was started at exit"
[ -z "$(ip route show 127.0.0.2/32)" ] || fail "a node route was left at exit"
echo "PASS"
