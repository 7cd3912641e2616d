#!/usr/bin/env bash
# Closing the window ends the client with status 0, promptly, after the exit
# clean-up: its disconnect switches off a per-user proxy that points at the
# core, seen here in the settings file. No helper process of the web view outlives the client.
# Both a window manager's close request and a destruction of the window from
# outside (xdotool windowclose) count as a close.
source "$(dirname "$0")/lib.sh"

# The settings keyfile backend writes to a plain file in the test's folder.
export GSETTINGS_BACKEND=keyfile
KEYFILE=$XDG_CONFIG_HOME/glib-2.0/settings/keyfile

close_with() {
  mkdir -p "$(dirname "$KEYFILE")"
  start_client
  wait_for 90 has_window || fail "no visible window"
  wait_for 60 has_port || fail "not listening"
  # The desktop pointed at the core, as while connected; the client's
  # settings backend reloads the file on its main loop.
  printf "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='127.0.0.1'\nport=10809\n%s\n" \
    "[system/proxy/https]
host='127.0.0.1'
port=10809" >"$KEYFILE.new"
  mv "$KEYFILE.new" "$KEYFILE"
  sleep 2 # let the page start and the change arrive
  helpers=$(pgrep -P "$CLIENT" | tr '\n' ' ')
  "$@" "$(client_window)"
  wait_exit "$CLIENT" 20
  [ "$EXIT_STATUS" = 0 ] || fail "$1: exit status '$EXIT_STATUS', expected 0"
  grep -qx "mode='none'" "$KEYFILE" || fail "$1: the exit clean-up did not switch the proxy off: $(cat "$KEYFILE")"
  for h in $helpers; do
    wait_for 10 bash -c "! kill -0 $h 2>/dev/null" || fail "$1: helper $h outlived the client"
  done
}

close_with "$PYTHON" "$HERE/wm_delete.py"
close_with xdotool windowclose
