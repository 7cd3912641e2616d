#!/usr/bin/env bash
# Builds the package of the build folder $1 with CPack and checks it without
# touching the machine's own package database: contents and modes, stripped
# binary, Depends, lintian, the desktop entry, the metainfo, the polkit action
# and the icon; then installs it with dpkg into a throwaway root, starts the
# installed client there and asks it for /local/health, tries the command line
# as a user and as root, starts the root helper the ways it must refuse, and
# removes the package.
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
  'libzip4 (>=' 'libssl3 (>=' 'libnftables1 (>='; do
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
# The client starts its root helper through pkexec by full path, with pkexec's
# own text agent off, never through a pkexec found on the user's PATH.
for text in /usr/bin/pkexec --disable-internal-agent; do
  [ "$(grep -caF -- "$text" "$ROOT/usr/bin/korvo")" -gt 0 ] || fail "korvo does not name $text"
done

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
# Validated against polkit's own DTD (polkitd, which pkexec needs, ships it).
xmllint --noout --nonet --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" ||
  fail "policy does not validate"
xpath() { xmllint --xpath "$1" "$policy"; }
[ "$(xpath 'count(//action)')" = 1 ] || fail "more than one action"
[ "$(xpath 'string(//action/@id)')" = org.korvo.Korvo.elevate ] || fail "action id"
# Only "/usr/bin/korvo --helper" gets this action: the helper, without a window.
[ "$(xpath 'string(//action/annotate[@key="org.freedesktop.policykit.exec.path"])')" = /usr/bin/korvo ] ||
  fail "exec.path"
[ "$(xpath 'string(//action/annotate[@key="org.freedesktop.policykit.exec.argv1"])')" = --helper ] ||
  fail "exec.argv1"
# pkexec keeps the display for any non-empty allow_gui, "false" included.
[ "$(xpath 'count(//action/annotate[@key="org.freedesktop.policykit.exec.allow_gui"])')" = 0 ] ||
  fail "allow_gui is set"
[ "$(xpath 'string(//action/defaults/allow_active)')" = auth_admin ] || fail "allow_active"
[ "$(xpath 'string(//action/defaults/allow_inactive)')" = no ] || fail "allow_inactive"
[ "$(xpath 'string(//action/defaults/allow_any)')" = no ] || fail "allow_any"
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

# No start takes arguments, the data folder one of the old elevated restart
# included: not a user's, nor root's with the environment pkexec sets. Root's
# start has no display, so a build that still took the argument fails with
# another text instead of opening a window as root.
chmod 755 "$WORK"
for args in --help --elevated-data-folder "--elevated-data-folder=$XDG_CONFIG_HOME/Korvo"; do
  for who in user root; do
    status=0
    if [ "$who" = user ]; then
      out=$(timeout -k 5 30 setpriv --reuid=65534 --regid=65534 --clear-groups "$KORVO" "$args" 2>&1) ||
        status=$?
    else
      out=$(DISPLAY='' PKEXEC_UID=65534 timeout -k 5 30 "$KORVO" "$args" 2>&1) || status=$?
    fi
    [ "$status" = 1 ] && [[ "$out" == *"аргументы командной строки не принимаются"* ]] ||
      fail "korvo $args as $who: status $status, '$out'"
  done
done

# The helper as a user is refused even with everything else as pkexec and the
# client give it: PKEXEC_UID, and one end of a socket pair, made by its parent
# for that user, as its standard input and output, the other end held open (a
# build that served it would wait there for requests until stopped).
status=0
out=$(PKEXEC_UID=65534 python3 - "$KORVO" <<'PY'
import os, socket, subprocess, sys
os.seteuid(65534)
parent_end, helper_end = socket.socketpair()
os.seteuid(0)
helper = subprocess.Popen([sys.argv[1], "--helper"], stdin=helper_end, stdout=helper_end,
                          stderr=subprocess.PIPE, user=65534, group=65534, extra_groups=[])
helper_end.close()
try:
    _, err = helper.communicate(timeout=30)
except subprocess.TimeoutExpired:
    helper.kill()
    helper.wait()
    print("still running after 30 s")
    sys.exit(124)
sys.stdout.write(err.decode(errors="replace"))
sys.exit(helper.returncode)
PY
) || status=$?
[ "$status" = 1 ] && grep -q '^korvo --helper:' <<<"$out" ||
  fail "korvo --helper as a user: status $status, '$out'"

# As root, with the PKEXEC_UID pkexec sets, the helper is refused when its
# standard input is not a socket from its parent: /dev/null, a pipe, or a
# socket pair made for that user by a process that is not its parent (bash
# stands between). Each start runs in a PID namespace of its own whose first
# process, once the helper has ended, lists what still runs in there, so
# nothing the helper started can stay behind unseen (the namespace ends with
# that first process and takes any such leftover with it).
cat >"$WORK/not_parent.py" <<'PY'
import os, socket, subprocess, sys
# Made with the user's effective uid, so the socket's peer is the user's as
# the helper wants; only the process holding it is not the helper's parent.
os.seteuid(65534)
parent_end, helper_end = socket.socketpair()
os.seteuid(0)
helper = subprocess.Popen(["timeout", "-k", "5", "30", "bash", "-c", '"$0" --helper; exit $?',
                           sys.argv[1]], stdin=helper_end, stdout=helper_end)
helper_end.close()
sys.exit(helper.wait())
PY
for input in null pipe socket; do
  status=0
  PKEXEC_UID=65534 unshare -p -f --kill-child --mount-proc bash -c '
    case $2 in
      null) timeout -k 5 30 "$1" --helper </dev/null >/dev/null 2>"$3" ;;
      pipe) true | timeout -k 5 30 "$1" --helper >/dev/null 2>"$3" ;;
      socket) python3 "$5" "$1" 2>"$3" ;;
    esac
    status=$?
    sleep 1
    for proc in /proc/[0-9]*; do
      pid=${proc#/proc/}
      [ "$pid" = 1 ] || [ "$pid" = "$BASHPID" ] && continue
      read -r name <"$proc/comm" 2>/dev/null && echo "$pid $name"
    done >"$4"
    exit "$status"' helper "$KORVO" "$input" "$WORK/helper.err" "$WORK/helper.left" \
    "$WORK/not_parent.py" || status=$?
  [ "$status" = 1 ] && grep -q '^korvo --helper:' "$WORK/helper.err" ||
    fail "korvo --helper as root, standard input $input: status $status, '$(cat "$WORK/helper.err")'"
  [ ! -s "$WORK/helper.left" ] ||
    fail "korvo --helper as root, standard input $input, left running: $(cat "$WORK/helper.left")"
done

dpkg --root="$ROOT" --force-script-chrootless -r korvo >>"$WORK/dpkg.log" 2>&1 || fail "dpkg -r"
left=$(cd "$ROOT" && find . -path ./var/lib/dpkg -prune -o -print | grep -vxE "\.|\./var|\./var/lib" || true)
[ -z "$left" ] || fail "left behind after removal: $left"
