# Helpers for the smoke tests of the local stand-ins; sourced, not run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/proc.sh"

WORK=$(mktemp -d)
PIDS=()
FAILED=0

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  FAILED=1
}

# expect NAME ACTUAL WANTED
expect() {
  if [ "$2" != "$3" ]; then fail "$1: got '$2', want '$3'"; else echo "ok: $1"; fi
}

# expect_match NAME TEXT REGEX
expect_match() {
  if grep -Eq -- "$3" <<<"$2"; then echo "ok: $1"; else fail "$1: '$2' does not match $3"; fi
}

finish() {
  [ "$FAILED" -eq 0 ] && echo "all passed"
  exit "$FAILED"
}

# start_devservice BINARY DATA DIST: starts it on a free port, sets SVC_PORT.
start_devservice() {
  local out="$WORK/devservice.$RANDOM.out"
  "$1" --port 0 --data "$2" --dist "$3" >"$out" 2>&1 &
  PIDS+=($!)
  SVC_PID=$!
  for _ in $(seq 100); do
    SVC_PORT=$(sed -n 's|^devservice: listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$out")
    [ -n "$SVC_PORT" ] && return 0
    sleep 0.05
  done
  cat "$out" >&2
  echo "devservice did not start" >&2
  exit 1
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_listening PORT SECONDS
wait_listening() {
  local tries=$(($2 * 20))
  for _ in $(seq "$tries"); do
    listening "$1" && return 0
    sleep 0.05
  done
  return 1
}


# wait_exit PID SECONDS: true once the process has ended.
wait_exit() {
  local tries=$(($2 * 20))
  for _ in $(seq "$tries"); do
    pid_alive "$1" || return 0
    sleep 0.05
  done
  return 1
}

# status METHOD URL [curl args...]: prints the HTTP status.
status() {
  local method=$1 url=$2
  shift 2
  curl -s -o /dev/null -w '%{http_code}' -X "$method" "$@" "$url"
}

json_post() {
  curl -s -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$SVC_PORT$1"
}

token_of() { sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$1"; }
