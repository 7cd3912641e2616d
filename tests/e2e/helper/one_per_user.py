#!/usr/bin/env python3
"""One helper per user: while a user's helper runs its core, holds a node
route and the leak guard, a second helper for the same user is refused with
its reason and ends, and the first one's files, core, route and guard are
all still there after that end; once the first has gone, a new one starts.

Run as root, in network and mount namespaces of its own (helper.cmake):
    one_per_user.py KORVO STAND_IN DIST_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import time

from wire import RUN, USER, prepare, service_config

WIRE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wire.py")
NODE = "127.0.0.2"  # the build's node, the only one the helper pins
REFUSAL = "Korvo уже запущен с правами администратора для этого пользователя"


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


class Helper:
    """A helper driven by a client of the user's (wire.py --drive)."""

    def __init__(self, korvo, setuid, core_dir):
        self.client = subprocess.Popen(
            ["/usr/bin/python3", "-B", WIRE, "--drive", korvo, setuid, core_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=USER, text=True)
        self.next_id = 2
        self.hello = self.reply()

    def reply(self):
        line = self.client.stdout.readline()
        if not line:
            fail(f"the client ended early ({self.client.wait(timeout=10)})")
        return json.loads(line)

    def ask(self, request):
        request = dict(request, id=self.next_id)
        self.next_id += 1
        self.client.stdin.write(json.dumps(request) + "\n")
        self.client.stdin.flush()
        return self.reply()

    def close(self):
        """Closes the client's end; the helper's exit status and error output."""
        self.client.stdin.close()
        ended = self.reply()
        self.client.wait(timeout=10)
        return ended


def route():
    return subprocess.run(["ip", "route", "show", f"{NODE}/32"], capture_output=True,
                          text=True).stdout


def guard_up():
    return subprocess.run(["nft", "list", "table", "inet", "korvo_guard"],
                          capture_output=True).returncode == 0


def alive(pid):
    return os.path.exists(f"/proc/{pid}")


def wait_for(limit, done):
    end = time.time() + limit
    while not done():
        if time.time() > end:
            return False
        time.sleep(0.05)
    return True


def run(korvo, setuid, core_dir):
    first = Helper(korvo, setuid, core_dir)
    if first.hello != {"id": 1, "ok": True}:
        fail(f"first hello: {first.hello}")
    started = first.ask({"op": "start", "config": service_config(), "mode": "full", "tun": True,
                         "files": True})
    if "pid" not in started:
        fail(f"start: {started}")
    core = started["pid"]
    for request in ({"op": "pin", "node": NODE}, {"op": "guard", "device": "korvotun"}):
        got = first.ask(request)
        if got.get("ok") is not True:
            fail(f"{request['op']}: {got}")
    files = {n: open(os.path.join(RUN, n), "rb").read() for n in os.listdir(RUN)}
    if set(files) != {"config.json", "geoip.dat", "geosite.dat"} or "via" not in route() \
            or not guard_up():
        fail(f"the first helper's state: {sorted(files)}, route {route()!r}, guard {guard_up()}")

    second = Helper(korvo, setuid, core_dir)
    if second.hello != {"id": 1, "error": REFUSAL}:
        fail(f"second hello: {second.hello}")
    ended = second.close()
    if ended["helper"] != 1 or REFUSAL not in ended["stderr"]:
        fail(f"the second helper's end: {ended}")

    now = {n: open(os.path.join(RUN, n), "rb").read() for n in os.listdir(RUN)}
    if now != files:
        fail(f"the first helper's files changed: {sorted(now)}")
    if not alive(core) or "via" not in route() or not guard_up():
        fail(f"after the second's end: core {alive(core)}, route {route()!r}, guard {guard_up()}")
    again = first.ask({"op": "hello"})
    if again.get("ok") is not True:
        fail(f"the first helper no longer answers: {again}")

    if first.close()["helper"] != 0:
        fail("the first helper's end")
    if not wait_for(5, lambda: not alive(core)) or os.listdir(RUN) or route() or guard_up():
        fail(f"the first helper left core {alive(core)}, files {os.listdir(RUN)}, "
             f"route {route()!r}, guard {guard_up()}")
    third = Helper(korvo, setuid, core_dir)
    if third.hello != {"id": 1, "ok": True}:
        fail(f"a helper after the first's end: {third.hello}")
    third.close()
    print("ok")


def main(korvo, stand_in, dist):
    # A default route for the node route to go through.
    for cmd in ("link add korvo0 type veth peer name korvo1", "link set korvo0 up",
                "link set korvo1 up", "addr add 10.99.0.1/24 dev korvo0",
                "route add default via 10.99.0.2"):
        subprocess.run(["ip"] + cmd.split(), check=True)
    work, setuid, core_dir = prepare(stand_in, dist)
    try:
        run(korvo, setuid, core_dir)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main(*sys.argv[1:4])
