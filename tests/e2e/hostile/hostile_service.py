#!/usr/bin/env python3
"""A broken or hostile stand-in of the service and the download server, on
127.0.0.1:PORT. What it does is chosen by the row named in the file ROW_FILE,
read afresh at each request, so one server serves a whole table. It notes
in NOTE_DIR when the stalled archive was sent and when the client closed it.

Usage: hostile_service.py PORT ROW_FILE NOTE_DIR
"""
import os
import select
import socket
import socketserver
import sys
import time

MIB = 1 << 20
SERVICE_CAP = 4 * MIB
ARCHIVE_CAP = 128 * MIB
GOOD_CONFIG = (b'{"xray":{"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":'
               b'"203.0.113.10","port":443,"users":[{"id":"0b1f6c4e-8f0a-4d5e-9a3b-2c7d1e6f8a90"}]}]}}]}}')
port, row_file, note_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def note(name):
    open(os.path.join(note_dir, name), "w").close()


def sized(n):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n


CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def send_zeros(sock, n, framed):
    piece = b"z" * (1 << 16)
    while n > 0:
        part = piece[: min(n, len(piece))]
        sock.sendall(chunk(part) if framed else part)
        n -= len(part)


def stream(sock, data, pause):
    while True:
        sock.sendall(data)
        time.sleep(pause)


def client_closes(sock, limit):
    ready, _, _ = select.select([sock], [], [], limit)
    return bool(ready) and sock.recv(1) == b""


def service(sock, row):
    if row == "endless":
        sock.sendall(CHUNKED)
        stream(sock, chunk(b" "), 0.5)
    elif row == "drip":
        sock.sendall(CHUNKED)
        stream(sock, chunk(b" "), 2)
    elif row == "over-announced":
        sock.sendall(sized(SERVICE_CAP + 1))
        send_zeros(sock, SERVICE_CAP + 1, False)
    elif row == "over-counted":
        sock.sendall(CHUNKED)
        send_zeros(sock, SERVICE_CAP + 1, True)
        sock.sendall(b"0\r\n\r\n")
    elif row == "101":
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\nhello")
        client_closes(sock, 10)
    elif row == "302":
        sock.sendall(b"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nmoved")
    elif row == "999":
        sock.sendall(b"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\n{}")
    else:
        sock.sendall(sized(len(GOOD_CONFIG)) + GOOD_CONFIG)


def archive(sock, row):
    if row == "endless-archive":
        sock.sendall(CHUNKED)
        stream(sock, chunk(b"z" * (1 << 16)), 0)
    elif row == "at-cap":
        sock.sendall(sized(ARCHIVE_CAP))
        send_zeros(sock, ARCHIVE_CAP, False)
    elif row == "over-cap":
        sock.sendall(CHUNKED)
        send_zeros(sock, ARCHIVE_CAP + 1, True)
        sock.sendall(b"0\r\n\r\n")
    elif row == "stalled":
        sock.sendall(sized(MIB) + b"PK")
        note("stalled-served")
        if client_closes(sock, 60):
            note("stalled-closed")
    else:
        sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            got = sock.recv(4096)
            if not got:
                return
            head += got
        path = head.split(b" ", 2)[1].decode()
        with open(row_file) as f:
            row = f.read().strip()
        try:
            if path == "/ip":
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n127.0.0.1\n")
            elif path == "/api/config":
                service(sock, row)
            else:
                archive(sock, row)
            # One request a connection: the client learns it from the close.
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", port), Handler).serve_forever()
