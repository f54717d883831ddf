#!/usr/bin/env python3
"""Reads a 2560-byte 3A statistics block as the image context does.

  aaa_stat_reader.py BLOCK COLS ROWS TILE_W TILE_H RGB_SHIFT Y_SHIFT MM_SHIFT
                     GAIN_R GAIN_G GAIN_B ZONES N

BLOCK: AE/AWB tiles at 0 (row-major, {G, R, Y, B sums, below, above} u16),
AF tiles at 0x480, luma, red, green, blue histograms of 64 u32 at 0x5c0.
ZONES: the 210-byte AE zone table (u16 header, u16 mask per tile [96],
byte weight per zone [16]). Prints four lines: tile luma, tile luma 709,
tile red/green/blue triples, then the AE zone mean of tile luma and the
luma histogram summed in groups of N bins.

Per tile: P = width x height; luma = (Y << y_shift) / P; valid = P -
((below + above) << mm_shift); r, g, b = (sum << rgb_shift) / valid (16
bits); luma 709 = (213 r + 732 g + 74 b) >> 10, at most 16383; red = r x
1024 / (R x 1024 / G), blue = b x 1024 / (B x 1024 / G), green = g.
"""
import sys

import numpy as np


def main(a):
    blk = open(a[0], "rb").read()
    cols, rows, tw, th, rs, ys, ms, R, G, B = (int(x) for x in a[1:11])
    zones = open(a[11], "rb").read()
    n = int(a[12])
    count = min(cols * rows, 96)
    t = np.frombuffer(blk, dtype="<u2", count=96 * 6).reshape(96, 6)[:count].astype(np.int64)
    gs, rsum, ysum, bs, below, above = (t[:, i] for i in range(6))
    p = tw * th
    luma = (ysum << ys) // p
    valid = p - ((below + above) << ms)
    rn, bn = R * 1024 // G, B * 1024 // G
    ok = valid > 0
    safe = np.where(ok, valid, 1)
    r = np.where(ok, ((rsum << rs) // safe) & 0xFFFF, 0)
    g = np.where(ok, ((gs << rs) // safe) & 0xFFFF, 0)
    b = np.where(ok, ((bs << rs) // safe) & 0xFFFF, 0)
    y709 = np.minimum((213 * r + 732 * g + 74 * b) >> 10, 16383)
    red, blue = r * 1024 // rn, b * 1024 // bn
    mask = np.frombuffer(zones, dtype="<u2", count=96, offset=2)[:count]
    weight = np.frombuffer(zones, dtype=np.uint8, count=16, offset=194).astype(np.int64)
    means = []
    for z in range(16):
        sel = (mask >> z) & 1 == 1
        means.append(int(luma[sel].sum() // sel.sum()) if sel.any() else 0)
    zone = int((weight * means).sum() // weight.sum()) if weight.sum() else 0
    hist = np.frombuffer(blk, dtype="<u4", count=64, offset=0x5C0).astype(np.int64)
    k = 64 // n
    grouped = hist[: k * n].reshape(k, n).sum(axis=1)
    print(" ".join(map(str, luma)))
    print(" ".join(map(str, y709)))
    print(" ".join(f"{x}/{y}/{z}" for x, y, z in zip(red, g, blue)))
    print(zone, " ".join(map(str, grouped)))


if __name__ == "__main__":
    main(sys.argv[1:])
