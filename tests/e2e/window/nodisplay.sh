#!/usr/bin/env bash
# Without a display the client opens no window and ends at once with status 1,
# starting no web view helper.
source "$(dirname "$0")/lib.sh"

unset DISPLAY WAYLAND_DISPLAY
start_client
wait_exit "$CLIENT" 30
[ "$EXIT_STATUS" = 1 ] || fail "exit status '$EXIT_STATUS', expected 1"
[ ! -e "$XDG_CONFIG_HOME/Korvo/webview/data" ] || fail "a web view profile was opened"
