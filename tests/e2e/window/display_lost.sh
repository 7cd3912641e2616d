#!/usr/bin/env bash
# The display of a connected client dies (its X server, or its Wayland
# compositor, killed with SIGKILL): the client runs the window close's exit
# clean-up and ends with status 1, all within 2 s. The desktop proxy is the
# user's again, the core has ended, the saved proxy values are gone from the
# data folder and the node route is removed. Runs inside
# tests/e2e/connect/run.sh (devservice, the private network with its veth
# uplink) as root, so that the client pins the node route, on a display
# server of its own: $3 is x11 (Xvfb) or wayland (a headless weston).
source "$(dirname "$0")/lib.sh"
KIND=$3
[ "$(id -u)" = 0 ] || fail "needs root, for the connect namespaces"
export GSETTINGS_BACKEND=keyfile
source "$(dirname "$0")/root_client.sh"
node_route() { ip route show 127.0.0.2/32 | grep -q via; }
mode() { gsettings get org.gnome.system.proxy mode; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The web view's process starts once GTK has its display and the window its view.
has_view() { pgrep -P "$CLIENT" -x WebKitWebProces >/dev/null; }

unset DISPLAY XAUTHORITY WAYLAND_DISPLAY
case $KIND in
  x11)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/server.log" &
    SERVER=$!
    wait_for 30 test -s "$WORK/display" || fail "Xvfb did not start: $(cat "$WORK/server.log")"
    export DISPLAY=:$(cat "$WORK/display")
    ;;
  wayland)
    command -v weston >/dev/null || fail "no weston (scripts/deps.sh installs it)"
    export XDG_RUNTIME_DIR=$WORK/run GDK_BACKEND=wayland
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    weston --backend=headless-backend.so --use-pixman --socket=korvo-test --idle-time=0 \
      >"$WORK/server.log" 2>&1 &
    SERVER=$!
    wait_for 30 test -S "$XDG_RUNTIME_DIR/korvo-test" ||
      fail "weston did not start: $(cat "$WORK/server.log")"
    export WAYLAND_DISPLAY=korvo-test
    ;;
  *) fail "display kind '$KIND', expected x11 or wayland" ;;
esac
STARTED+=("$SERVER")

# The user's own proxy setting, which the connect replaces.
gsettings set org.gnome.system.proxy mode auto
gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.example/wpad.dat'
user=$(mode)

start_client
wait_for 90 has_view || fail "no web view"
wait_for 60 has_port || fail "not listening"
PORT=$(client_port)
KEY=$(cat "$DATA/local-key")
token=$(new_token "lost$$@x.test")
[ -n "$token" ] || fail "no account"
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"proxy","ok":true}' ] || fail "connect: $out"
[ "$(mode)" = "'manual'" ] || fail "the proxy is not on: $(mode)"
core=$(core)
[ -n "$core" ] || fail "no core"
[ -e "$DATA/proxy-saved.json" ] || fail "no saved proxy values while on"
node_route || fail "no node route"

what_is_left() {
  pid_alive "$CLIENT" && echo "the client runs"
  [ "$(mode)" = "$user" ] || echo "the proxy mode is $(mode)"
  pid_alive "$core" && echo "the core runs"
  [ ! -e "$DATA/proxy-saved.json" ] || echo "proxy-saved.json is left"
  node_route && echo "the node route is left"
  return 0
}

kill -KILL "$SERVER"
deadline=$(($(now_ms) + 2000))
wait "$SERVER" 2>/dev/null || true
until [ -z "$(what_is_left)" ]; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "2 s after the display's end: $(what_is_left | paste -sd ';')"
  sleep 0.05
done
EXIT_STATUS=0
wait "$CLIENT" || EXIT_STATUS=$?
[ "$EXIT_STATUS" = 1 ] || fail "exit status '$EXIT_STATUS', expected 1"
echo PASS
