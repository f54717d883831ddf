#!/usr/bin/env python3
"""Reference of the player's picture fitting, written from its rules.

Each input line: mode src_code win_code src_w src_h win_w win_h rotation
alternate fill core_hz. Each output line: width height x y zoom.
A zero size or aspect value fits the window unscaled.
"""
import math
import sys

R43, R169, SQ = 0xC000, 0x9000, 0x10000
R43ROT, R169ROT = 0x15555, 0x1C71C


def src_value(code, w, h, rotated):
    if code == 1:
        return R43ROT if rotated else R43
    if code == 2:
        return R169ROT if rotated else R169
    if code == 4:
        return SQ
    den = h if rotated else w
    if w == 0 or h == 0 or den == 0:
        return 0
    return ((w << 16) // h) if rotated else ((h << 16) // w)


def win_value(code, w, h, s, alternate):
    if code == 0:
        return s
    if code == 1:
        return R43ROT if alternate else R43
    if code == 2:
        return R169ROT if alternate else R169
    if code == 4:
        return SQ
    if w == 0:
        return 0
    return (h << 16) // w


def r16(v):
    return (v | 15) + 1 if (v & 15) > 7 else v & ~15


def up(v, m):
    return (v + m - 1) // m * m


def scaled(size, num, den):
    return math.trunc(float(size) * num / den)


def fit(mode, sc, wc, sw, sh, ww, wh, rot, alt, fill, hz):
    rotated = rot in (0x1000, 0x2000)
    s = src_value(sc, sw, sh, rotated)
    w = win_value(wc, ww, wh, s, alt)
    if sc == 0:
        s = w
    aligned = rot != 0 or alt != 0
    zoom = 0x100
    if w == s or s == 0 or w == 0:
        return (r16(ww) if aligned else ww, r16(wh) if aligned else wh, 0, 0, zoom)
    if w > s:
        if fill and mode == 0:
            if hz > 180000000:
                return (ww, wh, 0, 0, (w << 8) // s)
            rw = scaled(ww, w, s)
            return (r16(rw) if aligned else up(rw, 16), r16(wh) if aligned else wh, 0, 0, zoom)
        rh = scaled(wh, s, w)
        rw = r16(ww) if aligned else ww
        rh = r16(rh) if aligned else up(rh, 2)
        return (rw, rh, 0, int((wh - rh) / 2), zoom)
    rw = scaled(ww, w, s)
    rw = r16(rw) if aligned else up(rw, 4)
    rh = r16(wh) if aligned else wh
    return (rw, rh, int((ww - rw) / 2), 0, zoom)


for line in sys.stdin:
    f = [int(x) for x in line.split()]
    if len(f) != 11:
        continue
    r = fit(*f)
    print(" ".join(str(v & 0xFFFF) if i < 4 else str(v) for i, v in enumerate(r)))
