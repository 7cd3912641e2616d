#!/usr/bin/env bash
# Starts the client from the dev build. With no display it runs under Xvfb and
# says so; either way it prints the page URL, so the page can also be opened in
# a browser on this machine. Ends when the client ends, with its status.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/dev}
KORVO=${KORVO:-$BUILD/client/korvo}
[ -x "$KORVO" ] || { echo "no client at $KORVO; build it first (make build)" >&2; exit 1; }

# The dev build's exit node is 127.0.0.2, on this machine. When the client runs
# as root it pins a host route to the node through the physical gateway, which
# would take that address off the machine; holding it on lo keeps it local.
added_node=""
if [ "$(id -u)" -eq 0 ] && ! ip -4 addr show dev lo | grep -q 'inet 127\.0\.0\.2/32'; then
  ip addr add 127.0.0.2/32 dev lo && added_node=1
fi

# The local stand-in of the VPN service, with the echo and the core archives,
# on the port the dev build points at; stopped when the client ends.
service=""
if curl -sf -o /dev/null http://127.0.0.1:47880/ip; then
  echo "A service already answers on 127.0.0.1:47880; using it."
else
  "$BUILD/tools/devservice" --port 47880 --data "$BUILD/devservice-data" --dist "$BUILD/dist" &
  service=$!
  echo "Local service: http://127.0.0.1:47880 (accounts in $BUILD/devservice-data)"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$KORVO" &
else
  echo "No display found: starting the client under Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$KORVO" &
fi
runner=$!

# The client process itself: the runner, or its descendant under xvfb-run.
find_client() {
  local p queue=("$runner")
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = korvo ] && { echo "$p"; return; }
    queue+=($(pgrep -P "$p" || true))
  done
}

stop() {
  local c
  c=$(find_client)
  [ -n "$c" ] && kill "$c" 2>/dev/null || true
}
stop_service() {
  [ -n "$service" ] && kill "$service" 2>/dev/null
  [ -n "$added_node" ] && ip addr del 127.0.0.2/32 dev lo 2>/dev/null
  true
}
trap stop INT TERM
trap stop_service EXIT

port=""
for _ in $(seq 1 300); do
  kill -0 "$runner" 2>/dev/null || break
  client=$(find_client)
  if [ -n "$client" ]; then
    port=$(ss -ltnpH 2>/dev/null | grep "pid=$client," | grep -o '127\.0\.0\.1:[0-9]*' | head -1 |
      cut -d: -f2 || true)
    [ -n "$port" ] && break
  fi
  sleep 0.1
done
if [ -n "$port" ]; then
  echo "Page: http://127.0.0.1:$port/"
else
  echo "The client did not start listening." >&2
fi

status=0
wait "$runner" || status=$?
exit "$status"
