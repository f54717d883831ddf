#!/usr/bin/env python3
"""Reads the 16-square bar code (MSB first, bright = 1) along the top edge of
an 8-bit RGB PNG whose picture fills its width: the squares' side is the
width / 32. Prints the width, the height and the number."""
import struct
import sys
import zlib


def unfilter(raw, w, h, bpp):
    stride = w * bpp
    out = bytearray()
    prev = bytearray(stride)
    pos = 0
    for _ in range(h):
        ft = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ft == 1:
                line[i] = (line[i] + a) & 255
            elif ft == 2:
                line[i] = (line[i] + b) & 255
            elif ft == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ft == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
            elif ft != 0:
                raise ValueError("filter %d" % ft)
        out += line
        prev = line
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        print("not a PNG")
        return 1
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        crc = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]
        if zlib.crc32(kind + body) != crc:
            print("bad CRC in", kind)
            return 1
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype != 2:
                print("not 8-bit RGB")
                return 1
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    px = unfilter(zlib.decompress(idat), w, h, 3)
    s = w // 32
    v = 0
    for i in range(16):
        x, y = i * s + s // 2, s // 2
        v = v * 2 + (1 if px[(y * w + x) * 3] > 128 else 0)
    print(w, h, v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
