#!/usr/bin/env python3
"""Vignette and black-level measures of a raw frame, written from the rules
of the calibration captures (numpy).

vig RAW W H PITCH CELL PATTERN STRENGTH KIND OUT
    RAW: little-endian 16-bit samples (12 bits used), rows of PITCH.
    OUT gets: across, down, ratio (text line), then the four channels'
    cell medians (u16 LE) and the four gain tables (bytes), R, B, Ge, Go.
blc RAW W H PITCH -> prints the black level.
"""
import sys

import numpy as np

# Site (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right) of R, B,
# G on the even row, G on the odd row, per Bayer pattern.
SITES = {0: (3, 0, 1, 2), 1: (0, 3, 1, 2), 2: (2, 1, 0, 3), 3: (1, 2, 0, 3)}


def load(path, w, h, pitch):
    a = np.fromfile(path, dtype='<u2')[: pitch * h].reshape(h, pitch)
    return (a[:, :w] & 0x0FFF).astype(np.int64)


def vig(path, w, h, pitch, cell, pattern, strength, kind, out):
    raw = load(path, w, h, pitch)
    across = -(-w // cell) + 1
    down = -(-h // cell) + 1
    med = np.zeros((4, down, across), dtype=np.int64)
    for cy in range(down):
        oy = (h - 1) & ~1 if cy == down - 1 else cy * cell
        for cx in range(across):
            ox = (w - 1) & ~1 if cx == across - 1 else cx * cell
            for c, site in enumerate(SITES[pattern]):
                dx, dy = site & 1, site >> 1
                vals = []
                for qy in range(-8, 9, 2):
                    for qx in range(-8, 9, 2):
                        x, y = ox + qx + dx, oy + qy + dy
                        if 0 <= x < w and 0 <= y < h:
                            vals.append(raw[y, x])
                vals = sorted(vals)
                med[c, cy, cx] = vals[len(vals) // 2] if vals else 0
    mx = med.reshape(4, -1).max(axis=1)
    mn = np.maximum(med.reshape(4, -1).min(axis=1), 1)
    ratio = max(int(mx[c]) * 1024 // int(mn[c]) for c in range(4))
    s = min(strength, 1024)
    v = np.maximum(med, 1)
    g = ((1024 - s) * v * 128 + s * mx[:, None, None] * 128) // 1024 // v
    if kind == 0:
        g //= 2
    top = g.max(axis=0)
    g = np.where(top > 255, g * 255 // np.maximum(top, 1), g)
    with open(out, 'wb') as f:
        f.write(b'%d %d %d\n' % (across, down, ratio))
        f.write(med.astype('<u2').tobytes())
        f.write(g.astype(np.uint8).tobytes())


def blc(path, w, h, pitch):
    raw = load(path, w, h, pitch)
    x0, x1 = (w // 4) & ~1, (w * 3 // 4) & ~1
    y0, y1 = (h // 4) & ~1, (h * 3 // 4) & ~1
    best = 0
    for site in range(4):
        part = raw[y0 + (site >> 1):y1:2, x0 + (site & 1):x1:2]
        n = part.size
        best = max(best, (int(part.sum()) + n // 2) // n)
    print(best)


if __name__ == '__main__':
    a = sys.argv[1:]
    if a[0] == 'vig':
        vig(a[1], *map(int, a[2:9]), a[9])
    elif a[0] == 'blc':
        blc(a[1], *map(int, a[2:5]))
    else:
        sys.exit('unknown kind')
