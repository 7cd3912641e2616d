# Shell helpers shared by run.sh, the benches and the end-to-end scripts.

# The processes below PID, deepest first.
descendants() {
  local c
  for c in $(pgrep -P "$1" || true); do
    descendants "$c"
    echo "$c"
  done
}

# wait_for SECONDS COMMAND...: retries COMMAND until it succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
