#!/usr/bin/env python3
"""The root helper against a client that is another user, through a setuid
stand-in for pkexec: every bad request refused with its reason and nothing
started, a core's port held by another program never taken for the core, a good start running the verified core from root's own folder, the
leak guard's table raised and lowered on request, and everything gone (that
table too) once the client's end of the socket closes.

Run as root, in network and mount namespaces of its own (helper.cmake):
    requests.py KORVO STAND_IN DIST_DIR
The client half runs as uid 65534: requests.py --client KORVO STAND_IN CORE_DIR
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

from wire import RUN, USER, Replies, core_files, prepare, send, service_config


def client(korvo, stand_in, core_dir):
    """Talks to the helper as the client would and prints what came back."""
    mine, theirs = socket.socketpair()
    helper = subprocess.Popen([stand_in, "--disable-internal-agent", korvo, "--helper"],
                              stdin=theirs, stdout=theirs, close_fds=True)
    theirs.close()
    out = {}
    files = lambda: core_files(core_dir)
    replies = Replies(mine)
    # The core listens only after 3 s: a request sent meanwhile finds it starting.
    start = {"op": "start", "config": service_config("slow"), "mode": "full", "tun": True}
    send(mine, {"id": 1, "op": "hello"})
    out["hello"] = replies.to(1)
    bad = {
        "not json": (b"hello", []),
        "unknown op": ({"op": "format", "id": 2}, []),
        "no id": ({"op": "stop"}, []),
        "a path for the core": (dict(start, core=core_dir + "/xray"), []),
        "no descriptors": (start, []),
        "a folder for the core": (start, "folder"),
        "another core": (start, "other"),
        "config not JSON": (dict(start, config="xray {"), files),
        "unknown mode": (dict(start, mode="all"), files),
        "pin a network": ({"op": "pin", "node": "0.0.0.0"}, []),
        "pin multicast": ({"op": "pin", "node": "224.0.0.1"}, []),
        "pin a name": ({"op": "pin", "node": "node.example"}, []),
        "pin with descriptors": ({"op": "pin", "node": "10.0.0.1"}, files),
        "unpin what it never pinned": ({"op": "unpin", "node": "10.0.0.1"}, []),
        "pin another node": ({"op": "pin", "node": "10.0.0.1"}, []),
        "pin without a default route": ({"op": "pin", "node": "127.0.0.2"}, []),
        "guard a name that is no interface's": ({"op": "guard", "device": 'x" accept; #'}, []),
        "guard with a mark": ({"op": "guard", "device": "korvotun", "mark": 1}, []),
    }
    for n, (name, (message, fds)) in enumerate(bad.items(), start=10):
        if isinstance(message, dict) and name != "no id":
            message = dict(message, id=n)
        if fds == "folder":
            fds = [os.open(core_dir, os.O_RDONLY)] + files()[1:]
        elif fds == "other":
            fds = [os.open("/bin/true", os.O_RDONLY)] + files()[1:]
        elif callable(fds):
            fds = fds()
        send(mine, message, fds)
        for fd in fds:
            os.close(fd)
        # A refusal that cannot name its request answers id 0.
        out[name] = replies.to(n if isinstance(message, dict) and "id" in message else 0)
    # Another program (this client, another user to root) on the core's SOCKS
    # port before the slow core listens: never taken for the core.
    squatter = socket.socket()
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    squatter.bind(("127.0.0.1", 10808))
    squatter.listen()
    fds = files()
    send(mine, dict(start, id=40), fds)
    for fd in fds:
        os.close(fd)
    out["a port another program holds"] = replies.to(40)
    squatter.close()
    # The good start; a request sent while it runs is refused, the start goes on.
    fds = files()
    send(mine, dict(start, id=50), fds)
    for fd in fds:
        os.close(fd)
    time.sleep(0.5)
    send(mine, {"id": 51, "op": "hello"})
    out["while a start runs"] = replies.to(51)
    out["start"] = replies.to(50)
    # The guard raised, lowered and raised again; it stays until the end.
    for n, op in ((52, "guard"), (53, "unguard"), (54, "guard")):
        send(mine, {"id": n, "op": op, **({"device": "korvotun"} if op == "guard" else {})})
        out[f"{op} {n}"] = replies.to(n)
    print(json.dumps(out), flush=True)
    # The test looks at the running core, then closes this end.
    sys.stdin.readline()
    mine.close()
    helper.wait(timeout=10)
    print(json.dumps({"helper": helper.returncode}), flush=True)


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def guard_tables():
    return subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout


def main(korvo, stand_in, dist):
    work, setuid, core_dir = prepare(stand_in, dist)
    try:
        run(korvo, setuid, core_dir)
    finally:
        shutil.rmtree(work)


def run(korvo, setuid, core_dir):
    # A helper whose socket its parent did not make serves nobody.
    outsider, kept = socket.socketpair()
    refused = subprocess.run([setuid, korvo, "--helper"], stdin=outsider, stdout=outsider,
                             stderr=subprocess.PIPE, user=USER, timeout=10)
    if refused.returncode != 1 or b"korvo --helper:" not in refused.stderr:
        fail(f"a helper for a socket its parent did not make: {refused}")
    outsider.close()
    kept.close()

    talk = subprocess.Popen(
        ["/usr/bin/python3", "-B", __file__, "--client", korvo, setuid, core_dir],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=USER, text=True)
    out = json.loads(talk.stdout.readline())
    if out["hello"] != {"id": 1, "ok": True}:
        fail(f"hello: {out['hello']}")
    reasons = {
        "not json": "not a JSON object",
        "unknown op": "unknown op format",
        "no id": "no request id",
        "a path for the core": "unexpected member core",
        "no descriptors": "4 descriptors expected, 0 came",
        "a folder for the core": "core: not a file",
        "another core": "core: not the verified program",
        "config not JSON": "the configuration is not JSON",
        "unknown mode": "unknown mode all",
        "pin a network": "not a unicast IPv4 address",
        "pin multicast": "not a unicast IPv4 address",
        "pin a name": "not a unicast IPv4 address",
        "pin with descriptors": "0 descriptors expected, 4 came",
        "unpin what it never pinned": "not pinned by this helper",
        "pin another node": "not this build's node",
        "pin without a default route": "нет маршрута по умолчанию",
        "while a start runs": "одна просьба за раз",
        "guard a name that is no interface's": "not a plain interface name",
        "guard with a mark": "unexpected member mark",
        "a port another program holds": "порт 10808 занят другой программой",
    }
    for name, reason in reasons.items():
        got = out[name]
        if not got or "error" not in got or reason not in got["error"]:
            fail(f"{name}: {got}")
    if "pid" not in out["start"]:
        fail(f"start: {out['start']}")
    pid = out["start"]["pid"]
    status = open(f"/proc/{pid}/status").read()
    if "Uid:\t0\t" not in status:
        fail("the core does not run as root")
    if not os.readlink(f"/proc/{pid}/exe").startswith("/memfd:"):
        fail("the core does not run from its sealed copy")
    if os.readlink(f"/proc/{pid}/cwd") != RUN:
        fail("the core does not run in root's folder")
    st = os.stat(RUN)
    if st.st_uid != 0 or st.st_mode & 0o077:
        fail("root's folder is open to others")
    config = json.load(open(os.path.join(RUN, "config.json")))
    if not any(i.get("protocol") == "tun" for i in config.get("inbounds", [])):
        fail("the helper's rewrite has no TUN inbound")
    if set(os.listdir(RUN)) != {"config.json", "geoip.dat", "geosite.dat"}:
        fail(f"root's folder holds {os.listdir(RUN)}")
    for name in ("guard 52", "unguard 53", "guard 54"):
        if out[name].get("ok") is not True:
            fail(f"{name}: {out[name]}")
    if "table inet korvo_guard" not in guard_tables():
        fail(f"no guard table while the client runs: {guard_tables()}")

    talk.stdin.write("\n")
    talk.stdin.flush()
    ended = json.loads(talk.stdout.readline())
    if ended["helper"] != 0:
        fail(f"the helper ended with {ended['helper']}")
    deadline = time.time() + 2
    while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
        time.sleep(0.05)
    if os.path.exists(f"/proc/{pid}"):
        fail("the core outlived the helper")
    if os.listdir(RUN):
        fail(f"root's folder still holds {os.listdir(RUN)}")
    if "korvo_guard" in guard_tables():
        fail("the guard outlived the helper")
    talk.wait(timeout=10)
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "--client":
        client(*sys.argv[2:5])
    else:
        main(*sys.argv[1:4])
