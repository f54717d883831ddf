#!/usr/bin/env python3
"""Reference of the rate-control calibration in single precision.

Reads lines "width height code rate M N idr" on stdin and prints for each the
answer: the unsigned 32-bit result, or "miss" when no calibration row fits.
"""
import struct
import sys

ROWS = [
    (1280, 720, 3, 133.33, 101.55, 1, 3, 15, 4),
    (848, 480, 3, 133.33, 101.55, 1.2, 3, 15, 4),
    (1920, 1088, 1, 290.42, 500, 1, 1, 8, 4),
    (1920, 1088, 1, 290.42, 500, 1, 1, 4, 4),
    (1440, 1088, 1, 375.14, 110.9, 0.97, 3, 15, 4),
    (1280, 720, 1, 375.14, 110.9, 1, 3, 15, 4),
    (848, 480, 1, 375.14, 110.9, 0.82, 3, 15, 4),
    (640, 480, 1, 375.14, 110.9, 1, 3, 15, 4),
    (320, 240, 1, 2039.93, -3000, 1, 1, 8, 4),
    (320, 240, 1, 2039.93, -3000, 1, 3, 15, 4),
    (320, 240, 120, 47.02, 200, 1, 7, 49, 4),
    (720, 480, 3, 375.14, 110.9, 1, 3, 15, 4),
    (720, 480, 0, 375.14, 110.9, 1, 3, 15, 4),
    (720, 576, 25, 375.14, 110.9, 1, 3, 15, 4),
    (1280, 720, 50, 217.69, -1.09, 0.88, 3, 15, 4),
    (848, 480, 50, 217.69, -1.09, 1, 3, 15, 4),
    (1920, 1088, 25, 346.58, 250, 1, 1, 8, 4),
    (1920, 1088, 25, 346.58, 250, 1, 1, 4, 4),
    (1440, 1088, 25, 346.58, 250, 1, 3, 15, 4),
    (1280, 720, 25, 397.86, 50, 1, 3, 15, 4),
    (848, 480, 25, 278.43, 300, 1, 3, 15, 4),
    (640, 480, 25, 570.75, 50, 1, 3, 15, 4),
    (320, 240, 25, 2039.93, -3000, 1, 1, 8, 4),
    (320, 240, 25, 2039.93, -3000, 1, 3, 15, 4),
]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def calib(w, h, code, rate, m, n, idr):
    for rw, rh, rc, a, b, c, rm, rn, ri in ROWS:
        if (rw, rh, rc, rm, rn, ri) == (w, h, code, m, n, idr):
            break
    else:
        return "miss"
    fps = 30 if code in (0, 1) else 60 if code == 3 else code
    p = (w * h * fps) & 0xFFFFFFFF
    bpp = f32(rate / p)
    v = f32(f32(f32(f32(b) * bpp) + f32(a)) * f32(c))
    v = f32(v * f32(p))
    r = v + 1e-08
    r = min(max(r, 0.0), 4294967295.0)
    return str(int(r))


for line in sys.stdin:
    if line.strip():
        print(calib(*(int(x) for x in line.split())))
