#!/usr/bin/env python3
"""Reads a baseline JPEG file's markers: prints each quantisation table as
"dqt T: v0 ... v63" (values in the order the file holds them) and the frame
size as "sof W H"; exits 1 on a malformed file."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if data[:2] != b"\xff\xd8":
        print("no SOI")
        return 1
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            print("marker expected at %d" % i)
            return 1
        marker = data[i + 1]
        if marker == 0xD9:
            return 0
        (length,) = struct.unpack(">H", data[i + 2:i + 4])
        seg = data[i + 4:i + 2 + length]
        if len(seg) != length - 2:
            print("short segment at %d" % i)
            return 1
        if marker == 0xDB:
            k = 0
            while k < len(seg):
                pq, tq = seg[k] >> 4, seg[k] & 15
                n = 64 * (2 if pq else 1)
                vals = seg[k + 1:k + 1 + n]
                if pq:
                    vals = struct.unpack(">64H", vals)
                print("dqt %d: %s" % (tq, " ".join(str(v) for v in vals)))
                k += 1 + n
        elif marker == 0xC0:
            h, w = struct.unpack(">HH", seg[1:5])
            print("sof %d %d" % (w, h))
        elif marker == 0xDA:
            # Entropy-coded data follows up to EOI.
            return 0 if data.rstrip(b"\x00")[-2:] == b"\xff\xd9" else 1
        i += 2 + length
    print("no EOI")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
