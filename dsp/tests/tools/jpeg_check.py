#!/usr/bin/env python3
"""Reads a baseline JPEG's frame size and 8-bit quantisation tables (in the
order the file stores them), and the 16-square bar code (side width / 32,
MSB first, bright = 1) from the top edge of djpeg's grayscale PGM of it.
Prints: width height table0-hex table1-hex barcode."""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    if data[:2] != b"\xff\xd8":
        print("no SOI")
        return 1
    pos, w, h, tables = 2, 0, 0, {}
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            print("bad marker at", pos)
            return 1
        m = data[pos + 1]
        n = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        body = data[pos + 4:pos + 2 + n]
        if m == 0xDB:
            i = 0
            while i < len(body):
                pq, tq = body[i] >> 4, body[i] & 15
                if pq != 0:
                    print("16-bit table")
                    return 1
                tables[tq] = body[i + 1:i + 65]
                i += 65
        elif m == 0xC0:
            h, w = struct.unpack(">HH", body[1:5])
        elif m == 0xDA:
            break
        pos += 2 + n
    pgm = open(sys.argv[2], "rb").read()
    parts = pgm.split(maxsplit=4)
    if parts[0] != b"P5":
        print("not a PGM")
        return 1
    pw, ph = int(parts[1]), int(parts[2])
    px = parts[4] if len(parts[4]) == pw * ph else pgm[len(pgm) - pw * ph:]
    s = pw // 32
    v = 0
    for i in range(16):
        v = v * 2 + (1 if px[(s // 2) * pw + i * s + s // 2] > 128 else 0)
    print(w, h, tables.get(0, b"").hex(), tables.get(1, b"").hex(), v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
