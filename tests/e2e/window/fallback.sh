#!/usr/bin/env bash
# With 127.0.0.1:47821 held by another program, the client listens on a port
# the system picks and its window loads the page from there.
source "$(dirname "$0")/lib.sh"

"$PYTHON" -m http.server --bind 127.0.0.1 47821 >/dev/null 2>&1 &
HOLDER=$!
STARTED+=("$HOLDER")
holding() { ss -ltnpH | grep -q "127.0.0.1:47821 .*pid=$HOLDER,"; }
wait_for 30 holding || fail "could not hold port 47821 for the test"

LOG=$WORK/reads.log
start_client "$LOG"
wait_for 90 saw_request "$LOG" "GET /local/health" ||
  fail "no GET /local/health; requests seen: $(requests "$LOG" | tr '\n' ' ')"
port=$(client_port)
[ -n "$port" ] && [ "$port" != 47821 ] || fail "client port '$port'"
saw_request "$LOG" "GET /" || fail "no GET /"
grep -q "Host: 127.0.0.1:$port" "$LOG" || fail "the page was not loaded from port $port"
kill -0 "$HOLDER" || fail "the other program lost its port"
