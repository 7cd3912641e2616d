#!/bin/sh
# Runs PROGRAM with a private system bus (its own dbus-daemon and
# configuration, DBUS_SYSTEM_BUS_ADDRESS pointing at it) on which
# login1_standin.py owns org.freedesktop.login1; the stand-in's log is at
# KORVO_LOGIN1_LOG. Usage: login1_bus.sh PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
bus= standin=
cleanup() {
  [ -z "$standin" ] || kill "$standin" 2>/dev/null || true
  [ -z "$bus" ] || kill "$bus" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
bus=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" KORVO_LOGIN1_LOG="$dir/login1.log"
i=0
until [ -S "$dir/bus" ] && grep -q '^ready$' "$KORVO_LOGIN1_LOG" 2>/dev/null; do
  if [ -S "$dir/bus" ] && [ -z "$standin" ]; then
    /usr/bin/python3 "$here/login1_standin.py" "$KORVO_LOGIN1_LOG" 2>"$dir/standin.err" &
    standin=$!
  fi
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    cat "$dir/bus.log" "$dir/standin.err" >&2 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
rc=0
"$@" || rc=$?
exit "$rc"
