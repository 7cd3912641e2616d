#!/usr/bin/env bash
# Start-up and memory of the client against their floor: a bare WebKitGTK
# window of the same size (bench/bare_window.c) loading the client's own built
# page from a static server. Both are started and watched from outside the
# same way: the time from exec to the first request for the page as it
# crosses the loopback interface, and the proportional set size (PSS) of the
# process and of its whole process tree 5 s later. Runs alternate between the
# two; prints every run, the medians and the client's ratios to the floor.
# The client is the dev-release build (development settings, optimised). Each
# bench runs in a network namespace of its own, so only its own requests are
# on its loopback interface, under its own Xvfb.
# Usage: bench/startup.sh [runs]   (default 5 of each)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
build=build/bench-release
IDLE_SECONDS=5

if [ -z "${KORVO_BENCH_INNER:-}" ]; then
  export CCACHE_BASEDIR="$PWD"
  cmake --preset dev-release -B "$build" -DKORVO_BENCH=ON >/dev/null
  cmake --build "$build" -j2 --target korvo bare_window >/dev/null
  netns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || netns=(unshare -rn)
  export KORVO_BENCH_INNER=1
  # shellcheck disable=SC2016 # $0 and $1 are the inner shell's
  exec "${netns[@]}" bash -c 'ip link set lo up &&
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" "$1"' "$0" "$RUNS"
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
page_port=8760
korvo_port=47821 # the client's fixed port, free in this namespace
python3 -m http.server -b 127.0.0.1 -d "$build/ui-dist" "$page_port" >/dev/null 2>&1 &
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$page_port/" -o /dev/null && break; sleep 0.1; done

# Prints the kernel's receive time of the first "GET / " sent to one of the
# ports on lo, then ends.
first_page_request() {
  python3 - "$@" <<'PY'
import socket, struct, sys
ports = {int(p) for p in sys.argv[1:]}
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
s.bind(("lo", 0))
print("ready", flush=True)
while True:
    pkt, anc, _, _ = s.recvmsg(65535, 64)
    ip = pkt[14:]
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
        continue
    tcp = ip[(ip[0] & 15) * 4:]
    if struct.unpack("!H", tcp[2:4])[0] in ports and tcp[(tcp[12] >> 4) * 4:].startswith(b"GET / "):
        sec, nsec = struct.unpack("qq", anc[0][2][:16])
        print(f"{sec}.{nsec:09d}", flush=True)
        break
PY
}

# PSS in KiB of a process, and of it with all its descendants: "SELF TREE".
pss_of() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
children = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            stat = open(f"/proc/{d}/stat").read()
        except OSError:
            continue
        children.setdefault(int(stat.rsplit(")", 1)[1].split()[1]), []).append(int(d))
def pss(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
tree, todo = 0, [root]
while todo:
    pid = todo.pop()
    tree += pss(pid)
    todo += children.get(pid, [])
print(pss(root), tree)
PY
}

# One start: "MS SELF_KIB TREE_KIB".
one_run() {
  local home=$work/home.$RANDOM pid start first sniffer
  mkdir -p "$home/config" "$home/cache" "$home/data"
  coproc sniffer { first_page_request "$page_port" "$korvo_port"; }
  read -r _ <&"${sniffer[0]}"
  (
    export XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache XDG_DATA_HOME=$home/data
    export GSETTINGS_BACKEND=memory
    echo "$EPOCHREALTIME" >"$home/exec"
    exec "$@" >/dev/null 2>&1
  ) &
  pid=$!
  read -r -t 120 first <&"${sniffer[0]}" || { echo "no page request within 120 s" >&2; exit 1; }
  start=$(cat "$home/exec")
  sleep "$IDLE_SECONDS"
  read -r self tree <<<"$(pss_of "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sleep 0.5
  rm -rf "$home"
  awk -v a="$start" -v b="$first" -v s="$self" -v t="$tree" \
    'BEGIN { printf "%.1f %d %d\n", (b - a) * 1000, s, t }'
}

median() { sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

bare=() ours=()
for i in $(seq "$RUNS"); do
  r=$(one_run "$build/bench/bare_window" "http://127.0.0.1:$page_port/")
  echo "run $i bare window: $r (ms to the page request, PSS KiB of the process, of the tree)"
  bare+=("$r")
  r=$(one_run "$build/client/korvo")
  echo "run $i korvo:       $r"
  ours+=("$r")
done

col() { printf '%s\n' "${@:2}" | cut -d' ' -f"$1" | median; }
report() {
  local name=$1 n=$2
  local b k
  b=$(col "$n" "${bare[@]}") k=$(col "$n" "${ours[@]}")
  awk -v name="$name" -v b="$b" -v k="$k" \
    'BEGIN { printf "%-28s korvo %9.1f  bare %9.1f  ratio %.3f\n", name, k, b, k / b }'
}
echo "medians of $RUNS runs each ($(uptime | sed 's/.*load/load/'))"
report "exec -> page request (ms)" 1
report "PSS of the process (KiB)" 2
report "PSS of the tree (KiB)" 3
