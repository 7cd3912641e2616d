#!/usr/bin/env bash
# scripts/run.sh stopped by SIGTERM and by SIGINT while the client is connected:
# the client's exit clean-up puts the proxy setting back, and no client, Xvfb,
# devservice or core is left, nor the node address run.sh added to lo.
# Runs in private network, process and mount namespaces (it calls itself there).
# Usage: stop.sh KORVO BUILD_DIR
set -euo pipefail
if [ "${KORVO_RUN_INSIDE:-}" != 1 ]; then
  map=""
  [ "$(id -u)" -eq 0 ] || map="-r"
  exec unshare $map -n -p -f --kill-child --mount-proc \
    env KORVO_RUN_INSIDE=1 bash "$0" "$@"
fi
KORVO=$(realpath "$1")
BUILD=$(realpath "$2")
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
source "$ROOT/scripts/proc.sh"

ip link set lo up
# The elevated client's own folder, private to this run.
(mkdir -p /run/korvo && mount -t tmpfs -o mode=0755 tmpfs /run/korvo) 2>/dev/null || true
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME=$WORK XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache XDG_DATA_HOME=$WORK/data
export GSETTINGS_BACKEND=keyfile
KEYFILE=$XDG_CONFIG_HOME/glib-2.0/settings/keyfile
unset DISPLAY WAYLAND_DISPLAY
# The service keeps its accounts in the build folder's devservice-data; here
# they go to a copy of the build layout in the test's folder.
mkdir -p "$WORK/build/client" "$WORK/build/tools"
ln -s "$KORVO" "$WORK/build/client/korvo"
ln -s "$BUILD/tools/devservice" "$WORK/build/tools/devservice"
ln -s "$BUILD/dist" "$WORK/build/dist"

fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/out" ] && sed 's/^/  run.sh: /' "$WORK/out" >&2
  exit 1
}

# Processes named NAME that have not ended (zombies do not count). A core
# started as root runs from its copy in memory and is named memfd:NAME.
alive() {
  local s
  for s in /proc/[0-9]*/stat; do
    awk -v n="($1)" -v m="(memfd:$1)" '($2 == n || $2 == m) && $3 != "Z" {found=1} END{exit !found}' \
      "$s" 2>/dev/null && return 0
  done
  return 1
}

page_port() { sed -n 's|^Page: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$WORK/out" | head -1; }
has_page() { [ -n "$(page_port)" ]; }
has_node() { ip -4 addr show dev lo | grep -q 'inet 127\.0\.0\.2/32'; }
ended() { ! pid_alive "$1"; }

# Connects the client in proxy mode through a fresh account.
connect() {
  local port=$1 token body
  token=$(new_token "run$2@x.test")
  [ -n "$token" ] || fail "$2: no account"
  body=$(curl -s -H "X-Korvo-Key: $(cat "$XDG_CONFIG_HOME/Korvo/local-key")" -X POST -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/local/connect")
  grep -q '"connected":true' <<<"$body" || fail "$2: connect answered $body"
}

stop_with() {
  local sig=$1 run status
  rm -f "$KEYFILE"
  # Job control keeps SIGINT deliverable to the background script.
  set -m
  BUILD="$WORK/build" bash "$ROOT/scripts/run.sh" >"$WORK/out" 2>&1 &
  run=$!
  set +m
  wait_for 120 has_page || fail "$sig: no page URL"
  grep -q '^To stop: ' "$WORK/out" || fail "$sig: no word on how to stop"
  grep -qx "Page: http://127\.0\.0\.1:[0-9]*/#$(cat "$XDG_CONFIG_HOME/Korvo/local-key")" "$WORK/out" ||
    fail "$sig: the page URL does not carry the client's key"
  has_node || fail "$sig: the node address is not on lo"
  connect "$(page_port)" "$sig"
  alive xray || fail "$sig: no core after the connect"
  grep -qx "mode='manual'" "$KEYFILE" || fail "$sig: the proxy is not on: $(cat "$KEYFILE")"

  kill -"$sig" "$run"
  wait_for 60 ended "$run" || fail "$sig: run.sh still runs 60 s after SIG$sig"
  status=0
  wait "$run" || status=$?
  [ "$status" = 0 ] || fail "$sig: run.sh ended with status $status"
  for name in korvo Xvfb xvfb-run devservice xray WebKitWebProces WebKitNetworkPr; do
    ! alive "$name" || fail "$sig: $name is still running"
  done
  ! has_node || fail "$sig: the node address is still on lo"
  grep -qx "mode='none'" "$KEYFILE" || fail "$sig: the proxy was not put back: $(cat "$KEYFILE")"
}

stop_with TERM
stop_with INT
echo "PASS"
