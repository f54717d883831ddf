#!/usr/bin/env python3
"""Compares the pictures processed from the four quarters of a still's raw
picture with the still itself.

usage: raw_quarters.py PALETTE MAIN.ppm Q0.ppm Q1.ppm Q2.ppm Q3.ppm

PALETTE is "r,g,b;r,g,b;..." for the scene's vertical bars of equal width
across the still, left to right in the upper half and right to left in the
lower half. MAIN is the still (binary PPM), Qn the picture of quarter n
(0 upper left, 1 upper right, 2 lower left, 3 lower right), each half the
still's width and height. For each quarter prints one line
  q N psnr P main D bars C
P the PSNR (dB, all three channels) of the quarter against the still's
region, D the largest difference of a bar's mean colour (any channel)
between the quarter and the region, C the largest difference of a bar's
mean colour in the quarter from the palette. Bars are measured away from
their edges (a quarter of a bar's width in from each side, rows likewise
from the quarter's top and bottom). Exits 1 on an unreadable file or a
size mismatch."""
import math
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, i = [], 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] not in (b"\n", b""):
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("%s: not an 8-bit P6 file" % path)
    w, h = int(fields[1]), int(fields[2])
    px = data[i + 1:i + 1 + w * h * 3]
    if len(px) != w * h * 3:
        raise ValueError("%s: short" % path)
    return w, h, px


def mean(px, stride, x0, x1, y0, y1):
    s = [0, 0, 0]
    for y in range(y0, y1):
        row = px[y * stride + 3 * x0:y * stride + 3 * x1]
        for c in range(3):
            s[c] += sum(row[c::3])
    n = (y1 - y0) * (x1 - x0)
    return [v / n for v in s]


def main(argv):
    if len(argv) != 7:
        print(__doc__)
        return 1
    palette = [tuple(int(v) for v in c.split(",")) for c in argv[1].split(";")]
    try:
        mw, mh, mpx = read_ppm(argv[2])
        quarters = [read_ppm(p) for p in argv[3:7]]
    except (OSError, ValueError) as e:
        print(e)
        return 1
    qw, qh = mw // 2, mh // 2
    bar = mw // len(palette)
    for q, (w, h, px) in enumerate(quarters):
        if (w, h) != (qw, qh):
            print("q %d: %dx%d, not %dx%d" % (q, w, h, qw, qh))
            return 1
        ox, oy = (q & 1) * qw, (q >> 1) * qh
        err = 0
        for y in range(qh):
            a = y * qw * 3
            b = ((oy + y) * mw + ox) * 3
            err += sum((u - v) * (u - v) for u, v in zip(px[a:a + qw * 3], mpx[b:b + qw * 3]))
        mse = err / (qw * qh * 3)
        psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
        worst_main = worst_bar = 0
        for b0 in range(0, mw, bar):
            x0, x1 = max(b0, ox), min(b0 + bar, ox + qw)
            if x1 - x0 < bar // 2:
                continue
            index = b0 // bar if q < 2 else len(palette) - 1 - b0 // bar
            lo, hi = x0 + bar // 4 - ox, x1 - bar // 4 - ox
            r0, r1 = qh // 4, qh - qh // 4
            got = mean(px, qw * 3, lo, hi, r0, r1)
            ref = mean(mpx, mw * 3, lo + ox, hi + ox, r0 + oy, r1 + oy)
            for c in range(3):
                worst_main = max(worst_main, abs(got[c] - ref[c]))
                worst_bar = max(worst_bar, abs(got[c] - palette[index][c]))
        print("q %d psnr %.1f main %.1f bars %.1f" % (q, psnr, worst_main, worst_bar))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
