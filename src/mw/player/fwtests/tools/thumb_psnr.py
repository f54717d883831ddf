#!/usr/bin/env python3
"""Luma PSNR of each cell of a thumbnail page in a video output snapshot.

Each cell's reference picture is fitted into its window rectangle keeping
its aspect (the player's fitting rule: the picture's height/width against
the window's in 16.16, the fitted height rounded up to 2 and centred
vertically, or the fitted width rounded up to 4 and centred horizontally),
scaled by area averaging to the fitted size (rounded down to even) and
compared with the snapshot's luma over that area.

With --mask OSD.png (an OSD snapshot of the same moment) the pixels the
OSD draws over (anything above black) are left out.

usage: thumb_psnr.py [--mask OSD.png] SNAP.png X,Y,W,H,REF [X,Y,W,H,REF ...]
prints one line per cell: "cell N psnr P at X Y W H"
"""
import sys

import numpy as np
from PIL import Image


def video_luma(rgb):
    # The snapshot converted Y with BT.601 video range: undone here.
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255


def jpeg_luma(rgb):
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    return 0.299 * r + 0.587 * g + 0.114 * b


def fit(sw, sh, ww, wh):
    s = (sh << 16) // sw
    w = (wh << 16) // ww
    if w == s:
        return ww, wh, 0, 0
    if w > s:
        rh = int(wh * s / w)
        rh = (rh + 1) // 2 * 2
        return ww, rh, 0, (wh - rh) // 2
    rw = int(ww * w / s)
    rw = (rw + 3) // 4 * 4
    return rw, wh, (ww - rw) // 2, 0


def main():
    args = sys.argv[1:]
    mask = None
    if args[0] == "--mask":
        mask = np.asarray(Image.open(args[1]).convert("L")) <= 8
        args = args[2:]
    got = video_luma(np.asarray(Image.open(args[0]).convert("RGB")))
    if mask is None:
        mask = np.ones(got.shape, dtype=bool)
    for n, spec in enumerate(args[1:]):
        x, y, ww, wh, ref = spec.split(",", 4)
        x, y, ww, wh = int(x), int(y), int(ww), int(wh)
        pic = Image.open(ref).convert("RGB")
        rw, rh, ox, oy = fit(pic.width, pic.height, ww, wh)
        cw, ch = rw & ~1, rh & ~1
        luma = Image.fromarray(jpeg_luma(np.asarray(pic)).astype(np.float32), mode="F")
        want = np.asarray(luma.resize((cw, ch), Image.BOX), dtype=np.float64)
        X, Y = x + ox, y + oy
        have = got[Y:Y + ch, X:X + cw]
        keep = mask[Y:Y + ch, X:X + cw]
        mse = float(np.mean(((have - want) ** 2)[keep]))
        psnr = 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)
        print("cell %d psnr %.1f at %d %d %d %d" % (n, psnr, X, Y, cw, ch))


if __name__ == "__main__":
    main()
