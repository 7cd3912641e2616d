#!/usr/bin/env bash
# Serves a ~20 MB core archive from python's http.server on 127.0.0.1 and, in
# the same run, times ensureXray into an empty folder against curl + sha256sum
# + unzip of the same archive. Prints the median wall time and the peak
# resident memory of each, and their ratio. RUNS sets the rounds (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
build=build/bench
cmake --preset dev -B "$build" -DKORVO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target provision_bench >/dev/null
prog="$build/bench/provision_bench"
runs=${RUNS:-5}

tmp=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT

# Text-like contents deflate about as well as a real release does.
python3 - "$tmp/www" <<'PY'
import base64, os, sys, zipfile
www = sys.argv[1]
os.makedirs(www)
def blob(n):
    return base64.b64encode(os.urandom(n * 3 // 4))
with zipfile.ZipFile(os.path.join(www, "Xray-linux-64.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("xray", blob(22 << 20))
    z.writestr("geoip.dat", blob(3 << 20))
    z.writestr("geosite.dat", blob(1 << 20))
    z.writestr("LICENSE", b"license text\n" * 100)
PY
archive="$tmp/www/Xray-linux-64.zip"
digest=$(sha256sum "$archive" | cut -d' ' -f1)
size=$(stat -c %s "$archive")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$tmp/www" >/dev/null 2>&1 &
server=$!
url="http://127.0.0.1:$port/Xray-linux-64.zip"
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

# Runs a command under GNU time; appends "seconds kilobytes" to a file.
measure() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" >/dev/null
  cat "$tmp/time" >>"$out"
}

for i in $(seq "$runs"); do
  d="$tmp/ours$i"
  mkdir "$d"
  measure "$tmp/ours.txt" "$prog" "$url" "$digest" "$d"
  [ -x "$d/xray" ] || { echo "ensureXray left no core" >&2; exit 1; }

  d="$tmp/tools$i"
  mkdir "$d"
  measure "$tmp/tools.txt" sh -c '
    curl -sSf -o "$2/a.zip" "$1" &&
    echo "$3  $2/a.zip" | sha256sum -c --quiet &&
    unzip -q -o -j "$2/a.zip" xray geoip.dat geosite.dat -d "$2" &&
    rm "$2/a.zip"' sh "$url" "$d" "$digest"
  [ -f "$d/xray" ] || { echo "curl + unzip left no core" >&2; exit 1; }
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ours=$(cut -d' ' -f1 "$tmp/ours.txt" | median)
tools=$(cut -d' ' -f1 "$tmp/tools.txt" | median)
ours_rss=$(cut -d' ' -f2 "$tmp/ours.txt" | sort -n | tail -1)
tools_rss=$(cut -d' ' -f2 "$tmp/tools.txt" | sort -n | tail -1)

echo "archive: $((size / 1024)) KiB, $runs rounds"
echo "ensureXray:                  ${ours} s median, peak RSS ${ours_rss} KiB"
echo "curl + sha256sum + unzip:    ${tools} s median, peak RSS ${tools_rss} KiB (largest single program)"
awk -v a="$ours" -v b="$tools" 'BEGIN { if (b > 0) printf "time ratio ensureXray / tools: %.2f\n", a / b; else print "time ratio: tools too fast to measure" }'
awk -v a="$ours_rss" -v b="$tools_rss" 'BEGIN { printf "peak RSS ratio ensureXray / tools: %.1f\n", a / b }'
