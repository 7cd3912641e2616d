#!/usr/bin/env bash
# The copy that runs as root for uid 65534 refuses a data folder that is a
# link or that is not the user's: a message box titled with the refusal, then
# status 1, and nothing made through the link. Both starts an elevation makes
# are tried: with the internal argument and with the folder from the
# environment.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 0; }

TITLE='Korvo: папка данных недоступна (ссылка или чужая папка)'
chmod 755 "$WORK"

dialog_window() {
  xdotool search --onlyvisible --pid "$CLIENT" --name "^${TITLE}\$" 2>/dev/null | head -1
}
has_dialog() { [ -n "$(dialog_window)" ]; }

# refused CASE ARGS...: starts the elevated copy and expects the box and status 1.
refused() {
  local case=$1
  shift
  PKEXEC_UID=65534 XDG_CONFIG_HOME=$HOME_DIR/.config "$KORVO" "$@" &
  CLIENT=$!
  STARTED+=("$CLIENT")
  wait_for 60 has_dialog || fail "$case: no message box"
  "$PYTHON" "$HERE/wm_delete.py" "$(dialog_window)"
  wait_exit "$CLIENT" 20
  [ "$EXIT_STATUS" = 1 ] || fail "$case: exit status '$EXIT_STATUS', expected 1"
  [ -z "$(ls -A "$WORK/elsewhere")" ] || fail "$case: made through the link: $(ls -A "$WORK/elsewhere")"
  [ ! -e "$HOME_DIR/.config/Korvo/local-key" ] || fail "$case: the client went on to serve"
}

HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR/.config" "$WORK/elsewhere"
chown -R 65534:65534 "$HOME_DIR" "$WORK/elsewhere"
ln -s "$WORK/elsewhere" "$HOME_DIR/.config/Korvo"
refused "link, argument" "--elevated-data-folder=$HOME_DIR/.config/Korvo"
refused "link, environment"

rm "$HOME_DIR/.config/Korvo"
mkdir "$HOME_DIR/.config/Korvo" # root's, not the user's
refused "root's folder, argument" "--elevated-data-folder=$HOME_DIR/.config/Korvo"
refused "root's folder, environment"
echo PASS
