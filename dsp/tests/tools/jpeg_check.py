#!/usr/bin/env python3
"""Reads a baseline JPEG's frame size and 8-bit quantisation tables (in the
order the file stores them), and the 16-square bar code (side width / 32,
MSB first, bright = 1) from the top edge of djpeg's grayscale PGM of it.
Prints: width height table0-hex table1-hex barcode."""
import sys

from jpeg_tables import parse


def main():
    try:
        w, h, dqt = parse(open(sys.argv[1], "rb").read())
    except ValueError as e:
        print(e)
        return 1
    tables = {}
    for tq, pq, vals in dqt:
        if pq != 0:
            print("16-bit table")
            return 1
        tables[tq] = vals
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
    print(w or 0, h or 0, tables.get(0, b"").hex(), tables.get(1, b"").hex(), v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
