#!/usr/bin/env bash
# The real client under Xvfb loads its page in the window: the server reads
# GET /, the page's script and the page's start-up request, and the window
# shows the rendered page (a screenshot goes into the build folder).
source "$(dirname "$0")/lib.sh"

LOG=$WORK/reads.log
start_client "$LOG"
wait_for 90 saw_request "$LOG" "GET /local/health" ||
  fail "no GET /local/health; requests seen: $(requests "$LOG" | tr '\n' ' ')"

port=$(client_port)
[ "$port" = 47821 ] || fail "listening on port '$port', expected 47821"
saw_request "$LOG" "GET /" || fail "no GET /"
script=$(curl -fsS "http://127.0.0.1:$port/" | grep -oE 'src="[^"]*\.js"' | head -1 |
  sed -E 's/^src="\.?//; s/"$//')
[ -n "$script" ] || fail "the served page names no script"
saw_request "$LOG" "GET $script" || fail "no GET $script"
grep -q "Host: 127.0.0.1:47821" "$LOG" || fail "the page was not loaded from 127.0.0.1:47821"

# The browser keeps its profile in the data folder.
[ -d "$XDG_CONFIG_HOME/Korvo/webview" ] || fail "no profile folder under the data folder"

# The page got the local API key in its URL and sends it; the key, the data
# folder and the profile are the user's alone.
key=$(cat "$XDG_CONFIG_HOME/Korvo/local-key")
[[ "$key" =~ ^[0-9a-f]{64}$ ]] || fail "local-key holds '$key'"
grep -q "X-Korvo-Key: $key" "$LOG" || fail "the page's requests carry no key"
for f in Korvo:700 Korvo/webview:700 Korvo/local-key:600; do
  mode=$(stat -c %a "$XDG_CONFIG_HOME/${f%%:*}")
  [ "$mode" = "${f##*:}" ] || fail "${f%%:*} has mode $mode, expected ${f##*:}"
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/local/health")" = 403 ] ||
  fail "/local/health answered without the key"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "X-Korvo-Key: $key" "http://127.0.0.1:$port/local/health")" = 200 ] ||
  fail "/local/health refused the key"

# TLS, downloads and the session's cipher wait for their first use: the
# window with its page maps none of their libraries.
loaded=$(grep -oE 'lib(curl|crypto|ssl|gnutls|zip)\.so[^ ]*' "/proc/$(client_pid)/maps" | sort -u |
  tr '\n' ' ' || true)
[ -z "$loaded" ] || fail "loaded at start: $loaded"

window=$(client_window)
[ -n "$window" ] || fail "no visible window"
sleep 3 # let the first frames paint
mkdir -p "$BUILD_DIR/screenshots"
shot="$BUILD_DIR/screenshots/window.png"
import -window "$window" "$shot"
size=$(identify -format '%wx%h' "$shot")
[ "$size" = 420x760 ] || fail "screenshot is $size, expected 420x760"
# A blank window has a single colour; the rendered page has many.
colours=$(convert "$shot" -format '%k' info:)
[ "$colours" -gt 16 ] || fail "the window looks blank ($colours colours)"
echo "screenshot: $shot ($colours colours)"
