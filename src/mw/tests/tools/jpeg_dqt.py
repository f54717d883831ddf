#!/usr/bin/env python3
"""Prints the quantisation tables of baseline JPEG files: for each file in
the order given, one line per table: its number, then its 64 entries in the
order of the file (zig-zag).

Walks the marker segments from SOI up to SOS: every segment after SOI is
0xFF, a marker byte, and a big-endian length that counts itself. A DQT
segment (0xFFDB) holds one or more tables, each a byte Pq<<4 | Tq followed
by 64 entries of 8 bits (Pq 0) or 16 bits (Pq 1)."""
import sys


def tables(data):
    if data[:2] != b"\xff\xd8":
        raise SystemExit("not a JPEG file (no SOI)")
    pos = 2
    out = {}
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            raise SystemExit("marker expected at %d" % pos)
        marker = data[pos + 1]
        if marker == 0xFF:  # fill byte
            pos += 1
            continue
        length = int.from_bytes(data[pos + 2:pos + 4], "big")
        body = data[pos + 4:pos + 2 + length]
        if marker == 0xDB:
            i = 0
            while i < len(body):
                pq, tq = body[i] >> 4, body[i] & 15
                i += 1
                size = 2 if pq else 1
                out[tq] = [int.from_bytes(body[i + k * size:i + (k + 1) * size], "big") for k in range(64)]
                i += 64 * size
        if marker == 0xDA:  # SOS: the coded data follows
            break
        pos += 2 + length
    return out


def main():
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            t = tables(f.read())
        for tq in sorted(t):
            print(tq, " ".join(str(v) for v in t[tq]))


if __name__ == "__main__":
    main()
