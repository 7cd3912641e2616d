#!/usr/bin/env bash
# The root helper starts from a process state of its own, whatever the
# user's side left for it: the user's client (uid 65534) is given an
# elevator that sets a 1 MiB file-size limit (below the core's size), a 1 s
# CPU limit, a small stack and open-file limit, umask 0, blocked, pending and
# ignored signals, an interval timer, a stray descriptor and a working folder
# of its own before it runs the setuid stand-in for pkexec. The helper and its
# core must have none of it, the core an environment of its own, and a
# connect in "full" must work; a hard limit the helper cannot lift is
# refused with its reason. Runs inside tests/e2e/connect/run.sh (devservice,
# the private network) under xvfb-run; $3 is the stand-in.
source "$(dirname "$0")/../window/lib.sh"
[ "$(id -u)" = 0 ] || fail "needs root for the setuid stand-in"
STAND_IN=$3
client_pid() { echo "$CLIENT"; }

chmod 755 "$WORK"
U=$WORK/home
mkdir -p "$U" "$WORK/elsewhere"
chown 65534:65534 "$U" "$WORK/elsewhere"
cp "$STAND_IN" "$WORK/pkexec"
chmod 4755 "$WORK/pkexec"
cat >"$WORK/elevator" <<PY
#!$PYTHON
import os, resource, signal, sys
R = resource
hard_too = os.path.exists("$WORK/hard")  # the CPU and file-size limits' hard ones too
for limit, soft in ((R.RLIMIT_FSIZE, 1 << 20), (R.RLIMIT_CPU, 1), (R.RLIMIT_STACK, 256 << 10),
                    (R.RLIMIT_NOFILE, 64), (R.RLIMIT_CORE, R.RLIM_INFINITY)):
    hard = R.getrlimit(limit)[1]
    if hard_too and limit in (R.RLIMIT_FSIZE, R.RLIMIT_CPU):
        hard = soft
    R.setrlimit(limit, (soft if hard == R.RLIM_INFINITY or soft <= hard else hard, hard))
os.umask(0)
os.chdir("$WORK/elsewhere")
for s in (signal.SIGCHLD, signal.SIGINT, signal.SIGPIPE, signal.SIGALRM, signal.SIGHUP):
    signal.signal(s, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGUSR1})
os.kill(os.getpid(), signal.SIGUSR1)  # pending across the exec
signal.setitimer(signal.ITIMER_REAL, 1)
os.set_inheritable(os.open("$WORK/elsewhere/stray", os.O_RDWR | os.O_CREAT, 0o600), True)
os.execv("$WORK/pkexec", ["$WORK/pkexec"] + sys.argv[1:])
PY
chmod 755 "$WORK/elevator"
cp "$XAUTHORITY" "$WORK/xauth"
chmod 644 "$WORK/xauth"
KEYFILE=$U/.config/Korvo/local-key

api() { # METHOD PATH [BODY [AUTHORIZATION]]; the client answers only its own user
  setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 60 -X "$1" \
    -H "X-Korvo-Key: $(cat "$KEYFILE")" -H 'Content-Type: application/json' \
    ${4:+-H "Authorization: Bearer $4"} ${3:+--data "$3"} "http://127.0.0.1:$(client_port)$2"
}

# What is wrong with process $1's state, nothing when it is the helper's own.
unclean() {
  "$PYTHON" - "$1" "$WORK/elsewhere" <<'PY'
import os, sys
pid, elsewhere = sys.argv[1], sys.argv[2]
limits = {}
for line in open(f"/proc/{pid}/limits").read().splitlines()[1:]:
    limits[line[:26].strip()] = (line[26:47].strip(), line[47:68].strip())
unlimited = ["Max cpu time", "Max file size", "Max data size", "Max address space",
             "Max resident set", "Max file locks", "Max realtime timeout"]
for name in unlimited:
    if limits[name] != ("unlimited", "unlimited"):
        print(f"{name}: {limits[name]}")
if limits["Max stack size"][0] != str(8 << 20):
    print(f"stack: {limits['Max stack size']}")
if limits["Max core file size"][0] != "0":
    print(f"core dumps: {limits['Max core file size']}")
for name, (soft, hard) in limits.items():
    if name not in unlimited + ["Max stack size", "Max core file size"] and soft != hard:
        print(f"{name}: soft {soft}, hard {hard}")
status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status").read().splitlines())
for key, want in (("Umask", "0022"), ("SigBlk", "0" * 16), ("SigIgn", "0" * 16),
                  ("SigPnd", "0" * 16), ("ShdPnd", "0" * 16)):
    if status[key].strip() != want:
        print(f"{key}: {status[key].strip()}")
for fd in os.listdir(f"/proc/{pid}/fd"):
    target = os.readlink(f"/proc/{pid}/fd/{fd}")
    if target.startswith(elsewhere):
        print(f"descriptor {fd}: {target}")
PY
}

token=$(new_token "clean$$@x.test")
[ -n "$token" ] || fail "no account"
# Without CAP_SYS_RESOURCE in the bounding set, as in a container, the helper
# can raise no hard limit, on any machine.
setpriv --reuid=65534 --regid=65534 --clear-groups --bounding-set=-sys_resource \
  env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" \
  XAUTHORITY="$WORK/xauth" HOME="$U" GSETTINGS_BACKEND=memory KORVO_ELEVATOR="$WORK/elevator" \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket "$KORVO" &
CLIENT=$!
STARTED+=("$CLIENT")
wait_for 90 has_window || fail "no visible window"
wait_for 60 has_port || fail "not listening"
api POST /local/session \
  "{\"token\":\"$token\",\"email\":\"clean$$@x.test\",\"password\":\"password123\"}" >/dev/null
api POST /local/mode '{"mode":"full"}' | grep -q '"mode":"full"' || fail "mode not full"

# A hard CPU-time or file-size limit it cannot lift would end the helper
# halfway: it refuses at once and says why.
touch "$WORK/hard"
out=$(api POST /local/elevate)
[ "$out" = '{"error":"помощник: не удалось снять ограничение на время процессора"}' ] ||
  fail "elevate under hard limits: $out"
api GET /local/health | grep -q '"admin":false' || fail "rights under hard limits"
rm "$WORK/hard"

out=$(api POST /local/elevate)
elevated=$SECONDS
[ "$out" = '{"admin":true,"ok":true}' ] || fail "elevate: $out"
out=$(api POST /local/connect '' "$token")
[ "$out" = '{"connected":true,"mode":"full","ok":true}' ] || fail "connect: $out"

helper=$(pgrep -P "$CLIENT" -f -- '--helper' || true)
[ -n "$helper" ] || fail "no helper beside the client"
core=$(pgrep -P "$helper" || true)
[ -n "$core" ] || fail "no core under the helper"
for p in "$helper" "$core"; do
  what=$(unclean "$p")
  [ -z "$what" ] || fail "$(cat "/proc/$p/comm") keeps its caller's state: $what"
done
cwd=$(readlink "/proc/$helper/cwd")
[ "$cwd" = / ] || fail "the helper works in $cwd"
env=$(tr '\0' '\n' <"/proc/$core/environ")
[ "$env" = $'PATH=/usr/sbin:/usr/bin:/sbin:/bin\nXRAY_LOCATION_ASSET=/run/korvo/65534' ] ||
  fail "the core's environment: $env"

# Well past the interval timer the elevator set, both still run and connected.
while [ $((SECONDS - elevated)) -lt 3 ]; do sleep 0.2; done
pid_alive "$helper" && pid_alive "$core" || fail "the helper or its core has ended"
api GET /local/status | grep -q '"connected":true' || fail "not connected: $(api GET /local/status)"
echo PASS
