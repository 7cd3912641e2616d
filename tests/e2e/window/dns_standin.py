#!/usr/bin/env python3
"""DNS stand-ins for the leak guard's end-to-end test, UDP only.

  dns_standin.py resolver ADDRESS ANSWER LOG   answers every A question with
      ANSWER (other types: no records) and appends each name asked to LOG
  dns_standin.py forwarder ADDRESS UPSTREAM    relays each question to
      UPSTREAM:53 and its answer back, as a local stub resolver does
"""
import socket
import struct
import sys
import threading


def question(packet):
    """The question's name, type and the end of the question section."""
    at, labels = 12, []
    while packet[at]:
        labels.append(packet[at + 1:at + 1 + packet[at]].decode("ascii", "replace"))
        at += 1 + packet[at]
    qtype = struct.unpack("!H", packet[at + 1:at + 3])[0]
    return ".".join(labels), qtype, at + 5


def answer(packet, address):
    name, qtype, end = question(packet)
    flags = 0x8180  # a response, recursion desired and available, NOERROR
    records = b""
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    count = 1 if records else 0
    header = packet[:2] + struct.pack("!HHHHH", flags, 1, count, 0, 0)
    return name, header + packet[12:end] + records


def resolver(listen, address, log):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, 53))
    while True:
        packet, peer = sock.recvfrom(2048)
        try:
            name, reply = answer(packet, address)
        except (IndexError, struct.error):
            continue
        with open(log, "a") as f:
            f.write(name + "\n")
        sock.sendto(reply, peer)


def forwarder(listen, upstream):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, 53))

    def relay(packet, peer):
        up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        up.settimeout(3)
        try:
            up.sendto(packet, (upstream, 53))
            sock.sendto(up.recv(2048), peer)
        except OSError:
            pass
        finally:
            up.close()

    while True:
        packet, peer = sock.recvfrom(2048)
        threading.Thread(target=relay, args=(packet, peer), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "resolver":
        resolver(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        forwarder(sys.argv[2], sys.argv[3])
