#!/usr/bin/env python3
"""Reads a baseline JPEG file's markers: prints each quantisation table as
"dqt T: v0 ... v63" (values in the order the file holds them) and the frame
size as "sof W H"; exits 1 on a malformed file."""
import struct
import sys


def parse(data):
    """The frame size and the quantisation tables of a baseline JPEG:
    (width, height, [(table id, precision, values), ...] in file order); the
    size is None without a frame header.
    Raises ValueError on a malformed file."""
    if data[:2] != b"\xff\xd8":
        raise ValueError("no SOI")
    i, w, h, tables = 2, None, None, []
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            raise ValueError("marker expected at %d" % i)
        marker = data[i + 1]
        if marker == 0xD9:
            return w, h, tables
        (length,) = struct.unpack(">H", data[i + 2:i + 4])
        seg = data[i + 4:i + 2 + length]
        if len(seg) != length - 2:
            raise ValueError("short segment at %d" % i)
        if marker == 0xDB:
            k = 0
            while k < len(seg):
                pq, tq = seg[k] >> 4, seg[k] & 15
                n = 64 * (2 if pq else 1)
                vals = seg[k + 1:k + 1 + n]
                if pq:
                    vals = struct.unpack(">64H", vals)
                tables.append((tq, pq, bytes(vals) if not pq else vals))
                k += 1 + n
        elif marker == 0xC0:
            h, w = struct.unpack(">HH", seg[1:5])
        elif marker == 0xDA:
            # Entropy-coded data follows up to EOI.
            if data.rstrip(b"\x00")[-2:] != b"\xff\xd9":
                raise ValueError("no EOI")
            return w, h, tables
        i += 2 + length
    raise ValueError("no EOI")


def main(path):
    try:
        w, h, tables = parse(open(path, "rb").read())
    except ValueError as e:
        print(e)
        return 1
    for tq, _, vals in tables:
        print("dqt %d: %s" % (tq, " ".join(str(v) for v in vals)))
    if w is not None:
        print("sof %d %d" % (w, h))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
