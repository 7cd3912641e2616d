#!/usr/bin/env bash
# Starts the client from the dev build beside the local stand-in service. With
# no display it runs under Xvfb and says so; either way it prints the page URL,
# with its per-start key, so the page can also be opened in a browser on this
# machine.
# Ends when the client ends (its window closed), with its status; Ctrl+C or
# SIGTERM closes the client as its window would, so its exit clean-up puts the
# proxy setting back, and then Xvfb, the stand-in service and the node address
# this script added go too. Without a session bus it starts one for the
# client, whose desktop settings (dconf) are written only through it, and
# ends it last.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/proc.sh
BUILD=${BUILD:-build/dev}
KORVO=${KORVO:-$BUILD/client/korvo}
[ -x "$KORVO" ] || { echo "no client at $KORVO; build it first (make build)" >&2; exit 1; }
STOP_GRACE=${STOP_GRACE:-20}
# The client's data folder, where it leaves its per-start key (local-key)
# before it starts listening.
DATA=${XDG_CONFIG_HOME:-$HOME/.config}/Korvo

stop_requested=""
runner=""
service=""
bus=""
added_node=""
trap 'stop_requested=1' INT TERM

# The client process itself: the runner, or its descendant under xvfb-run.
find_client() {
  local p
  for p in $runner $(descendants "$runner"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = korvo ] && { echo "$p"; return; }
  done
  return 0
}

# Asks the client to close, gives it STOP_GRACE seconds for its clean-up (the
# disconnect), then ends whatever is left of what ran below the runner: Xvfb,
# and the web view's helpers, which leave on their own soon after the client.
stop_client() {
  local c p name left=() deadline=$((SECONDS + STOP_GRACE))
  pid_alive "$runner" || return 0
  for p in $(descendants "$runner") $runner; do
    # One that ended meanwhile has no name left, and nothing to wait for.
    name=$(cat "/proc/$p/comm" 2>/dev/null) && [ -n "$name" ] && left+=("$p:$name")
  done
  c=$(find_client)
  # A kill that finds its process gone is no failure (set -e holds in the trap).
  [ -z "$c" ] || kill -TERM "$c" 2>/dev/null || true
  while pid_alive "$runner" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  pid_alive "$runner" && echo "The client did not end in ${STOP_GRACE} s; killing it." >&2
  # Each by its pid and name, so a pid reused meanwhile is left alone.
  for p in "${left[@]}"; do
    name=${p#*:}
    p=${p%%:*}
    while [ "$SECONDS" -lt "$deadline" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ] &&
      pid_alive "$p"; do sleep 0.1; done
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" != "$name" ] || kill -KILL "$p" 2>/dev/null || true
  done
  wait "$runner" 2>/dev/null || true
}

clean_up() {
  stop_client
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  # After the client, whose clean-up writes the proxy setting through it; by
  # pid and name, so a pid reused meanwhile is left alone.
  if [ -n "$bus" ] && [ "$(cat "/proc/$bus/comm" 2>/dev/null)" = dbus-daemon ]; then
    kill "$bus" 2>/dev/null || true
  fi
  [ -z "$added_node" ] || ip addr del 127.0.0.2/32 dev lo 2>/dev/null || true
  return 0
}
trap clean_up EXIT

# The dev build's exit node is 127.0.0.2, on this machine. When the client runs
# as root it pins a host route to the node through the physical gateway, which
# would take that address off the machine; holding it on lo keeps it local.
if [ "$(id -u)" -eq 0 ] && ! ip -4 addr show dev lo | grep -q 'inet 127\.0\.0\.2/32'; then
  ip addr add 127.0.0.2/32 dev lo && added_node=1
fi

# The local stand-in of the VPN service, with the echo and the core archives,
# on the port the dev build points at.
if curl -sf -o /dev/null http://127.0.0.1:47880/ip; then
  echo "A service already answers on 127.0.0.1:47880; using it."
else
  "$BUILD/tools/devservice" --port 47880 --data "$BUILD/devservice-data" --dist "$BUILD/dist" &
  service=$!
  echo "Local service: http://127.0.0.1:47880 (accounts in $BUILD/devservice-data)"
fi

# GSettings' dconf backend drops every change it cannot hand to its service
# on the session bus (a session over SSH, a minimal desktop, Xvfb).
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  if bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1); then
    DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
    bus=$(sed -n 2p <<<"$bus_info")
    export DBUS_SESSION_BUS_ADDRESS
    echo "No session bus found: started one for the client ($DBUS_SESSION_BUS_ADDRESS)."
  else
    echo "No session bus, and none could be started: the proxy switch may not take." >&2
  fi
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$KORVO" &
else
  echo "No display found: starting the client under Xvfb (xvfb-run)."
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$KORVO" &
fi
runner=$!

port=""
for _ in $(seq 1 300); do
  [ -z "$stop_requested" ] && pid_alive "$runner" || break
  client=$(find_client)
  if [ -n "$client" ]; then
    port=$(ss -ltnpH 2>/dev/null | grep "pid=$client," | grep -o '127\.0\.0\.1:[0-9]*' | head -1 |
      cut -d: -f2 || true)
    [ -n "$port" ] && break
  fi
  sleep 0.1
done
if [ -n "$port" ]; then
  # The page takes the key from the URL fragment, as the window gets it.
  echo "Page: http://127.0.0.1:$port/#$(cat "$DATA/local-key" 2>/dev/null)"
  echo "To stop: close the window, or press Ctrl+C here."
elif [ -z "$stop_requested" ]; then
  echo "The client did not start listening." >&2
fi

status=0
while [ -z "$stop_requested" ] && pid_alive "$runner"; do
  # A trapped signal ends the wait early; the loop then sees the request.
  wait "$runner" || status=$?
done
[ -n "$stop_requested" ] && status=0
exit "$status"
