#!/usr/bin/env python3
"""Writes the AWB parameter block (586 bytes) the camera's white balance reads.

  awb_tuning.py OUT.inc

The board's sensor answers a grey of the scene with the native response
k = (1024/1750, 1, 1024/1400): under the scene's own light a grey tile reads
G/R = 1750 and G/B = 1400 (Q10). A coloured light multiplies the channels by
a cast (cr, 1, cb), moving the grey to (1750 / cr, 1400 / cb). The lights the
camera should call white run from a warm lamp (cast 1.6, 1, 0.5) through the
scene's own light to cool shade (0.55, 1, 1.5), along a path straight in
log2 (cr, cb) between these and the two lights (1.35, 1, 0.65) and
(0.7, 1, 1.3). Eleven regions (0..10) cut that path into equal pieces, each
a box around its piece widened by 10 % with two lines under and two over the
path (the path's own slope, offsets 12 % and 20 % of G/B away); region 11
is a spare box for the scene's own light alone (the presets that name it).
Tiles darker than 8 or brighter than 239 (8-bit luma) carry no colour.
"""
import math
import struct
import sys

NATIVE = (1750.0, 1400.0)
PATH = [(1.6, 0.5), (1.35, 0.65), (1.0, 1.0), (0.7, 1.3), (0.55, 1.5)]


def point(cr, cb):
    return NATIVE[0] / cr, NATIVE[1] / cb


def along(t):
    """t in [0, 1] along PATH, straight in log2 between the knots."""
    seg = min(int(t * (len(PATH) - 1)), len(PATH) - 2)
    u = t * (len(PATH) - 1) - seg
    (a, b), (c, d) = PATH[seg], PATH[seg + 1]
    cr = 2 ** ((1 - u) * math.log2(a) + u * math.log2(c))
    cb = 2 ** ((1 - u) * math.log2(b) + u * math.log2(d))
    return point(cr, cb)


def region(p0, p1, weight):
    xs = [p0[0], p1[0]]
    ys = [p0[1], p1[1]]
    rg_min, rg_max = min(xs) / 1.1, max(xs) * 1.1
    bg_min, bg_max = min(ys) / 1.1, max(ys) * 1.1
    slope = (p1[1] - p0[1]) / (p1[0] - p0[0]) if p1[0] != p0[0] else 0.0
    mid_x, mid_y = (p0[0] + p1[0]) / 2, (p0[1] + p1[1]) / 2
    base = mid_y - slope * mid_x  # bg = base + slope * rg on the path
    lines = []
    for off in (-0.20, -0.12):  # lower limits
        lines.append((slope, base + off * mid_y))
    for off in (0.12, 0.20):  # upper limits
        lines.append((slope, base + off * mid_y))
    out = struct.pack('<4H', round(rg_min), round(rg_max), round(bg_min), round(bg_max))
    for s, o in lines:
        out += struct.pack('<2h', round(s * 1024), round(o))
    return out + struct.pack('<bB', weight, 0)


def block():
    out = bytearray(b'\x01\x00')
    n = 11
    for j in range(n):
        out += region(along(j / n), along((j + 1) / n), 1)
    # Region 11: the scene's own light only.
    g = point(1.0, 1.0)
    out += region((g[0] * 0.97, g[1] * 1.03), (g[0] * 1.03, g[1] * 0.97), 1)
    out += bytes(586 - 64 - len(out))  # other tuning, unused by the run
    lw = [0 if i < 2 or i >= 60 else 16 for i in range(64)]
    out += bytes(lw)
    assert len(out) == 586
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    b = block()
    lines = ["// Made by tools/awb_tuning.py: the AWB parameter block (586 bytes).", "// clang-format off"]
    for i in range(0, len(b), 16):
        lines.append(", ".join("0x%02x" % x for x in b[i:i + 16]) + ",")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
