#!/usr/bin/env bash
# The web view keeps to the client's page. page_driver (a GTK module, the
# third argument) runs scripts in the page; the clicks are real ones from
# xdotool. A link to another site opens in the default browser (a stand-in
# that records what it is given) while the view stays; a link with
# credentials in it goes nowhere; a download writes nothing; no file chooser
# appears; a link dropped on the window is refused. An address on the page's
# own origin still loads in the view.
source "$(dirname "$0")/lib.sh"
DRIVER=$(realpath "$3") # GTK loads a module by an absolute path only

# Where a download would land if one got through.
export HOME=$WORK/home
DOWNLOADS=$WORK/downloads
mkdir -p "$HOME" "$DOWNLOADS"
echo "XDG_DOWNLOAD_DIR=\"$DOWNLOADS\"" >"$XDG_CONFIG_HOME/user-dirs.dirs"

# The default browser: records each address it is started with.
BROWSED=$WORK/browsed.log
: >"$BROWSED"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$BROWSED" >"$WORK/browser"
chmod +x "$WORK/browser"
mkdir -p "$XDG_DATA_HOME/applications"
cat >"$XDG_DATA_HOME/applications/test-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$WORK/browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n%s\n' \
  'x-scheme-handler/https=test-browser.desktop' >"$XDG_CONFIG_HOME/mimeapps.list"

# Another site on loopback; its log shows whether the view ever went there.
mkdir -p "$WORK/site"
"$PYTHON" -u -m http.server --bind 127.0.0.1 --directory "$WORK/site" 0 \
  >"$WORK/site.out" 2>"$WORK/site.log" &
STARTED+=($!)
site_port() { grep -o 'port [0-9]*' "$WORK/site.out" 2>/dev/null | cut -d' ' -f2; }
site_up() { [ -n "$(site_port)" ]; }
wait_for 30 site_up || fail "the other site did not start"
SITE=http://127.0.0.1:$(site_port)

mkfifo "$WORK/page.in"
: >"$WORK/page.out"
exec 3<>"$WORK/page.in"

answers() { [ "$(wc -l <"$WORK/page.out")" -gt "$1" ]; }
# page SCRIPT: runs SCRIPT (one line) in the page and prints its result.
page() {
  local before line
  before=$(wc -l <"$WORK/page.out")
  printf '%s\n' "$1" >&3
  wait_for 20 answers "$before" || {
    echo "no answer from the page to: $1" >&2
    return 1
  }
  line=$(sed -n "$((before + 1))p" "$WORK/page.out")
  [[ "$line" == "ok "* ]] || {
    echo "the page could not run '$1': $line" >&2
    return 1
  }
  echo "${line#ok }"
}

# click_on TAG SETUP: covers the page with a new element (SETUP is script
# that sets up e) and clicks it as a user does.
click_on() {
  local style='position:fixed;left:0;top:0;width:100%;height:100%;display:block;z-index:2147483647'
  page "(() => { document.getElementById('probe')?.remove(); const e = document.createElement('$1'); e.id = 'probe'; $2; e.style.cssText = '$style'; document.body.appendChild(e); return 'placed'; })()" >/dev/null ||
    fail "could not place a $1"
  xdotool mousemove --window "$window" 210 380 click 1
}

on_page() { [ "$(page 'location.origin')" = "$ORIGIN" ]; }
loaded() { [ "$(page 'document.readyState' 2>/dev/null)" = complete ]; }
browsed() { grep -qxF "$1" "$BROWSED"; }
# Visible windows of the client other than its own that are not popups.
other_windows() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$(client_pid)" 2>/dev/null); do
    [ "$w" = "$window" ] && continue
    xwininfo -id "$w" 2>/dev/null | grep -q 'Override Redirect State: no' && echo "$w"
  done
  return 0
}

# The driver goes into the client only, not into the drag source below.
PAGE_DRIVER_IN=$WORK/page.in PAGE_DRIVER_OUT=$WORK/page.out GTK_MODULES=$DRIVER start_client
wait_for 90 has_window || fail "no visible window"
wait_for 60 has_port || fail "not listening"
window=$(client_window)
ORIGIN=http://127.0.0.1:$(client_port)
wait_for 60 loaded || fail "the page did not load"
on_page || fail "the page is not at $ORIGIN"

# Refused before the ones the browser gets, whose arrival shows it had its turn.
click_on a "e.href = '${SITE/\/\//\/\/user:secret@}/with-credentials'"
click_on a "e.href = '$SITE/link'"
wait_for 20 browsed "$SITE/link" || fail "a link to another site did not open in the browser"
on_page || fail "the view followed a link to another site"
click_on a "e.href = '$SITE/new-window'; e.target = '_blank'"
wait_for 20 browsed "$SITE/new-window" || fail "a link to a new window did not open in the browser"
page "location.href = '$SITE/script'; 'sent'" >/dev/null || fail "could not run the page's script"
wait_for 20 browsed "$SITE/script" || fail "a script's navigation did not open in the browser"
on_page || fail "the view followed a script to another site"
[ "$(wc -l <"$BROWSED")" = 3 ] || fail "the browser was given: $(cat "$BROWSED")"

# A download of the page itself, and a file the view cannot show.
click_on a "e.href = '/'; e.download = 'saved.html'"
font=$(page 'performance.getEntriesByType("resource").map(r => r.name).find(n => n.endsWith(".woff2"))')
[[ "$font" == "$ORIGIN/"* ]] || fail "the page loaded no font of its own: $font"
click_on a "e.href = '$font'"
sleep 3
on_page || fail "the view left the page for a download"
saved=$(find "$DOWNLOADS" "$HOME" -type f)
[ -z "$saved" ] || fail "downloaded: $saved"

click_on input "e.type = 'file'"
sleep 2
[ -z "$(other_windows)" ] || fail "a window appeared for a file input: $(other_windows)"
[ "$(page '1 + 1')" = 2 ] || fail "the page stopped answering after a file input"

# A link dragged from another window and dropped on the view.
"$PYTHON" "$HERE/drag_source.py" "$SITE/dropped" >"$WORK/drag.out" 2>&1 &
STARTED+=($!)
source_window() { xdotool search --onlyvisible --name '^drag source$' 2>/dev/null | head -1; }
has_source() { [ -n "$(source_window)" ]; }
wait_for 30 has_source || fail "no drag source window: $(cat "$WORK/drag.out")"
xdotool windowmove "$(source_window)" 1000 100
sleep 0.5
xdotool mousemove --window "$(source_window)" 100 100 mousedown 1
for _ in $(seq 10); do
  xdotool mousemove_relative -- -40 20
  sleep 0.05
done
xdotool mousemove --window "$window" 210 380
sleep 0.3
xdotool mousemove --window "$window" 212 382
sleep 0.5
read -r px py < <(xdotool getmouselocation | sed -E 's/x:([0-9]+) y:([0-9]+).*/\1 \2/')
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$px" -gt "$X" ] && [ "$px" -lt $((X + WIDTH)) ] && [ "$py" -gt "$Y" ] && [ "$py" -lt $((Y + HEIGHT)) ] ||
  fail "the drag is at $px,$py, not over the client's window at $X,$Y"
xdotool mouseup 1
wait_for 20 test -s "$WORK/drag.out" || fail "the drag did not end"
grep -q '^refused' "$WORK/drag.out" || fail "the view took the drop: $(cat "$WORK/drag.out")"
sleep 1
! browsed "$SITE/dropped" || fail "the dropped link opened in the browser"
on_page || fail "the view followed the dropped link"

page "location.href = '/?again'; 'sent'" >/dev/null || fail "could not run the page's script"
again() { [ "$(page 'location.search' 2>/dev/null)" = '?again' ]; }
wait_for 20 again || fail "an address on the page's own origin did not load"
on_page || fail "the view left its origin"

! grep -q '"GET' "$WORK/site.log" || fail "the view reached the other site: $(cat "$WORK/site.log")"
[ "$(wc -l <"$BROWSED")" = 3 ] || fail "the browser was given: $(cat "$BROWSED")"
echo PASS
