"""The helper's wire as the tests speak it, and the set-up they share: a
setuid copy of the stand-in for pkexec and the verified core in a folder of
the user's.

    wire.py --drive KORVO STAND_IN CORE_DIR
runs as the user: starts a helper through STAND_IN, says hello, then sends
each JSON request read from its standard input (with "files": true, the
core's four descriptors attached) and prints each reply as a line; at end of
input it closes its end and prints the helper's exit status and error output.
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import zipfile

USER = 65534
RUN = f"/run/korvo/{USER}"
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../golden")


def service_config(fault=None):
    """The service's configuration; a devcore fault as its first user's email."""
    with open(os.path.join(GOLDEN, "service_config.json")) as f:
        config = json.load(f)
    if fault:
        user = config["outbounds"][0]["settings"]["vnext"][0]["users"][0]
        user["email"] = f"devcoreFault:{fault}"
    return json.dumps(config)


def send(sock, message, fds=()):
    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    socket.send_fds(sock, [struct.pack(">I", len(body)) + body], list(fds))


def receive(sock):
    head = b""
    while len(head) < 4:
        part = sock.recv(4 - len(head))
        if not part:
            return None
        head += part
    size = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < size:
        part = sock.recv(size - len(body))
        if not part:
            return None
        body += part
    return json.loads(body)


class Replies:
    """Replies by request id: those to other requests that come first are
    kept for their own turn, exit events dropped."""

    def __init__(self, sock):
        self.sock = sock
        self.ahead = {}

    def to(self, request_id):
        while request_id not in self.ahead:
            m = receive(self.sock)
            if m is None:
                return None
            if "event" not in m:
                self.ahead[m.get("id")] = m
        return self.ahead.pop(request_id)


def core_files(core_dir):
    """The core, its data files and its log, as the client opens them."""
    return [os.open(os.path.join(core_dir, n), os.O_RDONLY)
            for n in ("xray", "geoip.dat", "geosite.dat")] + \
        [os.open(os.path.join(core_dir, "xray.log"), os.O_WRONLY | os.O_CREAT, 0o600)]


def unpack_core(dist, folder):
    with zipfile.ZipFile(os.path.join(dist, "Xray-linux-64.zip")) as z:
        for name in ("xray", "geoip.dat", "geosite.dat"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(z.read(name))
    os.chmod(os.path.join(folder, "xray"), 0o755)


def prepare(stand_in, dist):
    """A work folder with a setuid copy of the stand-in and the core unpacked
    into a folder of the user's: (work, setuid, core_dir)."""
    work = tempfile.mkdtemp(prefix="korvo-helper-")
    os.chmod(work, 0o755)
    setuid = os.path.join(work, "pkexec")
    shutil.copy(stand_in, setuid)
    os.chmod(setuid, 0o4755)
    core_dir = os.path.join(work, "user")
    os.mkdir(core_dir)
    unpack_core(dist, core_dir)
    for name in os.listdir(core_dir) + [""]:
        os.chown(os.path.join(core_dir, name), USER, USER)
    return work, setuid, core_dir


def drive(korvo, stand_in, core_dir):
    mine, theirs = socket.socketpair()
    helper = subprocess.Popen([stand_in, "--disable-internal-agent", korvo, "--helper"],
                              stdin=theirs, stdout=theirs, stderr=subprocess.PIPE,
                              close_fds=True)
    theirs.close()
    replies = Replies(mine)
    try:
        send(mine, {"id": 1, "op": "hello"})
    except BrokenPipeError:
        pass  # a helper that refused at once: its reason is read all the same
    print(json.dumps(replies.to(1)), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        fds = core_files(core_dir) if request.pop("files", False) else []
        send(mine, request, fds)
        for fd in fds:
            os.close(fd)
        print(json.dumps(replies.to(request["id"])), flush=True)
    mine.close()
    err = helper.stderr.read().decode()
    print(json.dumps({"helper": helper.wait(timeout=10), "stderr": err}), flush=True)


if __name__ == "__main__" and sys.argv[1] == "--drive":
    drive(*sys.argv[2:5])
