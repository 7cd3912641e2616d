# Shared steps of the window tests. Sourced by each test with the client
# executable as $1 and the build folder as $2; the test runs under xvfb-run.
set -euo pipefail

KORVO=$1
BUILD_DIR=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../../../scripts/proc.sh"
PYTHON=$(command -v /usr/bin/python3 || command -v python3)

# A private home for everything the client and WebKit write, and a settings
# backend that never reaches the desktop's real proxy setting.
WORK=$(mktemp -d)
export XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache XDG_DATA_HOME=$WORK/data
export GSETTINGS_BACKEND=memory
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
STARTED=()

cleanup() {
  local p all=()
  for p in "${STARTED[@]}"; do all+=($(descendants "$p") "$p"); done
  for p in "${all[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${all[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_client [strace log]: starts the client in the background, under strace
# (server-side reads with their request lines) when a log path is given.
start_client() {
  if [ $# -gt 0 ]; then
    strace -f -qq -e trace=read,recvfrom,recvmsg -s 512 -o "$1" "$KORVO" &
  else
    "$KORVO" &
  fi
  CLIENT=$!
  STARTED+=("$CLIENT")
}

# The client's own process id (strace starts it as its only child).
client_pid() {
  local child
  child=$(pgrep -P "$CLIENT" -x korvo || true)
  echo "${child:-$CLIENT}"
}

# The visible top-level window of the client, empty when none.
client_window() {
  xdotool search --onlyvisible --pid "$(client_pid)" --name '^Korvo$' 2>/dev/null | head -1
}

# The loopback port the client listens on.
client_port() {
  ss -ltnpH 2>/dev/null | grep "pid=$(client_pid)," | grep -o '127\.0\.0\.1:[0-9]*' | head -1 |
    cut -d: -f2
}

# The request lines the server read, in the strace log.
requests() {
  grep -oE '"(GET|POST|HEAD|PUT|DELETE|OPTIONS) /[^ ]* HTTP/1\.1\\r\\n' "$1" 2>/dev/null |
    sed -E 's/^"//; s/ HTTP\/1\.1\\r\\n$//'
}

saw_request() {
  requests "$1" | grep -qxF "$2"
}

# wait_exit PID SECONDS: waits for a child of this shell to end and sets
# EXIT_STATUS to its status, or to "hung" after SECONDS.
wait_exit() {
  local deadline=$((SECONDS + $2))
  while pid_alive "$1"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      EXIT_STATUS=hung
      return
    fi
    sleep 0.1
  done
  EXIT_STATUS=0
  wait "$1" || EXIT_STATUS=$?
}

# Mapped override-redirect windows: menus and other popups.
popups() {
  local w
  for w in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
    xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xwininfo -id "$w" 2>/dev/null | grep -q 'Override Redirect State: yes' && echo "$w"
  done
  return 0
}

has_window() { [ -n "$(client_window)" ]; }
has_port() { [ -n "$(client_port)" ]; }
