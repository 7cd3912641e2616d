#!/bin/sh
# Runs a connect end-to-end program in private network and process namespaces:
# loopback up, a veth default route for the node route to go through, devservice
# on its fixed port, the gateway as the system's resolver, the GSettings
# keyfile backend, no system bus and a fresh data folder.
# Usage: run.sh DEVSERVICE DIST_DIR PROGRAM [ARGS...]
set -eu
if [ "${KORVO_E2E_INSIDE:-}" != 1 ]; then
  exec unshare -n -p -f --mount-proc env KORVO_E2E_INSIDE=1 sh "$0" "$@"
fi
devservice=$1
dist=$2
shift 2

ip link set lo up
# The node's host route (127.0.0.2/32 via the veth gateway) would otherwise be
# more specific than lo's 127.0.0.0/8 and take the node address off this host.
ip addr add 127.0.0.2/32 dev lo
ip link add korvo0 type veth peer name korvo1
ip addr add 10.99.0.1/24 dev korvo0
ip link set korvo0 up
ip link set korvo1 up
ip route add default via 10.99.0.2

# The elevated client's own folder, private to this run.
mkdir -p /run/korvo
mount -t tmpfs -o mode=0755 tmpfs /run/korvo

work=$(mktemp -d)
svc=
cleanup() {
  [ -z "$svc" ] || kill "$svc" 2>/dev/null || true
  umount /etc/resolv.conf 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The system's resolver is the gateway's, as on a home network, whatever the
# machine's own names.
echo "nameserver 10.99.0.2" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
export HOME="$work" XDG_CONFIG_HOME="$work/config" GSETTINGS_BACKEND=keyfile
# No system bus: the machine's own logind is never asked for anything here.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket
mkdir -p "$XDG_CONFIG_HOME"

"$devservice" --port 47880 --data "$work/service" --dist "$dist" >"$work/devservice.log" 2>&1 &
svc=$!
i=0
until curl -s -o /dev/null http://127.0.0.1:47880/ip; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    cat "$work/devservice.log" >&2
    exit 1
  fi
  sleep 0.1
done

rc=0
"$@" || rc=$?
exit "$rc"
