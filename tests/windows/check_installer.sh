#!/usr/bin/env bash
# The installer under Wine, silently, the way a deployment tool runs it: what
# "/S" puts in place, and what its uninstaller's "/S" takes away again.
#   check_installer.sh WINE SETUP EXE VERSION
# SETUP is the built installer, EXE the korvo.exe it must install, VERSION
# the program's; the Wine prefix is WINEPREFIX's (its server running).
set -u
wine=$1
setup=$2
exe=$3
version=$4
c="$WINEPREFIX/drive_c"
program="$c/Program Files/Korvo"
shortcut="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvo.lnk"
admin="$c/ProgramData/Korvo"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvo'
failed=0

fail() {
  echo "check_installer: $*" >&2
  failed=1
}

# The uninstall entry's values as reg lists them; nothing when there is none
# (reg tells that on standard output, with a failing status).
entry() {
  local out
  out=$("$wine" reg query "$key" /reg:64 2>/dev/null) && printf '%s\n' "$out" | tr -d '\r'
}

# value NAME TYPE DATA: the uninstall entry holds it so.
value() {
  entry | grep -qE "^ +$1 +$2 +$(printf '%s' "$3" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$" ||
    fail "the uninstall entry has no $1 $2 '$3':"$'\n'"$(entry)"
}

gone() {
  [ ! -e "$program" ] && [ ! -e "$shortcut" ] && [ ! -e "$admin" ] && [ -z "$(entry)" ]
}

# A run cut short may have left an installation behind, and every install
# here moves the last one's ProgramData\Korvo aside (Wine keeps no owner
# for it to be recognised by).
rm -rf "$program" "$shortcut" "$admin" "$c/ProgramData/Korvo.aside-"*
"$wine" reg delete "$key" /reg:64 /f >/dev/null 2>&1

"$wine" "$setup" /S
status=$?
[ "$status" -eq 0 ] || fail "the installer ended with status $status"
cmp -s "$exe" "$program/korvo.exe" || fail "no korvo.exe from the package under Program Files\\Korvo"
[ -f "$program/uninstall.exe" ] || fail "no uninstaller"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
[ -d "$admin" ] || fail "no ProgramData\\Korvo"
dir='C:\Program Files\Korvo'
value DisplayName REG_SZ "Korvo"
value DisplayVersion REG_SZ "$version"
value Publisher REG_SZ "Korvo"
value DisplayIcon REG_SZ "$dir\\korvo.exe,0"
value UninstallString REG_SZ "\"$dir\\uninstall.exe\""
value QuietUninstallString REG_SZ "\"$dir\\uninstall.exe\" /S"
value NoModify REG_DWORD 0x1
value NoRepair REG_DWORD 0x1
kib=$((($(stat -c %s "$exe") + 1023) / 1024))
value EstimatedSize REG_DWORD "$(printf '0x%x' "$kib")"

# The user's own data folder is theirs: the uninstaller leaves it.
data="$c/users/${USER:-$(id -un)}/AppData/Roaming/Korvo"
mkdir -p "$data"
echo kept >"$data/korvo-installer-check"

# The uninstaller copies itself aside and returns at once; the copy does the work.
"$wine" "$program/uninstall.exe" /S
for _ in $(seq 1 120); do
  gone && break
  sleep 0.5
done
gone || fail "the uninstaller left:$([ -e "$program" ] && echo " Program Files\\Korvo")$(
  [ -e "$shortcut" ] && echo " the shortcut")$([ -e "$admin" ] && echo " ProgramData\\Korvo")$(
  [ -n "$(entry)" ] && echo " the uninstall entry")"
[ -f "$data/korvo-installer-check" ] || fail "the uninstaller removed the user's data folder"
rm -f "$data/korvo-installer-check"
rm -rf "$c/ProgramData/Korvo.aside-"*
exit "$failed"
