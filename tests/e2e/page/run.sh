#!/bin/sh
# Runs the page's end-to-end test inside private network, process and mount
# namespaces: only a loopback interface exists, so nothing can leave the
# machine, port 47821 is free for the executable, the machine's routes are
# never touched, and every process started (the core included) ends with it.
# An elevated (root) client keeps its core's files in a /run/korvo of this
# run's own, so nothing carries over between runs.
# The namespace's first process stays a plain shell: xvfb-run relies on
# signals that a first process would not get.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
map=""
[ "$(id -u)" -eq 0 ] || map="-r"
exec unshare $map -n -p -f --kill-child --mount-proc sh -c \
  'ip link set lo up && { (mkdir -p /run/korvo && mount -t tmpfs -o mode=0755 tmpfs /run/korvo) 2>/dev/null || true; } && xvfb-run -a -s "-screen 0 1280x1024x24" node "$0" "$@"; exit $?' \
  "$here/e2e.mjs" "$@"
