#!/usr/bin/env bash
# The window's frame as the window manager sees it: title "Korvo", a fixed
# 420 x 760 size (minimum = maximum), centred, move/minimise/close only, and
# no context menu on a right click.
source "$(dirname "$0")/lib.sh"

start_client
wait_for 90 has_window || fail "no visible window"
window=$(client_window)

hints=$(xprop -id "$window" WM_NORMAL_HINTS)
grep -q "program specified minimum size: 420 by 760" <<<"$hints" || fail "minimum size: $hints"
grep -q "program specified maximum size: 420 by 760" <<<"$hints" || fail "maximum size: $hints"
[ "$(xprop -id "$window" _NET_WM_NAME)" = '_NET_WM_NAME(UTF8_STRING) = "Korvo"' ] ||
  fail "title: $(xprop -id "$window" _NET_WM_NAME)"
[ "$(xprop -id "$window" WM_NAME)" = 'WM_NAME(STRING) = "Korvo"' ] || fail "WM_NAME"

# Motif hints: functions move (4) + minimise (8) + close (32) = 0x2c, so no
# resize and no maximise; decorations keep the minimise button but not maximise.
motif=$(xprop -id "$window" _MOTIF_WM_HINTS)
[ "$(cut -d= -f2 <<<"$motif" | cut -d, -f2 | tr -d ' ')" = 0x2c ] || fail "functions: $motif"
deco=$(($(cut -d= -f2 <<<"$motif" | cut -d, -f3)))
[ $((deco & 0x20)) -ne 0 ] && [ $((deco & 0x40)) -eq 0 ] || fail "decorations: $motif"

info=$(xwininfo -id "$window")
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
x=$(awk '/Absolute upper-left X:/{print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y:/{print $4}' <<<"$info")
grep -q "Width: 420" <<<"$info" && grep -q "Height: 760" <<<"$info" || fail "size: $info"
[ $((x - (screen_w - 420) / 2)) -ge -1 ] && [ $((x - (screen_w - 420) / 2)) -le 1 ] &&
  [ $((y - (screen_h - 760) / 2)) -ge -1 ] && [ $((y - (screen_h - 760) / 2)) -le 1 ] ||
  fail "not centred: at $x,$y on ${screen_w}x$screen_h"

# A context menu would appear as a mapped override-redirect window.
sleep 2 # the page must be there to receive the click
before=$(popups)
xdotool mousemove --window "$window" 210 600 click 3
sleep 1.5
after=$(popups)
[ "$before" = "$after" ] || fail "a popup appeared after a right click: $after"

# After a right click the client is still there and still answers.
kill -0 "$(client_pid)" || fail "client ended after the right click"
