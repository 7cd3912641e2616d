#!/usr/bin/env bash
# The client against a hostile stand-in service (tests/e2e/hostile): while 40
# connects wait on a service reply that never ends, /local/health's p50 and
# p99 over 200 requests and the disconnect's answer time; then the peak
# memory growth of each row of the end-to-end table and the disconnect and
# exit times during a stalled download. Runs in namespaces of its own (root).
# Usage: bench/hostile.sh
set -euo pipefail
if [ "${KORVO_BENCH_INSIDE:-}" != 1 ]; then
  cd "$(dirname "$0")/.."
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j2 --target korvo >/dev/null
  report=$(mktemp)
  trap 'rm -f "$report"' EXIT
  echo "== stalled service, 40 connects waiting"
  unshare -n -p -f --kill-child --mount-proc env KORVO_BENCH_INSIDE=1 sh -c \
    'ip link set lo up && xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$@"; exit $?' \
    "$0" "$PWD/build/dev/client/korvo" "$PWD/build/dev"
  echo "== the end-to-end table (tests/e2e/hostile/run.sh)"
  KORVO_HOSTILE_REPORT=$report bash tests/e2e/hostile/run.sh build/dev/client/korvo build/dev \
    >/dev/null || echo "(the table run failed; figures so far)"
  cat "$report"
  exit 0
fi

source "$(dirname "$0")/../tests/e2e/window/lib.sh"
echo endless >"$WORK/row"
mkdir -p "$WORK/notes"
"$PYTHON" "$HERE/../hostile/hostile_service.py" 47880 "$WORK/row" "$WORK/notes" &
STARTED+=($!)
start_client
wait_for 90 has_window || fail "no visible window"
wait_for 60 has_port || fail "not listening"
PORT=$(client_port)
KEY=$(cat "$XDG_CONFIG_HOME/Korvo/local-key")
url() { echo "http://127.0.0.1:$PORT$1"; }

for _ in $(seq 40); do
  curl -s -o /dev/null -X POST -H "X-Korvo-Key: $KEY" "$(url /local/connect)" &
done
sleep 1
for _ in $(seq 200); do
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-Korvo-Key: $KEY" "$(url /local/health)"
done | sort -n >"$WORK/health"
pick() { sed -n "$(($1 * 200 / 100))p" "$WORK/health" | awk '{printf "%.2f ms", $1 * 1000}'; }
echo "/local/health: p50 $(pick 50), p99 $(pick 99)"
took=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H "X-Korvo-Key: $KEY" \
  "$(url /local/disconnect)")
echo "/local/disconnect: $(awk -v t="$took" 'BEGIN {printf "%.1f ms", t * 1000}')"
