#!/usr/bin/env python3
"""Packs PNG renderings of the icon into one Windows .ico file.

    make_ico.py OUT.ico IMAGE.png...

Each image becomes one entry: up to 64 pixels as a 32-bit bitmap (what every
reader of icons takes), larger ones as the PNG itself (what Windows keeps its
256-pixel images as). Only 8-bit RGBA PNGs without interlacing are read, as
rsvg-convert writes them.
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: not 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1) : (y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            a = row[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + a) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + b) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[x] = (row[x] + pred) & 0xFF
        rows.append(bytes(row))
        prev = row
    return width, height, rows, data


def bitmap_entry(width, height, rows):
    # The header counts the colour image and the mask below it: twice the height.
    info = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(
        bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
        for row in reversed(rows)
    )
    mask_stride = ((width + 31) // 32) * 4
    return info + pixels + bytes(mask_stride * height)


def main():
    out, images = sys.argv[1], sys.argv[2:]
    entries = []
    for path in images:
        width, height, rows, png = read_png(path)
        entries.append((width, height, png if width > 64 else bitmap_entry(width, height, rows)))
    offset = 6 + 16 * len(entries)
    head = struct.pack("<HHH", 0, 1, len(entries))
    body = b""
    for width, height, blob in entries:
        head += struct.pack(
            "<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(blob), offset + len(body)
        )
        body += blob
    open(out, "wb").write(head + body)


if __name__ == "__main__":
    main()
