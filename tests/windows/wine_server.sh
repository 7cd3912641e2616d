#!/usr/bin/env bash
# Starts or ends the one Wine server that a prefix's tests share:
#   wine_server.sh start WINE      wine_server.sh stop WINE
# Wine's own processes (the server, services.exe, winedevice.exe, plugplay.exe,
# rpcss.exe, svchost.exe) inherit the standard streams of the Wine program
# that starts them. Started by a test, they hold the test's output open until
# Wine shuts them down, and the test does not end before that (forever, when
# the shutdown stalls). Started here, with every stream on /dev/null and a
# server that stays until "stop", they hold nothing of any test.
set -u
. "$(dirname "$0")/../../scripts/proc.sh"
wine=$2
server="$(dirname "$wine")/wineserver"

# quiet STEP COMMAND...: runs the command detached from our streams.
quiet() {
  step=$1
  shift
  "$@" </dev/null >/dev/null 2>&1 || {
    echo "wine_server.sh: $step failed with status $? ($WINEPREFIX)" >&2
    exit 1
  }
}

# The prefix's desktop process, while one runs.
desktop_running() {
  local pid
  for pid in $(pgrep -f 'explorer.exe /desktop'); do
    pid_alive "$pid" && tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
      grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
desktop_ended() { ! desktop_running; }

stop() {
  "$server" -k </dev/null >/dev/null 2>&1
  quiet "waiting for the server to end" "$server" -w
}

case $1 in
start)
  mkdir -p "$WINEPREFIX"
  # A server still running (a run cut short) may hold that run's streams and
  # has a time limit of its own: replace it.
  "$server" -p </dev/null >/dev/null 2>&1 || {
    stop
    quiet "the server's start" "$server" -p
  }
  # The registry reaches the disk when the server ends, so a prefix without it
  # was never completed.
  test -f "$WINEPREFIX/system.reg" || quiet "wineboot --init" "$wine" wineboot --init
  quiet "the services' start" "$wine" cmd /c exit
  # wineboot opens a desktop, which without a display ends a moment later; a
  # test that makes a window meanwhile would get that dying desktop.
  wait_for 30 desktop_ended || {
    echo "wine_server.sh: the start's desktop did not end ($WINEPREFIX)" >&2
    exit 1
  }
  ;;
stop) stop ;;
*)
  echo "usage: wine_server.sh start|stop WINE" >&2
  exit 2
  ;;
esac
