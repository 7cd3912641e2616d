#!/usr/bin/env bash
# Builds the package of the build folder $1 with CPack and checks it without
# touching the machine's own package database: contents and modes, stripped
# binary, Depends, lintian, the desktop entry, the metainfo, the polkit action
# and the icon; then installs it with dpkg into a throwaway root, starts the
# installed client there and asks it for /local/health, tries the command line
# as a user and as the elevation restart gives it, and removes the package.
BUILD=$1
source "$(dirname "$0")/../window/lib.sh" /nonexistent "$BUILD"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: dpkg --root needs root" >&2; exit 77; }

(cd "$BUILD" && cpack -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$WORK/cpack.log")"
DEB=$(ls "$WORK"/pkg/korvo_*_amd64.deb)
[ "$(basename "$DEB")" = "korvo_$(dpkg-deb -f "$DEB" Version)_amd64.deb" ] || fail "file name $DEB"

# Every file with its mode and owner; nothing else ships.
want_files="-rwxr-xr-x root/root ./usr/bin/korvo
-rw-r--r-- root/root ./usr/share/applications/org.korvo.Korvo.desktop
-rw-r--r-- root/root ./usr/share/doc/korvo/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvo/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/org.korvo.Korvo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/org.korvo.Korvo.svg
-rw-r--r-- root/root ./usr/share/man/man1/korvo.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/org.korvo.Korvo.metainfo.xml
-rw-r--r-- root/root ./usr/share/polkit-1/actions/org.korvo.Korvo.policy"
got_files=$(dpkg-deb --contents "$DEB" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
[ "$got_files" = "$want_files" ] || fail "contents:
$got_files"
dirs=$(dpkg-deb --contents "$DEB" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" || $1 ~ /^d/ && $2 != "root/root"')
[ -z "$dirs" ] || fail "folders with other modes: $dirs"

depends=$(dpkg-deb -f "$DEB" Depends)
for dep in pkexec 'libc6 (>=' 'libgtk-3-0 (>=' 'libwebkit2gtk-4.1-0 (>=' 'libcurl4 (>=' \
  'libzip4 (>=' 'libssl3 (>='; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks '$dep': $depends"
done

if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit "$DEB" >"$WORK/lintian.log" 2>&1 || true
  ! grep -E '^E: ' "$WORK/lintian.log" || fail "lintian errors"
fi

ROOT=$WORK/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status"
# The libraries it depends on are the machine's, outside the throwaway root.
dpkg --root="$ROOT" --force-depends --force-script-chrootless -i "$DEB" >"$WORK/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$WORK/dpkg.log")"
SHARE=$ROOT/usr/share

readelf -S "$ROOT/usr/bin/korvo" | grep -qE '\.(symtab|debug_info)' && fail "korvo is not stripped"
readelf -d "$ROOT/usr/bin/korvo" | grep -q BIND_NOW || fail "korvo binds its symbols lazily"

desktop=$SHARE/applications/org.korvo.Korvo.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
for line in Name=Korvo Exec=korvo Icon=org.korvo.Korvo 'Categories=Network;' StartupWMClass=Korvo; do
  grep -qxF "$line" "$desktop" || fail "desktop entry lacks $line"
done
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$SHARE/metainfo/org.korvo.Korvo.metainfo.xml" ||
    fail "appstreamcli validate"
fi

policy=$SHARE/polkit-1/actions/org.korvo.Korvo.policy
xmllint --noout "$policy" || fail "policy is not well-formed"
xpath() { xmllint --xpath "$1" "$policy"; }
[ "$(xpath 'string(//action/@id)')" = org.korvo.Korvo.elevate ] || fail "action id"
[ "$(xpath 'string(//action/annotate[@key="org.freedesktop.policykit.exec.path"])')" = /usr/bin/korvo ] ||
  fail "exec.path"
[ "$(xpath 'string(//action/annotate[@key="org.freedesktop.policykit.exec.allow_gui"])')" = true ] ||
  fail "allow_gui"
[ "$(xpath 'string(//action/defaults/allow_active)')" = auth_admin_keep ] || fail "allow_active"
[ -n "$(xpath 'string(//action/message[@xml:lang="ru"])')" ] || fail "no Russian message"
[ -n "$(xpath 'string(//action/message[not(@xml:lang)])')" ] || fail "no English message"

# The PNG's header: signature, then width and height as 32-bit big-endian.
size=$(od -An -tu1 -j16 -N8 "$SHARE/icons/hicolor/256x256/apps/org.korvo.Korvo.png" | tr -s ' ')
[ "$size" = " 0 0 1 0 0 0 1 0" ] || fail "PNG is not 256x256: $size"

# The installed client starts and answers the page's health check.
KORVO=$ROOT/usr/bin/korvo
start_client
wait_for 90 has_window || fail "installed client: no visible window"
wait_for 60 has_port || fail "installed client: not listening"
# The launcher entry's StartupWMClass is the window's class.
wm_class=$(xprop -id "$(client_window)" WM_CLASS)
[[ "$wm_class" == *'"Korvo"' ]] || fail "window class: $wm_class"
health=$(curl -sf -H "X-Korvo-Key: $(cat "$XDG_CONFIG_HOME/Korvo/local-key")" \
  "http://127.0.0.1:$(client_port)/local/health") || fail "no answer from /local/health"
[[ "$health" == *'"ok":true'* ]] || fail "/local/health: $health"
kill "$CLIENT"
wait_exit "$CLIENT" 20

# A user's start takes no arguments, the internal one included.
chmod 755 "$WORK"
for args in --help "--elevated-data-folder=$XDG_CONFIG_HOME/Korvo"; do
  status=0
  out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$KORVO" "$args" 2>&1) || status=$?
  [ "$status" = 1 ] && [[ "$out" == *"аргументы командной строки не принимаются"* ]] ||
    fail "korvo $args as a user: status $status, '$out'"
done

# The copy that pkexec starts (root, PKEXEC_UID) takes the user's data folder
# from the internal argument and serves from it; a link there stops it.
USER_HOME=$WORK/user
mkdir -p "$USER_HOME/conf/Korvo" "$USER_HOME/linked"
chmod 700 "$USER_HOME/conf/Korvo"
ln -s ../conf/Korvo "$USER_HOME/linked/Korvo"
chown -R -h 65534:65534 "$USER_HOME"
# Without a display only the text says so (window_elevated_folder sees the box).
status=0
out=$(DISPLAY= PKEXEC_UID=65534 "$KORVO" "--elevated-data-folder=$USER_HOME/linked/Korvo" 2>&1) ||
  status=$?
[ "$status" = 1 ] && [[ "$out" == *"папка данных недоступна"* ]] ||
  fail "elevated copy took a linked data folder: status $status, '$out'"
PKEXEC_UID=65534 "$KORVO" "--elevated-data-folder=$USER_HOME/conf/Korvo" &
CLIENT=$!
STARTED+=("$CLIENT")
wait_for 90 has_port || fail "elevated copy: not listening"
health=$(curl -sf -H "X-Korvo-Key: $(cat "$USER_HOME/conf/Korvo/local-key")" \
  "http://127.0.0.1:$(client_port)/local/health") || fail "elevated copy: no answer from /local/health"
[[ "$health" == *'"admin":true'* ]] || fail "elevated copy /local/health: $health"
kill "$CLIENT"
wait_exit "$CLIENT" 20

dpkg --root="$ROOT" --force-script-chrootless -r korvo >>"$WORK/dpkg.log" 2>&1 || fail "dpkg -r"
left=$(cd "$ROOT" && find . -path ./var/lib/dpkg -prune -o -print | grep -vxE "\.|\./var|\./var/lib" || true)
[ -z "$left" ] || fail "left behind after removal: $left"
