#!/usr/bin/env bash
# Start-up of the real client under Xvfb with an empty data folder, several
# runs: prints the median time from the client's exec to the page's first
# request to /local/health as the server reads it, and the median resident
# memory of the client process itself (WebKit's helper processes not counted)
# once the page is idle.
# Usage: bench/startup.sh [runs] [client]   (defaults: 5, build/dev/client/korvo)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
KORVO=$(realpath "${2:-build/dev/client/korvo}")
IDLE_SECONDS=5

if [ -z "${KORVO_BENCH_XVFB:-}" ]; then
  export KORVO_BENCH_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$RUNS" "$KORVO"
fi

median() { sort -n | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

one_run() {
  local work log tracer client start first deadline rss c
  work=$(mktemp -d)
  log=$work/trace.log
  mkdir -p "$work/config" "$work/cache" "$work/data"
  XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data \
    GSETTINGS_BACKEND=memory \
    strace -f -qq --seccomp-bpf -ttt -e trace=execve,recvfrom -s 40 -o "$log" "$KORVO" \
    >/dev/null 2>&1 &
  tracer=$!
  deadline=$((SECONDS + 120))
  until grep -q '"GET /local/health ' "$log" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "run timed out" >&2; break; }
    sleep 0.05
  done
  start=$(awk '/execve\(/{print $2; exit}' "$log")
  first=$(grep -m1 '"GET /local/health ' "$log" | awk '{print $2}')
  client=$(pgrep -P "$tracer" -x korvo || true)
  sleep "$IDLE_SECONDS"
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$client/status")
  echo "$(awk -v a="$start" -v b="$first" 'BEGIN{printf "%.0f", (b-a)*1000}') $rss"
  for c in $(pgrep -P "$client" || true); do kill "$c" 2>/dev/null || true; done
  kill "$client" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  rm -rf "$work"
}

results=()
for i in $(seq 1 "$RUNS"); do
  r=$(one_run)
  echo "run $i: first /local/health after $(cut -d' ' -f1 <<<"$r") ms, idle RSS $(cut -d' ' -f2 <<<"$r") KiB"
  results+=("$r")
done
ms=$(printf '%s\n' "${results[@]}" | cut -d' ' -f1 | median)
kib=$(printf '%s\n' "${results[@]}" | cut -d' ' -f2 | median)
echo "median of $RUNS runs: start to first /local/health $ms ms; idle RSS of the client $((kib / 1024)) MiB ($kib KiB)"
echo "(times include strace's overhead on the client and its helpers)"
