#!/usr/bin/env bash
# An elevated session as the elevation starts it (root for uid 65534, the
# user's folders from the environment, root's own home): sign in, connect in
# "full", disconnect, close. Afterwards the user's home holds nothing of
# root's, and the user's own next start keeps the account and can write its
# web view profile. Runs inside tests/e2e/connect/run.sh (devservice, the
# private network) under xvfb-run.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }

chmod 755 "$WORK"
U=$WORK/home
mkdir -p "$U/.config" "$U/.local/share" "$WORK/roothome"
chown -R 65534:65534 "$U"
cp "$XAUTHORITY" "$WORK/xauth"
chmod 644 "$WORK/xauth"
user_env=(XDG_CONFIG_HOME="$U/.config" XDG_DATA_HOME="$U/.local/share" GSETTINGS_BACKEND=keyfile)
KEYFILE=$U/.config/Korvo/local-key

as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

api() { # METHOD PATH [BODY [AUTHORIZATION]]; the client answers only its own user
  as_user curl -s --max-time 60 -X "$1" -H "X-Korvo-Key: $(cat "$KEYFILE")" \
    -H 'Content-Type: application/json' ${4:+-H "Authorization: Bearer $4"} \
    ${3:+--data "$3"} "http://127.0.0.1:$(client_port)$2"
}

email="session$$@x.test"
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  --data "{\"email\":\"$email\",\"password\":\"password123\"}" http://127.0.0.1:47880/api/register |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "no account"

# GLib's keyfile settings backend makes its folder in XDG_CONFIG_HOME as soon
# as it starts, as whoever runs it; a desktop's dconf does not, and "full"
# never touches the proxy, so the elevated copy gets the memory backend.
env -u XDG_CACHE_HOME HOME="$WORK/roothome" PKEXEC_UID=65534 "${user_env[@]}" \
  GSETTINGS_BACKEND=memory "$KORVO" &
CLIENT=$!
STARTED+=("$CLIENT")
wait_for 90 has_window || fail "elevated: no visible window"
wait_for 60 has_port || fail "elevated: not listening"
api POST /local/session "{\"token\":\"$token\",\"email\":\"$email\",\"password\":\"password123\"}" >/dev/null
api POST /local/mode '{"mode":"full"}' | grep -q '"mode":"full"' || fail "elevated: mode not full"
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"full","ok":true}' ] || fail "elevated: connect: $out"
api POST /local/disconnect | grep -q '"connected":false' || fail "elevated: disconnect"
"$PYTHON" "$HERE/wm_delete.py" "$(client_window)"
wait_exit "$CLIENT" 30
[ "$EXIT_STATUS" = 0 ] || fail "elevated: exit status '$EXIT_STATUS'"

owned=$(find "$U" -user root)
[ -z "$owned" ] || fail "root's in the user's home: $owned"

as_user env HOME="$U" XAUTHORITY="$WORK/xauth" \
  XDG_CACHE_HOME="$U/.cache" "${user_env[@]}" "$KORVO" &
CLIENT=$!
STARTED+=("$CLIENT")
wait_for 90 has_window || fail "user: no visible window"
wait_for 60 has_port || fail "user: not listening"
api GET /local/session | grep -qF "\"email\":\"$email\"" || fail "user: the account is gone"
sleep 3 # the page loads and WebKit opens its profile
unwritable=$(as_user find "$U/.config/Korvo/webview" ! -writable)
[ -z "$unwritable" ] || fail "user: web view profile not writable: $unwritable"
"$PYTHON" "$HERE/wm_delete.py" "$(client_window)"
wait_exit "$CLIENT" 30
[ "$EXIT_STATUS" = 0 ] || fail "user: exit status '$EXIT_STATUS'"
echo PASS
