#!/usr/bin/env bash
# Loads /local/health with wrk over keep-alive connections and, in the same
# run, nginx serving the same bytes as a static file; prints both rates and
# their ratio. Everything stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
build=build/bench
cmake --preset dev -B "$build" -DKORVO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target serve_bench >/dev/null

tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null; rm -rf "$tmp"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

p1=$(free_port)
XDG_CONFIG_HOME="$tmp" "$build/bench/serve_bench" "$p1" &
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$p1/local/health" -o "$tmp/health.json" && break; sleep 0.1; done

p2=$(free_port)
mkdir -p "$tmp/www/local"
cp "$tmp/health.json" "$tmp/www/local/health"
cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json health; }
  default_type application/json;
  server { listen 127.0.0.1:$p2; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp"
sleep 0.3

rate() { wrk -t2 -c16 -d"${DURATION:-5}"s "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate "http://127.0.0.1:$p1/local/health")
theirs=$(rate "http://127.0.0.1:$p2/local/health")
echo "korvo /local/health: $ours req/s"
echo "nginx static file:   $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio korvo/nginx: %.3f\n", a / b }'
