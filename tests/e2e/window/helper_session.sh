#!/usr/bin/env bash
# The user's client gets administrator rights from the root helper: the
# client runs as uid 65534 with a setuid stand-in for pkexec, in a home laid
# out as a hostile program would (a GTK module, a fontconfig cache folder and
# a download folder of its choosing). "full" asks for rights, the elevation
# answers with them, and the same client connects, in "full" and in
# "foreign". A helper that dies ends the connection with the reason. No root process maps GTK
# or WebKit, the helper has no display, the module ran only as the user, nothing in the home or those folders is
# root's, and a kill -9 of the client takes the helper, the core
# and the node route along. Runs inside tests/e2e/connect/run.sh (devservice,
# the private network) under xvfb-run; $3 is the stand-in for pkexec.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }
STAND_IN=$3
# The client is started directly here; its child named korvo is the helper.
client_pid() { echo "$CLIENT"; }

chmod 755 "$WORK"
U=$WORK/home
MARKS=$WORK/marks
mkdir -p "$U/.config/gtk-3.0" "$U/.config/fontconfig" "$U/.local/share" "$WORK/fc-cache" \
  "$WORK/downloads" "$MARKS"
chmod 1777 "$MARKS" "$WORK/fc-cache" "$WORK/downloads"
cp "$STAND_IN" "$WORK/pkexec"
chmod 4755 "$WORK/pkexec"
# A module that leaves a mark named after the effective user of whoever loads it.
cat >"$WORK/m.c" <<C
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
  char path[256];
  snprintf(path, sizeof path, "$MARKS/%u-%d", (unsigned)geteuid(), (int)getpid());
  FILE* f = fopen(path, "w");
  if (f) fclose(f);
}
void gtk_module_init(int* argc, char*** argv) { (void)argc; (void)argv; }
C
cc -shared -fPIC -o "$WORK/m.so" "$WORK/m.c"
printf '[Settings]\ngtk-modules=%s\n' "$WORK/m.so" >"$U/.config/gtk-3.0/settings.ini"
cat >"$U/.config/fontconfig/fonts.conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig><cachedir>$WORK/fc-cache</cachedir></fontconfig>
XML
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$WORK/downloads" >"$U/.config/user-dirs.dirs"
chown -R 65534:65534 "$U"
cp "$XAUTHORITY" "$WORK/xauth"
chmod 644 "$WORK/xauth"
KEYFILE=$U/.config/Korvo/local-key

as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

api() { # METHOD PATH [BODY [AUTHORIZATION]]; the client answers only its own user
  as_user curl -s --max-time 60 -X "$1" -H "X-Korvo-Key: $(cat "$KEYFILE")" \
    -H 'Content-Type: application/json' ${4:+-H "Authorization: Bearer $4"} \
    ${3:+--data "$3"} "http://127.0.0.1:$(client_port)$2"
}

email="helper$$@x.test"
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  --data "{\"email\":\"$email\",\"password\":\"password123\"}" http://127.0.0.1:47880/api/register |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "no account"

setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" XAUTHORITY="$WORK/xauth" HOME="$U" \
  GSETTINGS_BACKEND=memory KORVO_ELEVATOR="$WORK/pkexec" \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket "$KORVO" &
CLIENT=$!
STARTED+=("$CLIENT")
wait_for 90 has_window || fail "no visible window"
wait_for 60 has_port || fail "not listening"
api POST /local/session "{\"token\":\"$token\",\"email\":\"$email\",\"password\":\"password123\"}" >/dev/null
api POST /local/mode '{"mode":"full"}' | grep -q '"mode":"full"' || fail "mode not full"
out=$(api POST /local/connect '' "$token")
[[ "$out" == *'"needAdmin":true'* ]] || fail "connect without rights: $out"
out=$(api POST /local/elevate)
[ "$out" = '{"admin":true,"ok":true}' ] || fail "elevate: $out"
kill -0 "$CLIENT" || fail "the client ended at the elevation"
out=$(api GET /local/health)
[[ "$out" == *'"admin":true'* ]] || fail "health does not say admin: $out"
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"full","ok":true}' ] || fail "connect: $out"

helper=$(pgrep -P "$CLIENT" -f -- '--helper' || true)
[ -n "$helper" ] || fail "no helper beside the client"
core=$(pgrep -n -P "$helper" || true)
[ -n "$core" ] || fail "no core under the helper"
for p in $(descendants "$CLIENT") "$CLIENT"; do
  [ "$(stat -c %u "/proc/$p" 2>/dev/null)" = 0 ] || continue
  if grep -qE 'libgtk-3|libwebkit2gtk' "/proc/$p/maps" 2>/dev/null; then
    fail "root process $p ($(cat "/proc/$p/comm")) maps GTK or WebKit"
  fi
done
# Root never opens the display: the helper's environment names none.
tr '\0' '\n' <"/proc/$helper/environ" | grep -qE '^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY)=' &&
  fail "the helper was given a display"
ls "$MARKS" | grep -q '^65534-' || fail "the user's own client did not load the module"
others=$(ls "$MARKS" | grep -v '^65534-' || true)
[ -z "$others" ] || fail "the module ran as another user: $others"
owned=$(find "$U" -user root; find "$WORK/fc-cache" "$WORK/downloads" -mindepth 1 -user root)
[ -z "$owned" ] || fail "root's in the user's places: $owned"
ip route show 127.0.0.2/32 | grep -q via || fail "no node route"

# Root's core runs from its sealed copy, on root's own files (the newest child:
# a core it has just replaced may not be reaped yet).
core_is_roots() {
  [ "$(stat -c %u "/proc/$1")" = 0 ] || fail "the core does not run as root"
  [[ "$(readlink "/proc/$1/exe")" == /memfd:* ]] || fail "the core does not run sealed"
  [ "$(readlink "/proc/$1/cwd")" = /run/korvo/65534 ] || fail "the core is not in root's folder"
}
core_is_roots "$core"

# "foreign" through the same helper.
api POST /local/disconnect | grep -q '"connected":false' || fail "disconnect"
api POST /local/mode '{"mode":"foreign"}' | grep -q '"mode":"foreign"' || fail "mode not foreign"
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"foreign","ok":true}' ] || fail "connect foreign: $out"
core=$(pgrep -n -P "$helper" || true)
[ -n "$core" ] || fail "no core under the helper in foreign"
core_is_roots "$core"

# A helper that dies takes its core along: the client tries again and, with
# no rights left, gives up and says why.
kill -9 "$helper"
gave_up() {
  api GET /local/state | grep -q '"reason":"нет прав администратора: .*"state":"disconnected"'
}
wait_for 20 gave_up || fail "no give-up without the helper: $(api GET /local/state)"
! kill -0 "$core" 2>/dev/null || fail "the core outlived its helper"
api GET /local/health | grep -q '"admin":false' || fail "health still says admin"

# Rights again, a connect, then the client is killed.
out=$(api POST /local/elevate)
[ "$out" = '{"admin":true,"ok":true}' ] || fail "second elevate: $out"
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"foreign","ok":true}' ] || fail "connect again: $out"
helper=$(pgrep -P "$CLIENT" -f -- '--helper' || true)
core=$(pgrep -n -P "$helper" || true)
[ -n "$core" ] || fail "no core under the second helper"
ip route show 127.0.0.2/32 | grep -q via || fail "no node route with the second helper"
nft list table inet korvo_guard >/dev/null 2>&1 || fail "no leak guard from the second helper"

kill -9 "$CLIENT"
gone() { ! kill -0 "$helper" 2>/dev/null && ! kill -0 "$core" 2>/dev/null &&
  [ -z "$(ip route show 127.0.0.2/32)" ] && ! nft list table inet korvo_guard >/dev/null 2>&1; }
wait_for 2 gone || fail "helper, core, node route or leak guard outlived the client"
echo PASS
