#!/usr/bin/env bash
# Loads /local/health with wrk over 16 keep-alive connections and, in the same
# run, nginx (worker_processes auto) serving the same bytes as a static file;
# prints both rates, 99th-percentile latencies and the ratio, then the same again while 1,000
# idle connections (nothing sent) are held open to each. The client is built
# with the development settings and compiler optimisation (the dev-release
# preset), as a user's copy would be. Everything stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
build=build/bench-release
cmake --preset dev-release -B "$build" -DKORVO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target serve_bench >/dev/null

tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ ! -f "$tmp/nginx.pid" ] || kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

p1=$(free_port)
XDG_CONFIG_HOME="$tmp" "$build/bench/serve_bench" "$p1" &
for _ in $(seq 50); do [ -s "$tmp/Korvo/local-key" ] && break; sleep 0.1; done
key=$(cat "$tmp/Korvo/local-key")
for _ in $(seq 50); do curl -sf -H "X-Korvo-Key: $key" "http://127.0.0.1:$p1/local/health" -o "$tmp/health.json" && break; sleep 0.1; done

p2=$(free_port)
mkdir -p "$tmp/www/local"
cp "$tmp/health.json" "$tmp/www/local/health"
cat > "$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { application/json health; }
  default_type application/json;
  server { listen 127.0.0.1:$p2; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp"
sleep 0.3

# wrk's rate and 99th percentile (ms) as "RATE P99".
measure() {
  wrk -t2 -c16 -d"${DURATION:-5}"s --latency -H "X-Korvo-Key: $key" "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rate = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.2f\n", rate, p99 }'
}

# Holds N connections to a port open without sending anything until killed.
hold_idle() {
  python3 - "$1" "$2" <<'PY' &
import resource, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 256), hard))
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
print("holding", len(held), flush=True)
time.sleep(3600)
PY
  sleep 1
}

median() { sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# ROUNDS rounds, each korvo then nginx, so both see the same machine; prints
# every round and the medians.
report() {
  local r ours ours_p99 theirs theirs_p99 rates=() p99s=() nrates=() np99s=()
  for r in $(seq "${ROUNDS:-3}"); do
    read -r ours ours_p99 <<<"$(measure "http://127.0.0.1:$p1/local/health")"
    read -r theirs theirs_p99 <<<"$(measure "http://127.0.0.1:$p2/local/health")"
    echo "round $r: korvo $ours req/s p99 $ours_p99 ms; nginx $theirs req/s p99 $theirs_p99 ms"
    rates+=("$ours") p99s+=("$ours_p99") nrates+=("$theirs") np99s+=("$theirs_p99")
  done
  ours=$(printf '%s\n' "${rates[@]}" | median)
  theirs=$(printf '%s\n' "${nrates[@]}" | median)
  echo "korvo /local/health: $ours req/s, p99 $(printf '%s\n' "${p99s[@]}" | median) ms (medians)"
  echo "nginx static file:   $theirs req/s, p99 $(printf '%s\n' "${np99s[@]}" | median) ms (medians)"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio korvo/nginx: %.3f\n", a / b }'
}

echo "== 16 keep-alive connections"
report
echo "== the same with 1,000 idle connections open to each server"
hold_idle "$p1" 1000 >/dev/null
hold_idle "$p2" 1000 >/dev/null
report
