# Shell helpers shared by run.sh, the benches and the end-to-end scripts.

# The processes below PID, deepest first.
descendants() {
  local c
  for c in $(pgrep -P "$1" || true); do
    descendants "$c"
    echo "$c"
  done
}

# True while PID runs. An ended child stays a zombie until it is waited for,
# and kill -0 still reaches it; that does not count.
pid_alive() {
  [ -n "$1" ] && [ -e "/proc/$1" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# new_token EMAIL: registers EMAIL at the local stand-in service (password
# password123) and prints the account's token, nothing when that fails.
new_token() {
  curl -sf -H 'Content-Type: application/json' \
    -d "{\"email\":\"$1\",\"password\":\"password123\"}" \
    http://127.0.0.1:47880/api/register | sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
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
